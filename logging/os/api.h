// A thin layer over Linux and C-library calls that ships with the logging library.
// Failed calls throw std::runtime_error carrying the error text of get_last_error();
// functions documented as "never throws" report through their result instead.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "velinor/export.h"

namespace os::api {

// Saves errno when made without an argument (or holds the given number) and writes that
// number back into errno when destroyed.
class VELINOR_API error_saver_t {
 public:
  error_saver_t();
  explicit error_saver_t(int error);
  ~error_saver_t();
  error_saver_t(const error_saver_t&) = delete;
  error_saver_t& operator=(const error_saver_t&) = delete;

  int error() const { return error_; }

 private:
  int error_;
};

// File type codes taken from a file mode's type bits.
enum file_type : std::int32_t {
  ft_other = 0,
  ft_regular = 1,
  ft_directory = 2,
  ft_symlink = 3,
  ft_block_device = 4,
  ft_char_device = 5,
  ft_fifo = 6,
  ft_socket = 7,
};

struct file_attributes {
  std::int32_t type = ft_other;
  std::int64_t ctime = 0;
  std::int64_t atime = 0;
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
};

// 0 seeks from the start, 1 from the current position, anything else from the end.
using seek_direction = std::int32_t;
inline constexpr seek_direction seek_begin = 0;
inline constexpr seek_direction seek_current = 1;
inline constexpr seek_direction seek_end = 2;

// Open flags: bits of an int.
inline constexpr int open_create = 1;
inline constexpr int open_truncate = 2;
inline constexpr int open_read = 4;
inline constexpr int open_write = 8;

inline constexpr int invalid_handle = -1;

VELINOR_API std::string get_std_error(int error);
VELINOR_API std::string get_last_error(const error_saver_t& saved);
VELINOR_API std::string get_last_error();           // errno is unchanged afterwards
VELINOR_API std::string get_last_error(int error);  // leaves error in errno

VELINOR_API int open_file(const std::string& path, int flags, int mode);
VELINOR_API int open_file(const std::string& path, int flags);  // mode 0640
VELINOR_API int noatime(int fd);
VELINOR_API int close_file(int fd);
VELINOR_API std::int64_t read(int fd, void* buffer, std::size_t size);
VELINOR_API std::int64_t write(int fd, const void* data, std::size_t size);
VELINOR_API std::int64_t seek_file(int fd, seek_direction direction, std::int64_t offset);
VELINOR_API bool path_exists(const std::string& path);
VELINOR_API bool is_file_exists(int fd);
VELINOR_API void get_file_attributes(const std::string& path, file_attributes& attributes);
VELINOR_API bool is_regular_file(const std::string& path);
VELINOR_API bool is_directory(const std::string& path);
VELINOR_API std::uint64_t file_size(const std::string& path);
VELINOR_API std::int32_t get_file_type(const struct stat& st);
VELINOR_API std::uint64_t get_file_size(const struct stat& st);
VELINOR_API std::int64_t get_file_ctime(const struct stat& st);
VELINOR_API std::int64_t get_file_atime(const struct stat& st);
VELINOR_API std::int64_t get_file_mtime(const struct stat& st);
VELINOR_API void create_directory(const std::string& path, int mode);
VELINOR_API void create_directory(const std::string& path);  // mode 0640
VELINOR_API bool remove(const std::string& path);
VELINOR_API void move(const std::string& from, const std::string& to);

namespace cstdio {
VELINOR_API std::string open_mode_str(int flags);
VELINOR_API FILE* fdopen(int fd, int flags);
VELINOR_API std::size_t fread(FILE* stream, void* buffer, std::size_t size);
VELINOR_API std::size_t fwrite(FILE* stream, const void* data, std::size_t size);
VELINOR_API std::int64_t fseek(FILE* stream, seek_direction direction, std::int64_t offset);
VELINOR_API void fflush(FILE* stream);
VELINOR_API int fclose(FILE* stream);
}  // namespace cstdio

VELINOR_API std::int64_t systid();
VELINOR_API std::int64_t gettid();
VELINOR_API std::int64_t syspid();
VELINOR_API std::int64_t getpid();  // taken once, then kept

}  // namespace os::api
