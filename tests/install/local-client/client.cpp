// A local client of tavro-nimbusd written from the installed schemas alone: it frames a URL
// check as the daemon's client socket expects it (a 4-byte length in host byte order, then
// the message), reads the frame back, and answers it with the daemon's answer type, whose
// fields come from the imported schemas.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "nimbusd_client_ipc.pb.h"

namespace {

std::string frame(const google::protobuf::Message& message) {
  const std::string body = message.SerializeAsString();
  const auto length = static_cast<std::uint32_t>(body.size());
  std::string out(sizeof length, '\0');
  std::memcpy(out.data(), &length, sizeof length);
  return out + body;
}

// The message of one whole frame, or false when the frame's length does not match.
bool unframe(const std::string& bytes, google::protobuf::Message* message) {
  std::uint32_t length = 0;
  if (bytes.size() < sizeof length) return false;
  std::memcpy(&length, bytes.data(), sizeof length);
  return length == bytes.size() - sizeof length &&
         message->ParseFromArray(bytes.data() + sizeof length, static_cast<int>(length));
}

}  // namespace

int main() {
  cl::ClientMessage request;
  request.set_tag(cl::ClientMessage::CHECK_URL_REQUEST);
  request.set_serial(7);
  request.mutable_url()->set_url("http://example.com/page");
  request.mutable_url()->add_address("192.0.2.1");

  cl::ClientMessage received;
  if (!unframe(frame(request), &received) || received.tag() != cl::ClientMessage::CHECK_URL_REQUEST ||
      received.serial() != 7 || received.url().url() != "http://example.com/page" ||
      received.url().address_size() != 1) {
    std::puts("local client: the URL check does not survive its frame");
    return 1;
  }

  cl::ServerMessage answer;
  answer.set_tag(cl::ServerMessage::CHECK_URL_RESPONSE);
  answer.set_serial(received.serial());
  answer.mutable_url_result()->set_result(qv::EC_OK);
  answer.mutable_url_result()->add_categories(qv::UC_GAMBLING);
  cl::ServerMessage answer_back;
  if (!unframe(frame(answer), &answer_back) || answer_back.serial() != 7 ||
      answer_back.url_result().categories_size() != 1 || answer_back.url_result().categories(0) != qv::UC_GAMBLING) {
    std::puts("local client: the answer does not survive its frame");
    return 1;
  }
  std::printf("local client: %s checked in a frame of %zu bytes\n", received.url().url().c_str(),
              frame(request).size());
  return 0;
}
