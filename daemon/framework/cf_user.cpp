#include "cf_user.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "cf_error.h"
#include "cf_log.h"

namespace {

std::string quoted(const boost::filesystem::path& path) {
  std::ostringstream out;
  out << path;
  return out.str();
}

boost::system::error_code errno_code(int value) {
  return {value, boost::system::system_category()};
}

std::vector<char> passwd_buffer() {
  const long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384u);
}

void lstat_or_throw(const boost::filesystem::path& path, struct stat& st) {
  if (::lstat(path.c_str(), &st) != 0) throw boost::filesystem::filesystem_error("lstat", path, errno_code(errno));
}

}  // namespace

cf_user_t::cf_user_t(const qv::LocalUser& user) {
  if (user.has_uid()) {
    // The message carries 64 bits: a value outside uid_t would wrap to another account
    // (2^32 to root), and the all-ones id means "no change" to chown and setuid.
    const std::int64_t uid = user.uid();
    if (uid < 0 || uid >= static_cast<std::int64_t>(static_cast<uid_t>(-1))) {
      throw std::runtime_error("uid " + std::to_string(uid) + " is out of range");
    }
    uid_ = static_cast<uid_t>(uid);
    return;
  }
  const std::string& name = user.name();
  passwd entry{};
  passwd* found = nullptr;
  auto buffer = passwd_buffer();
  int error = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  while (error == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
    error = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  }
  if (found == nullptr) {
    throw std::runtime_error("getpwnam(\"" + name + "\"): " + (error != 0 ? std::strerror(error) : "No such user"));
  }
  uid_ = found->pw_uid;
  gid_ = found->pw_gid;
  gid_known_ = true;
}

gid_t cf_user_t::gid() {
  if (gid_known_) return gid_;
  passwd entry{};
  passwd* found = nullptr;
  auto buffer = passwd_buffer();
  int error = getpwuid_r(uid_, &entry, buffer.data(), buffer.size(), &found);
  while (error == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
    error = getpwuid_r(uid_, &entry, buffer.data(), buffer.size(), &found);
  }
  if (found == nullptr) {
    throw std::runtime_error("getpwuid(" + std::to_string(uid_) +
                             "): " + (error != 0 ? std::strerror(error) : "No user with such uid"));
  }
  gid_ = found->pw_gid;
  gid_known_ = true;
  return gid_;
}

std::string cf_user_t::to_string() const {
  std::string out = std::to_string(uid_);
  if (gid_known_) {
    out.push_back(':');
    out.append(std::to_string(gid_));
  }
  return out;
}

void cf_user_t::create_file(const boost::filesystem::path& path, mode_t mode) {
  // O_EXCL never follows a symbolic link: an existing link counts as an existing file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw boost::filesystem::filesystem_error("open", path, errno_code(errno));
  }
  struct closer_t {
    int fd;
    ~closer_t() { ::close(fd); }
  } closer{fd};
  if (::fchown(fd, uid_, gid()) != 0) {
    const int error = errno;
    CF_LOG(cf_log_debug) << "fchown: " << std::strerror(error) << ": " << quoted(path);
  }
}

void cf_user_t::chown(const boost::filesystem::path& path) {
  // The path may lie in a folder that the user already owns: following a link swapped in
  // there would hand the link's target to the user.
  if (::fchownat(AT_FDCWD, path.c_str(), uid_, gid(), AT_SYMLINK_NOFOLLOW) != 0) {
    throw boost::filesystem::filesystem_error("chown", path, errno_code(errno));
  }
  CF_LOG(cf_log_debug) << "Ownership taken: " << quoted(path);
}

bool cf_user_t::needs_owner(const struct stat& st) {
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  return st.st_uid != uid_ || st.st_gid != gid();
}

void cf_user_t::take_ownership(const boost::filesystem::path& path) {
  struct stat top {};
  lstat_or_throw(path, top);
  if (!S_ISDIR(top.st_mode)) {
    throw boost::filesystem::filesystem_error("take_ownership", path, cf_make_error_code(qv::EC_NOT_A_DIRECTORY));
  }
  for (boost::filesystem::recursive_directory_iterator it(path), end; it != end; ++it) {
    struct stat st {};
    lstat_or_throw(it->path(), st);
    if (needs_owner(st)) chown(it->path());
  }
  if (needs_owner(top)) chown(path);
}
