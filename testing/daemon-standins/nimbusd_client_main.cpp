// nimbusd-client: a local client of the daemon's client socket, for trying it by hand. Its
// commands and exit statuses are listed in help_text below (--help prints it).
#include <google/protobuf/text_format.h>

#include <iostream>

#include "local_client.h"

namespace {

const char* const help_text =
    "usage: nimbusd-client SOCKET url URL [ADDRESS...]\n"
    "       nimbusd-client SOCKET file SHA1 PATH SIZE\n"
    "       nimbusd-client SOCKET send 'tag: DETECT_NOTIFICATION detect { ... }'\n"
    "Sends one request to the daemon's client socket SOCKET (serial 1):\n"
    "  url URL [ADDRESS...]  checks a URL, with the addresses of its host\n"
    "  file SHA1 PATH SIZE   checks a file by its SHA-1 digest, with its path and size\n"
    "  send TEXT             sends a cl.ClientMessage in protobuf text format (required fields\n"
    "                        may be left out); waits for an answer only when it has a serial\n"
    "                        and is not a detection notification\n"
    "  -h, --help            prints this help and exits\n"
    "Prints the answer in protobuf text format and exits with 0; with 1 when the daemon closes\n"
    "the connection without an answer (it refused the request) or does not answer; with 2\n"
    "after a usage error or a TEXT that does not parse.\n";

int usage() {
  std::cerr << help_text;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Help is printed only when it is the only argument; anywhere else it is a usage error.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::cout << help_text;
    return 0;
  }
  // Every form needs the socket, the command and at least one operand.
  if (argc < 4) return usage();
  const std::string socket_path = argv[1];
  const std::string command = argv[2];
  cl::ClientMessage request;
  try {
    if (command == "url") {
      // The addresses are argv[4] onward, so "url URL" alone sends a request with no addresses.
      request =
          testing_support::local_client_t::url_request(1, argv[3], std::vector<std::string>(argv + 4, argv + argc));
    } else if (command == "file" && argc == 6) {
      request = testing_support::local_client_t::file_request(1, argv[3], argv[4],
                                                              static_cast<std::uint32_t>(std::stoul(argv[5])));
    } else if (command == "send" && argc == 4) {
      google::protobuf::TextFormat::Parser parser;
      // Without this, a message missing required fields would fail to parse and exit with 2.
      parser.AllowPartialMessage(true);  // incomplete requests are for trying the daemon's refusals
      if (!parser.ParseFromString(argv[3], &request)) {
        std::cerr << "nimbusd-client: the message does not parse\n";
        return 2;
      }
    } else {
      return usage();
    }
    // Connects only after the request is built, so usage and parse errors never touch the socket.
    // A refused connection throws and exits with 1.
    testing_support::local_client_t client(socket_path);
    client.send(request);
    // Waits for no answer in two cases: a message without a serial, and a detection notification.
    // In both the program exits with 0 after sending.
    if (!request.has_serial() || request.tag() == cl::ClientMessage::DETECT_NOTIFICATION) return 0;
    // Uses the client's default deadline. A timeout throws and ends in exit status 1.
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
