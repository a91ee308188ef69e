// The resolver: numeric hosts and localhost through the platform resolver, its failures,
// and the conversion of a caller's addrinfo chain, whose bad entries are skipped, not read.
#include "url-tools/url-resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/system/system_error.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "capture/capturing_sink.h"

namespace {

using cloud::velkit::url_tools::parsed_uri;
using cloud::velkit::url_tools::url_resolver;
using strings = std::vector<std::string>;

// Members initialise in declaration order, and each depends on the one before: log_ comes from
// cap_, and resolver_ takes log_. Reordering them would hand the resolver a logger that is not yet
// built. Each test gets a fresh sink, so the warnings it counts are its own.
class UrlResolver : public ::testing::Test {
 protected:
  std::shared_ptr<testing_support::capturing_sink> cap_ = testing_support::capturing_sink::create();
  qvlog::sublogger log_ = cap_->sublogger("url_checker");
  url_resolver resolver_{log_};
};

TEST_F(UrlResolver, NumericHostsComeBackInCanonicalForm) {
  EXPECT_EQ(resolver_.resolve_url("http://127.0.0.1:80/x"), strings{"127.0.0.1"});
  // The input is written with leading zeros and the result is "::1", so the resolver returns the
  // canonical text of the address rather than echoing what the URL held.
  EXPECT_EQ(resolver_.resolve_url("http://[::0001]:443/"), strings{"::1"});
  EXPECT_EQ(resolver_.resolve_url("10.1.2.3:http"), strings{"10.1.2.3"});  // a service name as the port
}

TEST_F(UrlResolver, LocalhostGivesLoopbackAddresses) {
  const strings ips = resolver_.resolve_url("http://localhost:8080/");
  ASSERT_FALSE(ips.empty());
  for (const auto& ip : ips)
    EXPECT_TRUE(ip == "127.0.0.1" || ip == "::1") << ip;
}

TEST_F(UrlResolver, FailuresThrowResolveErrors) {
  // The empty URL and an unknown service name fail at different points, but both must come out as
  // a boost system_error whose text starts with "resolve".
  for (const char* url : {"", "http://127.0.0.1:no-such-service-name/"}) {
    SCOPED_TRACE(url);
    try {
      resolver_.resolve_url(url);
      ADD_FAILURE() << "no exception";
    } catch (const boost::system::system_error& e) {
      // rfind(prefix, 0) only tries a match at position 0, so comparing its result with 0 is a
      // starts-with check.
      EXPECT_EQ(std::string(e.what()).rfind("resolve", 0), 0u) << e.what();
    }
  }
}

// An addrinfo chain as an embedding program builds it, entries owned by the fixture.
struct chain_builder {
  // Both vectors are reserved to 16 in the constructor so that push_back never reallocates. Each
  // ai_addr points into addresses and each ai_next into entries, so a reallocation would leave
  // those pointers dangling. Chains longer than 16 entries are not supported.
  std::vector<addrinfo> entries;
  std::vector<sockaddr_storage> addresses;

  chain_builder() {
    entries.reserve(16);
    addresses.reserve(16);
  }
  // Copies length bytes into a zeroed sockaddr_storage and returns the stored entry by reference,
  // so a test can corrupt ai_addr, ai_addrlen or ai_family after adding it.
  addrinfo& add(int family, const void* address, socklen_t length) {
    addresses.emplace_back();
    std::memcpy(&addresses.back(), address, length);
    addrinfo entry{};
    entry.ai_family = family;
    entry.ai_socktype = SOCK_STREAM;
    entry.ai_addrlen = length;
    entry.ai_addr = reinterpret_cast<sockaddr*>(&addresses.back());
    entries.push_back(entry);
    return entries.back();
  }
  addrinfo& v4(const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &a.sin_addr);
    return add(AF_INET, &a, sizeof a);
  }
  addrinfo& v6(const char* text, std::uint32_t scope = 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_scope_id = scope;
    ::inet_pton(AF_INET6, text, &a.sin6_addr);
    return add(AF_INET6, &a, sizeof a);
  }
  addrinfo& local() {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    return add(AF_UNIX, &a, sizeof a);
  }
  // Call this after the last add. It threads ai_next through the entries in insertion order, and
  // the last entry keeps the null ai_next from addrinfo{}. An empty builder yields nullptr.
  const addrinfo* link() {
    for (std::size_t i = 0; i + 1 < entries.size(); ++i)
      entries[i].ai_next = &entries[i + 1];
    return entries.empty() ? nullptr : &entries.front();
  }
};

TEST_F(UrlResolver, ChainEntriesInOrderOtherFamiliesSkipped) {
  chain_builder chain;
  chain.v4("192.0.2.7");
  chain.local();
  chain.v6("2001:db8::0001");
  chain.v4("192.0.2.7");  // duplicates are kept
  // A link-local address needs a real interface index for its scope. The loopback interface
  // supplies one, and the result then prints the scope as "%lo".
  const unsigned loopback = ::if_nametoindex("lo");
  ASSERT_NE(loopback, 0u);
  chain.v6("fe80::1", loopback);
  // The AF_UNIX entry vanishes without a warning, 2001:db8::0001 is printed canonically as
  // 2001:db8::1, and the repeated IPv4 address stays in its place.
  EXPECT_EQ(resolver_.resolve_addrinfo("example", chain.link()),
            (strings{"192.0.2.7", "2001:db8::1", "192.0.2.7", "fe80::1%lo"}));
  EXPECT_EQ(cap_->size(), 0u);
  EXPECT_TRUE(resolver_.resolve_addrinfo("example", nullptr).empty());
}

TEST_F(UrlResolver, BadChainEntriesAreSkippedWithAWarning) {
  chain_builder chain;
  chain.v4("192.0.2.1");
  chain.v4("192.0.2.2").ai_addr = nullptr;
  chain.v6("2001:db8::2").ai_addrlen = sizeof(sockaddr_in);  // shorter than an IPv6 address
  addrinfo& wrong_family = chain.v4("192.0.2.3");            // an IPv4 address in an IPv6 entry
  wrong_family.ai_family = AF_INET6;
  wrong_family.ai_addrlen = sizeof(sockaddr_in6);
  chain.v4("192.0.2.4").ai_addrlen = 0;
  chain.v6("2001:db8::5");
  // Of six entries only the first and last are usable. Each of the other four is skipped with
  // exactly one warning, and the warnings come in chain order.
  EXPECT_EQ(resolver_.resolve_addrinfo("example", chain.link()), (strings{"192.0.2.1", "2001:db8::5"}));
  const auto records = cap_->records();
  ASSERT_EQ(records.size(), 4u);
  for (const auto& record : records) {
    EXPECT_EQ(record.level, qvlog::levels::wrn);
    EXPECT_EQ(record.text.rfind("url-resolver.cpp(", 0), 0u) << record.text;
    EXPECT_NE(record.text.find("address entry of example skipped: "), std::string::npos) << record.text;
  }
  EXPECT_NE(records[0].text.find("it has no address"), std::string::npos);
  EXPECT_NE(records[1].text.find("too short"), std::string::npos);
  // The third skipped entry says it is IPv6 but carries a sockaddr_in. The message quotes the
  // sockaddr's own family, then the entry's family, as the numbers that Linux uses for AF_INET and
  // AF_INET6.
  EXPECT_NE(records[2].text.find("is of family 2, not 10"), std::string::npos) << records[2].text;
}

}  // namespace
