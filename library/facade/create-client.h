// CreateVelinor's handling of a failed creation, over any construction: the process-wide
// last error (code and text) is written only when the construction throws, and nothing
// reaches the caller but null. Shared with the tests, which construct clients that fail.
#pragma once

#include <exception>

#include "velinor/velinor_iface.h"

namespace cloud::velkit::c_api {

// Sets the last error to 4 with `text` (an empty text when even that cannot be stored).
void set_last_error(const char* text) noexcept;

// The constructed client, or null with the last error set to 4 and the exception's text
// ("unknown error" for an exception not derived from std::exception). Never throws, also
// not while the construction is handed over: it is taken as it is, never copied. Must not
// run at the same time as itself or the last-error readers.
template <typename Construct>
velinor_iface* create_client(Construct&& construct) noexcept {
  try {
    return construct();
  } catch (const std::exception& e) {
    set_last_error(e.what());
  } catch (...) {
    set_last_error("unknown error");
  }
  return nullptr;
}

}  // namespace cloud::velkit::c_api
