// The process-wide state of the libraries under this one (OpenSSL, libcurl): set up by the
// library itself, once, as the library is loaded, and never torn down while the process
// runs. OpenSSL would otherwise start on its first use (a client's first connection) and
// register its own cleanup at exit then: after an embedding program's early exit handlers
// and static owners, so that it ran before them while their calls, and the library's threads,
// still use it. Its cleanup is left to the process's very end instead; libcurl's global state
// has no cleanup at exit and is made before any thread of the library uses it.
#pragma once

namespace cloud::velkit {

// Makes sure the set-up has run (it normally has, at load). Throws std::runtime_error when
// it failed; the libraries are then unusable. Any thread.
void prepare_outside_libraries();

}  // namespace cloud::velkit
