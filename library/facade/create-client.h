// CreateVelinor's handling of a failed creation, over any construction: the process-wide
// last error (code and text) is written only when the construction throws, and nothing
// reaches the caller but null. Shared with the tests, which construct clients that fail.
#pragma once

#include <functional>

#include "velinor/velinor_iface.h"

namespace cloud::velkit::c_api {

// The constructed client, or null with the last error set to 4 and the exception's text
// ("unknown error" for an exception not derived from std::exception). Never throws. Must not
// run at the same time as itself or the last-error readers.
velinor_iface* create_client(const std::function<velinor_iface*()>& construct) noexcept;

}  // namespace cloud::velkit::c_api
