/*
 * Wraps Linux system calls and C stdio so that failures throw std::runtime_error with text from
 * get_last_error, read from errno right after the failing call. The library's own open flags are
 * translated to O_* bits for descriptors and to mode strings for FILE streams. error_saver_t keeps
 * errno intact while the text is built. Thread and process ids are cached, and a forked child
 * forgets the thread id.
 */
#include "os/api.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace os::api {

error_saver_t::error_saver_t() : error_(errno) {}
error_saver_t::error_saver_t(int error) : error_(error) {}
// Writing the number back here restores errno after calls made while the saver lives, such as
// strerror_r or std::to_string.
error_saver_t::~error_saver_t() {
  errno = error_;
}

std::string get_std_error(int error) {
  if (error == 0) return "no errors detected";
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not live in the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

// Builds the text, appends "(errno=N)" for any non-zero error, then lowers the first letter, so
// glibc's "No such file or directory" becomes "no such file or directory (errno=N)".
std::string get_last_error(const error_saver_t& saved) {
  std::string text = get_std_error(saved.error());
  if (saved.error() != 0) {
    text += " (errno=" + std::to_string(saved.error()) + ")";
  }
  if (!text.empty()) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string get_last_error() {
  error_saver_t saved;
  return get_last_error(saved);
}

std::string get_last_error(int error) {
  error_saver_t saved(error);
  return get_last_error(saved);
}

namespace {
// Reads errno, so it must run right after the failing call, before anything else can set errno.
[[noreturn]] void throw_last_error() {
  throw std::runtime_error(get_last_error());
}
}  // namespace

int open_file(const std::string& path, int flags, int mode) {
  int os_flags = 0;
  // Only the read and write bits pick the access mode, so a flag with neither, such as open_create
  // alone, throws before any file is touched.
  switch (flags & (open_read | open_write)) {
    case open_write:
      os_flags = O_WRONLY;
      break;
    case open_read | open_write:
      os_flags = O_RDWR;
      break;
    case open_read:
      os_flags = O_RDONLY;
      break;
    default:
      throw std::runtime_error("invalid open flags " + std::to_string(flags));
  }
  if (flags & open_create) os_flags |= O_CREAT;
  if (flags & open_truncate) os_flags |= O_TRUNC;
  // mode matters only when O_CREAT creates the file, and the process umask still clears bits from
  // it.
  const int fd = ::open(path.c_str(), os_flags, mode);
  if (fd == invalid_handle) throw_last_error();
  // The result of noatime is not checked: the descriptor is returned whether or not the file
  // system takes the flag.
  noatime(fd);
  return fd;
}

int open_file(const std::string& path, int flags) {
  return open_file(path, flags, 0640);
}

// Reads the inode flags and writes them back with FS_NOATIME_FL added, keeping the others; returns
// -1 when they can't be read, else the set call's result.
int noatime(int fd) {
  int attributes = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &attributes) == -1) return -1;
  attributes |= FS_NOATIME_FL;
  return ::ioctl(fd, FS_IOC_SETFLAGS, &attributes);
}

int close_file(int fd) {
  return ::close(fd);
}

// The count may be less than size and is 0 at end of file; only a negative result throws.
std::int64_t read(int fd, void* buffer, std::size_t size) {
  const ssize_t n = ::read(fd, buffer, size);
  if (n < 0) throw_last_error();
  return n;
}

std::int64_t write(int fd, const void* data, std::size_t size) {
  const ssize_t n = ::write(fd, data, size);
  if (n < 0) throw_last_error();
  return n;
}

namespace {
int whence_of(seek_direction direction) {
  switch (direction) {
    case seek_begin:
      return SEEK_SET;
    case seek_current:
      return SEEK_CUR;
    default:
      return SEEK_END;
  }
}
}  // namespace

std::int64_t seek_file(int fd, seek_direction direction, std::int64_t offset) {
  const off64_t position = ::lseek64(fd, offset, whence_of(direction));
  if (position < 0) throw_last_error();
  return position;
}

