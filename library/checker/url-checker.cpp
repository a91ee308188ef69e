/*
 * Turns a URL string into a checker query. It parses the URL into the calling thread's reused
 * parse object, collects the host's addresses, and passes them with the metadata to the URL
 * checker. A failed address look-up is logged as a warning and the check goes on with no
 * addresses, while parser and checker failures propagate. The check_url settings are applied in
 * the constructor and again on each CheckT change through owner_link, which the destructor
 * detaches first.
 */
#include "checker/url-checker.h"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <utility>
#include <vector>

#include "checker/concrete-url-checker-impl.h"
#include "common/utils.h"
#include "qvlog/log.h"
#include "url-parser/parsed-uri.h"
#include "url-tools/thread-reused.h"

namespace cloud::velkit {

namespace {

// A thread's parse storage grown by a rare long URL is given back, not kept.
struct trim_parse {
  static constexpr std::size_t kept_bytes = 16 * 1024;
  void operator()(url_tools::parsed_uri& uri) const noexcept {
    if (uri.storage_size() > kept_bytes) uri.release_storage();
  }
};
using reused_uri = url_tools::thread_reused<url_tools::parsed_uri, trim_parse>;

// The URL parsed into this thread's reused object; throws the parser's errors.
const url_tools::parsed_uri& parse_into(reused_uri& parsed, std::string_view url) {
  // assign and parse overwrite whatever an earlier check on this thread left there. The returned
  // reference points into `parsed`, so it must not outlive the caller's guard.
  url_tools::parsed_uri& uri = *parsed;
  uri.assign(url);
  uri.parse();
  return uri;
}

}  // namespace

url_checker::url_checker(const qvlog::sublogger& logger, std::shared_ptr<url_checker_impl> checker,
                         std::shared_ptr<settings> settings, std::unique_ptr<url_tools::url_resolver_iface>&& resolver)
    : logger_(logger),
      checker_impl_(std::move(checker)),
      settings_(std::move(settings)),
      url_resolver_(std::move(resolver)) {
  utils::check_null(checker_impl_, "url_checker::checker_impl_");
  utils::check_null(settings_, "url_checker::settings_");
  utils::check_null(url_resolver_, "url_checker::url_resolver_");
  apply_check_settings();
  settings_->subscribe<cloud::settings::CheckT>(link_.callback([](url_checker& self) { self.apply_check_settings(); }),
                                                "url_checker");
}

url_checker::~url_checker() {
  link_.detach();
}

void url_checker::apply_check_settings() {
  const auto table = settings_->get<cloud::settings::CheckT>();
  const auto& check_url = *utils::check_null(table.check_url.get(), "check_url_setting");
  checker_impl_->enable_check(check_url.enable);
  checker_impl_->enable_cache(check_url.use_cache);
}

std::optional<check_url_result_value> url_checker::check_cached(std::string_view url) {
  // `parsed` is declared before `uri` and lives until return, so the reference stays valid through
  // the checker call.
  reused_uri parsed;
  const url_tools::parsed_uri& uri = parse_into(parsed, url);
  return checker_impl_->cached(uri);
}

check_url_result_value url_checker::check(std::string_view url, bool resolve, const std::string& metadata) {
  reused_uri parsed;
  const url_tools::parsed_uri& uri = parse_into(parsed, url);
  // Stays empty when resolve is false or the look-up throws, and the checker is asked either way.
  std::vector<std::string> addresses;
  if (resolve) {
    try {
      addresses = url_resolver_->resolve_parsed_uri(uri);
    } catch (const boost::system::system_error& e) {
      // Without the " [category:value at file:line in function]" that the error's text ends in.
      std::string text = e.what();
      const std::string code_text = e.code().what();
      // The suffix is the part of the code's text that follows its message. std::min keeps the
      // subtraction from wrapping, so the suffix is 0 and nothing is cut when the message is the
      // longer text.
      const std::size_t suffix = code_text.size() - std::min(code_text.size(), e.code().message().size());
      // Example: code text "no host [c:1]" (13 chars) and message "no host" (7) give a 6-char
      // suffix " [c:1]". A what() of "resolve: no host [c:1]" then ends in that suffix and is cut
      // to "resolve: no host".
      if (text.size() >= suffix &&
          text.compare(text.size() - suffix, suffix, code_text, code_text.size() - suffix) == 0)
        text.resize(text.size() - suffix);
      QVLOG(logger_, qvlog::levels::wrn) << "failed to resolve hostname " << uri.full_host() << " because of " << text;
    } catch (const std::exception& e) {
      QVLOG(logger_, qvlog::levels::wrn) << "failed to resolve hostname " << uri.full_host() << " because of "
                                         << e.what();
    } catch (...) {
      QVLOG(logger_, qvlog::levels::wrn) << "failed to resolve hostname " << uri.full_host()
                                         << " because of unknown error";
    }
  }
  return checker_impl_->check(uri, std::move(addresses), metadata);
}

check_url_result_value url_checker::check(std::string_view url, addrinfo* addresses, const std::string& metadata) {
  // Checked before parsing, so a null chain throws even when the URL would not parse.
  utils::check_null(addresses, "addrinfo");
  reused_uri parsed;
  const url_tools::parsed_uri& uri = parse_into(parsed, url);
  std::vector<std::string> found;
  try {
    // On failure `found` stays empty and the check still runs with no addresses.
    found = url_resolver_->resolve_addrinfo(uri.host(), addresses);
  } catch (const std::exception& e) {
    QVLOG(logger_, qvlog::levels::wrn) << "failed to resolve addrinfo " << uri.host() << " because of " << e.what();
  } catch (...) {
    QVLOG(logger_, qvlog::levels::wrn) << "failed to resolve addrinfo " << uri.host() << " because of unknown error";
  }
  return checker_impl_->check(uri, std::move(found), metadata);
}

std::shared_ptr<url_checker> create_url_checker(const qvlog::sublogger& logger,
                                                const std::shared_ptr<request_sender_iface>& sender,
                                                const std::shared_ptr<url_cache_iface>& cache,
                                                const std::shared_ptr<settings>& settings, task_pool& pool) {
  auto checker = std::make_shared<concrete_url_checker_impl>(logger, sender, cache, settings, pool);
  // Each checker gets a resolver of its own, owned through the unique_ptr.
  std::unique_ptr<url_tools::url_resolver_iface> resolver = std::make_unique<url_tools::url_resolver>(logger);
  return std::make_shared<url_checker>(logger, std::move(checker), settings, std::move(resolver));
}

}  // namespace cloud::velkit
