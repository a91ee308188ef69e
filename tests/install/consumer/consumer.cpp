// Uses each part of the installed interface once: the C API, the logging interface and a
// payload class, whose code comes from libvelinor.so.1.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "messages/velkit-protocol-updater-error.pb.h"
#include "qvlog/formatter.h"
#include "qvlog/record.h"
#include "velinor/c_api.h"
#include "velinor/velinor.h"

int main() {
  if (GetVELKITVersion() <= 0 || std::strlen(GetProductVersion()) == 0) {
    std::puts("no version");
    return 1;
  }
  const qvlog::formatter layout("[%c] %m");
  const qvlog::record rec("installed", 6, "consumer", qvlog::additional_infos{});
  const std::string line = layout.format(rec);
  velkit::protocol::error_module::updater_error_bad_response_msg payload;
  payload.set_complete_url("https://example.invalid/");
  const std::string bytes = payload.SerializeAsString();
  velkit::protocol::error_module::updater_error_bad_response_msg back;
  if (line != "[consumer] installed" || !back.ParseFromString(bytes) || back.complete_url() != payload.complete_url()) {
    std::printf("unexpected: %s\n", line.c_str());
    return 1;
  }
  std::printf("consumer: %s, payload of %zu bytes\n", line.c_str(), bytes.size());
  return 0;
}
