#include "settings/settings-store.h"

#include <flatbuffers/minireflect.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "common/urls.h"
#include "common/utils.h"
#include "qvlog/level.h"
#include "qvlog/log.h"
#include "settings/default-settings.h"

namespace cloud::velkit {

namespace fs = cloud::settings;

namespace {

// What unpacking a verified RemoteSettings buffer would allocate, counted reference by
// reference (an offset shared by many fields counts once for each, as unpacking copies
// it each time), stopping as soon as the count passes `limit`. Only fields that the
// verifier checked are read: the schema's deprecated fields are scalars, never followed.
class unpacked_size_t {
 public:
  explicit unpacked_size_t(std::size_t limit) : left_(limit) {}

  bool exceeded() const { return exceeded_; }

  void remote(const fs::RemoteSettings& r) {
    if (const auto* c = r.connection()) {
      table<fs::ConnectionT>();
      strings(c->endpoints());
    }
    if (const auto* c = r.check()) {
      table<fs::CheckT>();
      if (c->check_url()) table<fs::CheckUrlT>();
      if (c->check_file()) table<fs::CheckFileT>();
    }
    if (r.timer()) table<fs::TimerT>();
    if (const auto* c = r.cache()) {
      table<fs::CacheT>();
      if (c->enabled_detects_types()) table<fs::CacheEnabledDetectsTypesT>();
      if (c->enabled_url_types()) table<fs::CacheEnabledURLTypesT>();
    }
    if (const auto* p = r.payload()) {
      table<fs::PayloadT>();
      strings(p->enabled_flat_messages());
      strings(p->enabled_proto_messages());
    }
    if (const auto* f = r.payload_filters()) {
      table<fs::PayloadFiltersT>();
      if (const auto* filters = f->error_message()) {
        take(filters->size() * sizeof(std::unique_ptr<fs::ErrorMessageFilterT>));
        for (flatbuffers::uoffset_t i = 0; i < filters->size() && !exceeded_; ++i) {
          const auto* filter = filters->Get(i);
          table<fs::ErrorMessageFilterT>();
          string(filter->module_name());
          if (const auto* types = filter->error_types()) take(types->size() * sizeof(std::int32_t));
          strings(filter->module_versions());
        }
      }
    }
    if (r.statistics()) table<fs::StatisticsT>();
    if (r.websocket()) table<fs::WebSocketT>();
    if (r.adaptive_timeout_params()) table<fs::AdaptiveTimeoutParamsT>();
  }

 private:
  template <typename T>
  void table() {
    take(sizeof(T));
  }
  void string(const flatbuffers::String* s) {
    if (s != nullptr) take(s->size() + 1);
  }
  void strings(const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* v) {
    if (v == nullptr) return;
    take(v->size() * sizeof(std::string));
    for (flatbuffers::uoffset_t i = 0; i < v->size() && !exceeded_; ++i)
      string(v->Get(i));
  }
  void take(std::size_t bytes) {
    if (bytes > left_) {
      exceeded_ = true;
      left_ = 0;
    } else {
      left_ -= bytes;
    }
  }

  std::size_t left_;
  bool exceeded_ = false;
};

// The one-line rendering of FlatBufferToString, but every string is written as
// urls::logged_text gives it, and the rendering stops once it passes `max_size` bytes. It stops
// between two pieces (a field, a vector's element, the end of a table or vector), so the
// cut never falls inside a string or an escape: the pieces after the last boundary within
// the bound are left out, counted, and named at the end.
struct redacting_visitor : flatbuffers::ToStringVisitor {
  explicit redacting_visitor(std::size_t max_size)
      : flatbuffers::ToStringVisitor(" ", false, "", true), max_size_(max_size) {}

  void String(const flatbuffers::String* text) override {
    const std::string shown = urls::logged_text(std::string_view(text->c_str(), text->size()));
    flatbuffers::EscapeString(shown.c_str(), shown.size(), &s, true, false);
  }
  void StartSequence() override {
    boundary();
    ToStringVisitor::StartSequence();
  }
  void EndSequence() override {
    boundary();
    ToStringVisitor::EndSequence();
  }
  void Field(size_t field_idx, size_t set_idx, flatbuffers::ElementaryType type, bool is_vector,
             const flatbuffers::TypeTable* type_table, const char* name, const uint8_t* val) override {
    boundary();
    ToStringVisitor::Field(field_idx, set_idx, type, is_vector, type_table, name, val);
  }
  void StartVector() override {
    boundary();
    ToStringVisitor::StartVector();
  }
  void EndVector() override {
    boundary();
    ToStringVisitor::EndVector();
  }
  void Element(size_t i, flatbuffers::ElementaryType type, const flatbuffers::TypeTable* type_table,
               const uint8_t* val) override {
    boundary();
    ToStringVisitor::Element(i, type, type_table, val);
  }

