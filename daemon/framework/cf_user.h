// A local user that the daemon hands its files to before it runs as that user: resolved
// from a qv::LocalUser (by uid when present, else by name), with the operations that create
// a file for the user and give files and directory trees to the user. Symbolic links are
// never followed when ownership changes. Used on one thread at a time.
#pragma once

#include <sys/types.h>

#include <boost/filesystem/path.hpp>

#include <string>

#include "local_user.pb.h"

class cf_user_t {
 public:
  // Throws std::runtime_error "getpwnam("name"): No such user" (or errno's text) when the
  // user is named and the user database does not hold it, and "uid N is out of range" for a
  // uid that is negative or does not fit uid_t.
  explicit cf_user_t(const qv::LocalUser& user);

  uid_t uid() const { return uid_; }
  // The primary group, looked up once by uid when the user was given by uid. Throws
  // std::runtime_error "getpwuid(N): No user with such uid" (or errno's text).
  gid_t gid();
  // "uid" or "uid:gid" once the group is known.
  std::string to_string() const;

  // Creates a new file owned by the user; an existing path (a symbolic link included) is
  // left as it is. The file's directory is opened without following a link (so it must
  // not be one) and the file created and handed over through descriptors. A failed
  // hand-over of the new file is only logged.
  void create_file(const boost::filesystem::path& path, mode_t mode);
  // Gives one file to the user; a symbolic link itself, never its target.
  void chown(const boost::filesystem::path& path);
  // Gives a directory and every regular file and directory below it to the user; symbolic
  // links, devices, sockets and pipes are left alone. The tree is walked by directory
  // descriptors, so a directory swapped for a link while the walk runs is never followed.
  // The root directory is refused (EINVAL), however the path spells it.
  void take_ownership(const boost::filesystem::path& path);

 private:
  bool needs_owner(const struct stat& st);
  // Hands over every regular file and directory below the open directory `dir_fd`.
  void walk(int dir_fd, const boost::filesystem::path& dir_path);
  // Gives `name` in `dir_fd` (the directory itself when empty) to the user, never
  // following a link; logs "Ownership taken: " with `path`.
  void chown_at(int dir_fd, const char* name, const boost::filesystem::path& path);

  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool gid_known_ = false;
};