bool path_exists(const std::string& path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// False when fstat fails, and also for an open descriptor whose file was unlinked, since its link
// count is then 0.
bool is_file_exists(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

// Only lstat results carry S_IFLNK; get_file_attributes uses stat, which follows links, so it
// never yields ft_symlink.
std::int32_t get_file_type(const struct stat& st) {
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
      return ft_regular;
    case S_IFDIR:
      return ft_directory;
    case S_IFLNK:
      return ft_symlink;
    case S_IFBLK:
      return ft_block_device;
    case S_IFCHR:
      return ft_char_device;
    case S_IFIFO:
      return ft_fifo;
    case S_IFSOCK:
      return ft_socket;
    default:
      return ft_other;
  }
}

std::uint64_t get_file_size(const struct stat& st) {
  return static_cast<std::uint64_t>(st.st_size);
}
std::int64_t get_file_ctime(const struct stat& st) {
  return st.st_ctim.tv_sec;
}
std::int64_t get_file_atime(const struct stat& st) {
  return st.st_atim.tv_sec;
}
std::int64_t get_file_mtime(const struct stat& st) {
  return st.st_mtim.tv_sec;
}

void get_file_attributes(const std::string& path, file_attributes& attributes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_last_error();
  attributes.type = get_file_type(st);
  attributes.ctime = get_file_ctime(st);
  attributes.atime = get_file_atime(st);
  attributes.mtime = get_file_mtime(st);
  attributes.size = get_file_size(st);
}

namespace {
file_attributes attributes_of(const std::string& path) {
  file_attributes attributes;
  get_file_attributes(path, attributes);
  return attributes;
}
}  // namespace

// These throw when the path cannot be stat'ed, for instance when it does not exist, instead of
// returning false or 0.
bool is_regular_file(const std::string& path) {
  return attributes_of(path).type == ft_regular;
}
bool is_directory(const std::string& path) {
  return attributes_of(path).type == ft_directory;
}
std::uint64_t file_size(const std::string& path) {
  return attributes_of(path).size;
}

void create_directory(const std::string& path, int mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) throw_last_error();
}

void create_directory(const std::string& path) {
  create_directory(path, 0640);
}

// Returns false only when access() finds nothing; otherwise the path is removed or an exception is
// thrown.
bool remove(const std::string& path) {
  if (!path_exists(path)) return false;
  struct stat st {};
  int result = 0;
  if (::stat(path.c_str(), &st) != 0) {
    result = std::remove(path.c_str());
  } else if (S_ISDIR(st.st_mode)) {
    // rmdir succeeds only on an empty directory; anything left inside makes this throw.
    result = ::rmdir(path.c_str());
  } else {
    // A file without the owner write bit gets it first; a failed chmod is ignored and std::remove
    // decides.
    if (!(st.st_mode & S_IWUSR)) {
      (void)::chmod(path.c_str(), st.st_mode | S_IWUSR);
    }
    result = std::remove(path.c_str());
  }
  if (result != 0) throw_last_error();
  return true;
}

void move(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw_last_error();
}

namespace cstdio {

std::string open_mode_str(int flags) {
  // low holds all four flag bits, so "r" and "r+" come back only when neither create nor truncate
  // is set.
  const int low = flags & 0xF;
  if (low == open_read) return "r";
  if (low == (open_read | open_write)) return "r+";
  // With create, the truncate bit picks "w" or "a" for write alone and "w+" or "a+" for read with
  // write: open_write|open_create|open_truncate (11) gives "w", open_write|open_create (9) gives
  // "a". Any other combination, such as open_write alone, gives an empty string.
  if (flags & open_create) {
    const bool truncate = (flags & open_truncate) != 0;
    switch (flags & (open_read | open_write)) {
      case open_write:
        return truncate ? "w" : "a";
      case open_read | open_write:
        return truncate ? "w+" : "a+";
      default:
        break;
    }
  }
  return "";
}

FILE* fdopen(int fd, int flags) {
  FILE* stream = ::fdopen(fd, open_mode_str(flags).c_str());
  if (stream == nullptr) throw_last_error();
  return stream;
}

std::size_t fread(FILE* stream, void* buffer, std::size_t size) {
  // An element size of 1 makes the count a number of bytes; a short count at end of file does not
  // throw, only the stream's error indicator does.
  const std::size_t n = std::fread(buffer, 1, size, stream);
  if (std::ferror(stream)) throw_last_error();
  return n;
}

std::size_t fwrite(FILE* stream, const void* data, std::size_t size) {
  const std::size_t n = std::fwrite(data, 1, size, stream);
  if (std::ferror(stream)) throw_last_error();
  return n;
}

std::int64_t fseek(FILE* stream, seek_direction direction, std::int64_t offset) {
  if (::fseeko64(stream, offset, whence_of(direction)) != 0) throw_last_error();
  const off64_t position = ::ftello64(stream);
  if (position < 0) throw_last_error();
  return position;
}

void fflush(FILE* stream) {
  if (std::fflush(stream) != 0) throw_last_error();
}

int fclose(FILE* stream) {
  return std::fclose(stream);
}

}  // namespace cstdio

namespace {

// The calling thread's id, taken on its first use: every log record reads it. A forked
// child's only thread is the forking one, under a new id; it takes its id again.
thread_local std::int64_t this_thread_id = 0;
[[maybe_unused]] const int forget_thread_id_in_child = ::pthread_atfork(nullptr, nullptr, [] { this_thread_id = 0; });

}  // namespace

std::int64_t systid() {
  return ::syscall(SYS_gettid);
}
std::int64_t gettid() {
  if (this_thread_id == 0) this_thread_id = systid();
  return this_thread_id;
}
std::int64_t syspid() {
  return ::getpid();
}

std::int64_t getpid() {
  static const std::int64_t pid = syspid();
  return pid;
}

}  // namespace os::api
