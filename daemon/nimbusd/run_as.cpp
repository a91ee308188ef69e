/*
 * Drops the process from its starting identity to a configured user: the cache directory goes to
 * that user first, then the supplementary groups, the group id and the user id are replaced, and
 * the outcome is verified. Any failed step throws. user_name looks up the account name so that
 * initgroups can load the user's own groups.
 */
#include "run_as.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cf_log.h"

namespace nd {

namespace {

[[noreturn]] void throw_errno(int error, const char* what) {
  throw boost::system::system_error(error, boost::system::system_category(), what);
}

// The account name of a user id, when the user database holds one.
std::optional<std::string> user_name(uid_t uid) {
  // sysconf gives -1 when there is no fixed limit. Then 16384 bytes are used, and each ERANGE
  // doubles the buffer up to 1 MiB (16384, 32768, … 1048576).
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384u);
  passwd entry{};
  passwd* found = nullptr;
  int error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  while (error == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
    error = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  }
  // Any other lookup error, or a uid with no entry, leaves found null.
  if (found == nullptr || found->pw_name == nullptr) return std::nullopt;
  return std::string(found->pw_name);
}

}  // namespace

void switch_user(cf_user_t& user, const boost::filesystem::path& cache_dir) {
  user.take_ownership(cache_dir);
  const gid_t gid = user.gid();
  const uid_t uid = user.uid();
  // The groups of the starting identity (root's among them) must not stay with the process.
  if (const auto name = user_name(uid)) {
    if (::initgroups(name->c_str(), gid) != 0) throw_errno(errno, "initgroups");
  } else if (::setgroups(1, &gid) != 0) {
    throw_errno(errno, "setgroups");
  }
  // The group must change before setuid, which removes the right to change it.
  if (::setgid(gid) != 0) throw_errno(errno, "setgid");
  if (::setuid(uid) != 0) throw_errno(errno, "setuid");
  if (::getuid() != uid || ::geteuid() != uid || ::getgid() != gid || ::getegid() != gid) {
    throw std::runtime_error("the process does not run as " + user.to_string() + " after the switch");
  }
  // For a non-root target, a setuid(0) that succeeds means a saved root id survived.
  if (uid != 0 && ::setuid(0) == 0) {
    throw std::runtime_error("the process can become root again after the switch to " + user.to_string());
  }
  CF_LOG(cf_log_debug) << "Run as user " << user.to_string();
}

}  // namespace nd