  // The rendering, with the bytes left out named at its end.
  std::string finish() {
    boundary();
    if (!cut_) return std::move(s);
    return std::move(s) + " " + urls::bytes_more(left_out_);
  }

 private:
  // Between two pieces: the rendering so far is kept while it stays within the bound; past
  // it, everything after the last boundary kept is counted and dropped.
  void boundary() {
    if (!cut_ && s.size() <= max_size_) {
      kept_ = s.size();
      return;
    }
    cut_ = true;
    left_out_ += s.size() - kept_;
    s.resize(kept_);
  }

  std::size_t max_size_;
  std::size_t kept_ = 0;
  std::size_t left_out_ = 0;
  bool cut_ = false;
};

}  // namespace

bool unpacked_size_within(const std::string& verified, std::size_t limit) {
  unpacked_size_t size(limit);
  size.remote(*fs::GetRemoteSettings(verified.data()));
  return !size.exceeded();
}

bool verify_remote_settings(const std::string& bytes) {
  // The verifier itself asserts on buffers of 2 GiB and more; the root offset must point
  // past itself and inside the buffer.
  if (bytes.size() <= sizeof(flatbuffers::uoffset_t) || bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE) return false;
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto root_offset = flatbuffers::ReadScalar<flatbuffers::uoffset_t>(data);
  if (root_offset == 0 || root_offset >= bytes.size()) return false;
  flatbuffers::Verifier verifier(data, bytes.size());
  return fs::VerifyRemoteSettingsBuffer(verifier);
}

settings_store::settings_store(const qvlog::sublogger& log) : log_(log) {
  apply_default_settings();
}

bool settings_store::save(std::unique_ptr<fs::LocalSettingsT>&& local_settings,
                          std::unique_ptr<fs::RemoteSettingsT>&& remote_settings) {
  auto document = std::make_unique<fs::SettingsT>();
  document->local_settings = std::move(local_settings);
  document->remote_settings = std::move(remote_settings);

  flatbuffers::FlatBufferBuilder fbb(1024);
  fbb.ForceDefaults(false);
  fbb.DedupVtables(true);
  flatbuffers::Offset<fs::LocalSettings> local;
  flatbuffers::Offset<fs::RemoteSettings> remote;
  if (document->local_settings) local = fs::LocalSettings::Pack(fbb, document->local_settings.get());
  if (document->remote_settings) remote = fs::RemoteSettings::Pack(fbb, document->remote_settings.get());
  fbb.Finish(fs::CreateSettings(fbb, local, remote));

  std::string bytes(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize());
  if (bytes == buffer_) {
    QVLOG(log_, qvlog::levels::dbg) << "settings do not change";
    return false;
  }
  buffer_.swap(bytes);
  root_ = flatbuffers::GetRoot<fs::Settings>(buffer_.data());
  QVLOG(log_, qvlog::levels::inf) << "settings changed";
  return true;
}

std::unique_ptr<fs::SettingsT> settings_store::load() const {
  auto document = std::make_unique<fs::SettingsT>();
  if (const auto* local = root_->local_settings()) document->local_settings.reset(local->UnPack());
  if (const auto* remote = root_->remote_settings()) document->remote_settings.reset(remote->UnPack());
  return document;
}

void settings_store::save(std::unique_ptr<fs::SettingsT>& settings) {
  utils::check_null(settings, "settings");
  try {
    save(std::move(settings->local_settings), std::move(settings->remote_settings));
  } catch (...) {
    // The halves are gone with the failed save; the caller gets the stored document back
    // rather than an object without halves.
    settings = load();
    throw;
  }
  settings = load();
}

bool settings_store::save_from_fb(const std::string& remote_settings_fb) {
  if (!verify_remote_settings(remote_settings_fb)) {
    QVLOG(log_, qvlog::levels::dbg) << "remote settings fb is invalid";
    throw std::runtime_error("invalid remote settings fb");
  }
  // A small buffer may unpack into a huge object: many offsets can point at one string or
  // table, and every unpack and copy repeats each of them.
  if (!unpacked_size_within(remote_settings_fb, max_unpacked_remote_settings)) {
    QVLOG(log_, qvlog::levels::dbg) << "remote settings fb is invalid";
    throw std::runtime_error("invalid remote settings fb");
  }
  const auto* data = reinterpret_cast<const uint8_t*>(remote_settings_fb.data());
  const auto* received = utils::check_null(fs::GetRemoteSettings(data), "remote_settings_fb");
  std::unique_ptr<fs::RemoteSettingsT> remote(received->UnPack());
  keep_valid_endpoints(*remote);
  // The rendering is built only when it is logged, from the document as it will be stored
  // (packed again here), never from the received bytes: the rendering reads every field the
  // schema ever had, deprecated ones included, which the verifier does not check.
  QVLOG(log_, qvlog::levels::dbg) << "saving new settings: " << loggable_rendering(*remote);
  auto stored = load();
  return save(std::move(stored->local_settings), std::move(remote));
}

void settings_store::keep_valid_endpoints(fs::RemoteSettingsT& remote) const {
  if (!remote.connection) return;
  auto& endpoints = remote.connection->endpoints;
  std::vector<std::string> kept;
  kept.reserve(endpoints.size());
  for (const auto& endpoint : endpoints) {
    if (auto normalised = urls::normalised_endpoint(endpoint)) {
      kept.push_back(std::move(*normalised));
    } else {
      QVLOG(log_, qvlog::levels::wrn) << "endpoint " << urls::logged_text(endpoint) << " of the service is not an "
                                      << urls::endpoint_form << " URL and is skipped";
    }
  }
  endpoints.swap(kept);
}

std::string settings_store::loggable_rendering(const fs::RemoteSettingsT& remote, std::size_t max_size) {
  flatbuffers::FlatBufferBuilder fbb(1024);
  fbb.Finish(fs::RemoteSettings::Pack(fbb, &remote));
  // FlatBufferToString's rendering, with each string redacted before it is escaped: any
  // string field may hold URLs (a module name, a message name, a text that a received
  // buffer shares between an endpoint and another field), not only the endpoints.
  redacting_visitor visitor(max_size);
  flatbuffers::IterateFlatBuffer(fbb.GetBufferPointer(), fs::RemoteSettingsTypeTable(), &visitor);
  return visitor.finish();
}

void settings_store::apply_default_settings() {
  auto remote = std::make_unique<fs::RemoteSettingsT>();
  remote->connection = std::make_unique<fs::ConnectionT>();
  remote->connection->endpoints = defaults::endpoints(log_);
  remote->connection->http_timeout_ms = 10000;

  auto local = std::make_unique<fs::LocalSettingsT>();
  local->log = std::make_unique<fs::LogT>();
  local->log->pattern = defaults::log_pattern;
  local->auth_token = std::make_unique<fs::AuthTokenT>();
  local->ssl = std::make_unique<fs::SSLT>();
  auto tls = defaults::load_tls_material(log_, defaults::tls_dir());
  local->ssl->ca_certificates = defaults::split_ca_text(tls.ca_certificates);
  local->ssl->client_key = std::move(tls.client_key);
  local->ssl->client_certificate = std::move(tls.client_certificate);
  local->ssl->key_password = std::move(tls.key_password);
  local->ssl->client_fingerprint = std::move(tls.client_fingerprint);
  local->ssl->ca_certificates_note = std::move(tls.ca_certificates_note);
  local->ssl->client_key_note = std::move(tls.client_key_note);
  local->ssl->client_certificate_note = std::move(tls.client_certificate_note);
  local->ssl->ca_certificates_origin = std::move(tls.ca_certificates_origin);
  local->ssl->client_key_origin = std::move(tls.client_key_origin);
  local->ssl->client_certificate_origin = std::move(tls.client_certificate_origin);

  local->cache_detects = std::make_unique<fs::CacheDetectsT>();
  local->cache_url = std::make_unique<fs::CacheURLT>();
  local->credentials = std::make_unique<fs::CredentialsT>();
  local->task_pool = std::make_unique<fs::TaskPoolT>();
  local->adaptive_timeout = std::make_unique<fs::AdaptiveTimeoutT>();
  local->connection_recovery = std::make_unique<fs::ConnectionRecoveryT>();

  remote->check = std::make_unique<fs::CheckT>();
  remote->check->check_url = std::make_unique<fs::CheckUrlT>();
  remote->check->check_file = std::make_unique<fs::CheckFileT>();
  remote->timer = std::make_unique<fs::TimerT>();
  remote->cache = std::make_unique<fs::CacheT>();
  remote->cache->enabled_detects_types = std::make_unique<fs::CacheEnabledDetectsTypesT>();
  remote->cache->enabled_url_types = std::make_unique<fs::CacheEnabledURLTypesT>();
  remote->payload = std::make_unique<fs::PayloadT>();
  remote->statistics = std::make_unique<fs::StatisticsT>();
  remote->websocket = std::make_unique<fs::WebSocketT>();
  remote->payload_filters = std::make_unique<fs::PayloadFiltersT>();
  remote->adaptive_timeout_params = std::make_unique<fs::AdaptiveTimeoutParamsT>();

  save(std::move(local), std::move(remote));
  QVLOG(log_, qvlog::levels::inf) << "default settings applied";
}

}  // namespace cloud::velkit
