// A stand-in for the platform's name service inside one test program. Linking
// velinor_fake_hosts into a test program puts its getaddrinfo in front of the C library's:
// a host name registered here is answered with its registered numeric address (no name
// server is asked, the service and hints are handled as usual), every other call goes on to
// the C library unchanged. Every host name asked is recorded, so a test sees what the code
// under test looked up. Any thread; the calls are serialised by one internal mutex.
#pragma once

#include <string>
#include <vector>

namespace testing_support::fake_hosts {

// From now on `name` resolves to `address` (an IPv4 or IPv6 literal).
void add(const std::string& name, const std::string& address);

// Forgets the registered names and the recorded ones.
void clear();

// The host names asked since the last clear(), in order; a call without a host name is
// recorded as "".
std::vector<std::string> asked();

}  // namespace testing_support::fake_hosts
