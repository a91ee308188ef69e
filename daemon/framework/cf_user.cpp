#include "cf_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem/exception.hpp>
#include <boost/filesystem/operations.hpp>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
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

// Closes a descriptor when it goes out of scope.
struct descriptor_t {
  int fd;
  ~descriptor_t() { ::close(fd); }
};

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
  // The file is created in its directory, opened without following a link there, and
  // handed over through its own descriptor: the user (who may own that directory) cannot
  // redirect the creation elsewhere by swapping the directory for a link. O_EXCL never
  // follows a symbolic link: an existing link counts as an existing file.
  const boost::filesystem::path parent = path.has_parent_path() ? path.parent_path() : boost::filesystem::path(".");
  const int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) throw boost::filesystem::filesystem_error("open", path, errno_code(errno));
  const descriptor_t dir_closer{dir};
  const int fd = ::openat(dir, path.filename().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EEXIST) return;
    throw boost::filesystem::filesystem_error("open", path, errno_code(errno));
  }
  const descriptor_t closer{fd};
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
  // From here on everything is reached through directory descriptors opened without
  // following links, never by a path looked up again: the user, who may own parts of the
  // tree, can swap a directory for a link meanwhile, and the walk must not follow it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP || error == ENOTDIR) {
      throw boost::filesystem::filesystem_error("take_ownership", path, cf_make_error_code(qv::EC_NOT_A_DIRECTORY));
    }
    throw boost::filesystem::filesystem_error("opendir", path, errno_code(error));
  }
  const descriptor_t closer{fd};
  if (::fstat(fd, &top) != 0) throw boost::filesystem::filesystem_error("lstat", path, errno_code(errno));
  // The root directory, however it is spelled, is never handed over.
  struct stat root {};
  if (::stat("/", &root) != 0) throw boost::filesystem::filesystem_error("lstat", "/", errno_code(errno));
  if (root.st_dev == top.st_dev && root.st_ino == top.st_ino) {
    throw boost::filesystem::filesystem_error("take_ownership", path, errno_code(EINVAL));
  }
  walk(fd, path);
  if (needs_owner(top)) chown_at(fd, "", path);
}

void cf_user_t::walk(int dir_fd, const boost::filesystem::path& dir_path) {
  // fdopendir takes its own descriptor, so the caller's stays open for the caller.
  const int listed = ::dup(dir_fd);
  if (listed < 0) throw boost::filesystem::filesystem_error("opendir", dir_path, errno_code(errno));
  DIR* dir = ::fdopendir(listed);
  if (dir == nullptr) {
    const int error = errno;
    ::close(listed);
    throw boost::filesystem::filesystem_error("opendir", dir_path, errno_code(error));
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> dir_closer(dir, ::closedir);
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) throw boost::filesystem::filesystem_error("readdir", dir_path, errno_code(errno));
      return;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    const boost::filesystem::path entry_path = dir_path / name;
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      throw boost::filesystem::filesystem_error("lstat", entry_path, errno_code(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      const int child = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        const int error = errno;
        // Swapped for a link or a file since it was listed: not a directory of the tree.
        if (error == ELOOP || error == ENOTDIR) continue;
        throw boost::filesystem::filesystem_error("opendir", entry_path, errno_code(error));
      }
      const descriptor_t child_closer{child};
      // The status and the hand-over go to the directory that was opened, whatever the
      // name stands for by now; a directory before its contents.
      if (::fstat(child, &st) != 0) throw boost::filesystem::filesystem_error("lstat", entry_path, errno_code(errno));
      if (needs_owner(st)) chown_at(child, "", entry_path);
      walk(child, entry_path);
    } else if (S_ISREG(st.st_mode)) {
      // Relative to the directory and without following a link: a name swapped for a link
      // meanwhile changes the link itself, never what it points at.
      if (needs_owner(st)) chown_at(dir_fd, name, entry_path);
    }
  }
}

void cf_user_t::chown_at(int dir_fd, const char* name, const boost::filesystem::path& path) {
  const int flags = *name == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (::fchownat(dir_fd, name, uid_, gid(), flags) != 0) {
    throw boost::filesystem::filesystem_error("chown", path, errno_code(errno));
  }
  CF_LOG(cf_log_debug) << "Ownership taken: " << quoted(path);
}
