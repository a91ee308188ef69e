// nimbusd-client: a local client of the daemon's client socket, for trying it by hand.
//
//   nimbusd-client SOCKET url URL [ADDRESS...]     check a URL (addresses of its host)
//   nimbusd-client SOCKET file SHA1 PATH SIZE      check a file by its digest
//   nimbusd-client SOCKET send TEXT                send a cl.ClientMessage in protobuf text
//                                                  format; prints the answer when it has a serial
//
// Prints the answer in protobuf text format and exits with 0, or with 1 when the daemon
// closes the connection without an answer (it refused the request) or does not answer.
#include <google/protobuf/text_format.h>

#include <iostream>

#include "local_client.h"

namespace {

int usage() {
  std::cerr << "usage: nimbusd-client SOCKET url URL [ADDRESS...]\n"
               "       nimbusd-client SOCKET file SHA1 PATH SIZE\n"
               "       nimbusd-client SOCKET send 'tag: DETECT_NOTIFICATION detect { ... }'\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string socket_path = argv[1];
  const std::string command = argv[2];
  cl::ClientMessage request;
  try {
    if (command == "url") {
      request =
          testing_support::local_client_t::url_request(1, argv[3], std::vector<std::string>(argv + 4, argv + argc));
    } else if (command == "file" && argc == 6) {
      request = testing_support::local_client_t::file_request(1, argv[3], argv[4],
                                                              static_cast<std::uint32_t>(std::stoul(argv[5])));
    } else if (command == "send" && argc == 4) {
      google::protobuf::TextFormat::Parser parser;
      parser.AllowPartialMessage(true);  // incomplete requests are for trying the daemon's refusals
      if (!parser.ParseFromString(argv[3], &request)) {
        std::cerr << "nimbusd-client: the message does not parse\n";
        return 2;
      }
    } else {
      return usage();
    }
    testing_support::local_client_t client(socket_path);
    client.send(request);
    if (!request.has_serial() || request.tag() == cl::ClientMessage::DETECT_NOTIFICATION) return 0;
    const auto answer = client.receive();
    if (!answer) {
      std::cerr << "nimbusd-client: the daemon closed the connection without an answer\n";
      return 1;
    }
    std::string text;
    google::protobuf::TextFormat::PrintToString(*answer, &text);
    std::cout << text;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "nimbusd-client: " << e.what() << "\n";
    return 1;
  }
}
