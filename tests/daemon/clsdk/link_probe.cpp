// A program built as the daemon is: the cloud bridge linked against the real libvelinor.so.
// The link test reads its dynamic symbols; it is never run.
#include <boost/asio/io_context.hpp>

#include <exception>
#include <memory>

#include "clsdk/client.h"

int main() {
  boost::asio::io_context loop;
  try {
    const auto bridge = std::make_shared<clsdk::client_t>(loop, qv::NimbusDConfig());
    bridge->connect({});
    return 0;
  } catch (const std::exception&) {
    return 1;
  }
}
