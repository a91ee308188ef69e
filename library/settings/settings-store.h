// The whole settings document (local and remote half) kept as one finished FlatBuffers
// buffer. It starts from the compiled-in defaults, accepts the service's remote half after
// verifying it, and says whether a save changed the stored bytes. Nothing is persisted.
// Not thread-safe: the settings hub calls it only under its exclusive lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "qvlog/sink.h"
#include "settings_generated.h"

namespace cloud::velkit {

class settings_store {
 public:
  // Builds and stores the default document; `log` must outlive the store.
  explicit settings_store(const qvlog::sublogger& log);
  settings_store(const settings_store&) = delete;
  settings_store& operator=(const settings_store&) = delete;

  // Takes both halves (a null half is absent from the document) and stores the document
  // they form; true when the stored bytes changed.
  bool save(std::unique_ptr<cloud::settings::LocalSettingsT>&& local_settings,
            std::unique_ptr<cloud::settings::RemoteSettingsT>&& remote_settings);

  // Stores the caller's whole document and replaces it with a fresh load, so the caller
  // holds exactly what the store holds.
  void save(std::unique_ptr<cloud::settings::SettingsT>& settings);

  // A new object unpacked from the stored document.
  std::unique_ptr<cloud::settings::SettingsT> load() const;

  // Verifies a RemoteSettings buffer from the service and stores it with the stored local
  // half; true when the stored bytes changed. Throws std::runtime_error "invalid remote
  // settings fb" on a buffer that does not verify, or that would unpack into more than
  // max_unpacked_remote_settings bytes, leaving the document as it was. An
  // endpoint that is not "https://host[:port]" (a trailing "/" is dropped) is skipped with a
  // warning, which shows it as a string of loggable_rendering (redacted, cut).
  bool save_from_fb(const std::string& remote_settings_fb);

  // The debug rendering of a remote document, which the line "saving new settings: " shows:
  // everything as FlatBufferToString writes it on one line, but every string of it, whatever
  // its field, is written as urls::logged_text gives it (the password of no URL in it shows,
  // at most urls::max_logged_text_bytes bytes of it, then "...(N bytes more)"); and the
  // rendering stops once it would pass `max_size` bytes, between two fields or elements
  // (never inside a string), followed by " ...(N bytes more)", N being what the rest would
  // have taken. Linear in the document's size.
  static constexpr std::size_t max_logged_rendering_bytes = 64 * 1024;
  static std::string loggable_rendering(const cloud::settings::RemoteSettingsT& remote,
                                        std::size_t max_size = max_logged_rendering_bytes);

  // The stored bytes (a Settings buffer without identifier or size prefix).
  const std::string& buffer() const { return buffer_; }

 private:
  void apply_default_settings();
  void keep_valid_endpoints(cloud::settings::RemoteSettingsT& remote) const;

  const qvlog::sublogger& log_;
  std::string buffer_;
  const cloud::settings::Settings* root_ = nullptr;  // points into buffer_
};

// True when `bytes` form a RemoteSettings buffer that the verifier accepts.
bool verify_remote_settings(const std::string& bytes);

// The most a received remote half may take once unpacked: far above any real document (a
// few KiB), far below what shared offsets can make of a small buffer.
constexpr std::size_t max_unpacked_remote_settings = 4u << 20;

// True when unpacking `verified` (a buffer that verify_remote_settings accepted) allocates
// at most `limit` bytes, each reference to a shared string or table counted.
bool unpacked_size_within(const std::string& verified, std::size_t limit);

}  // namespace cloud::velkit
