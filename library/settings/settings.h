// The settings hub: the one owner of the library's settings at run time. Readers copy one
// table at a time (`get`), components subscribe to changes of a table, and writers (service
// updates, `modify`, the embedding program's setters) change the settings under one lock,
// publish an immutable snapshot of the whole document, release the lock and then notify the
// subscribers on their own thread. Readers take no lock while nothing changes: they copy
// from the latest snapshot, so a reader always sees whole tables of one published document,
// and a subscriber reading in its callback sees the change it is notified of. Shared by
// std::shared_ptr; every operation may be called from any thread.
#pragma once

#include <atomic>
#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/utils.h"
#include "qvlog/level.h"
#include "qvlog/log.h"
#include "settings/settings-store.h"
#include "settings_generated.h"
#include "velinor/platforms.h"

namespace cloud::velkit {

namespace settings_tables {

namespace fs = cloud::settings;

// Where each table lives in the document, and the name its null check reports.
template <typename T>
struct table;

#define VELINOR_SETTINGS_TABLE(half, type, member)                \
  template <>                                                     \
  struct table<fs::type> {                                        \
    static constexpr auto field = &fs::half::member;              \
    static const char* name() { return typeid(fs::type).name(); } \
  }

VELINOR_SETTINGS_TABLE(RemoteSettingsT, ConnectionT, connection);
VELINOR_SETTINGS_TABLE(RemoteSettingsT, TimerT, timer);
VELINOR_SETTINGS_TABLE(RemoteSettingsT, PayloadT, payload);
VELINOR_SETTINGS_TABLE(RemoteSettingsT, StatisticsT, statistics);
VELINOR_SETTINGS_TABLE(RemoteSettingsT, WebSocketT, websocket);
VELINOR_SETTINGS_TABLE(RemoteSettingsT, AdaptiveTimeoutParamsT, adaptive_timeout_params);
VELINOR_SETTINGS_TABLE(LocalSettingsT, ConnectionRecoveryT, connection_recovery);
VELINOR_SETTINGS_TABLE(LocalSettingsT, AdaptiveTimeoutT, adaptive_timeout);
VELINOR_SETTINGS_TABLE(LocalSettingsT, LogT, log);
VELINOR_SETTINGS_TABLE(LocalSettingsT, AuthTokenT, auth_token);
VELINOR_SETTINGS_TABLE(LocalSettingsT, CredentialsT, credentials);
VELINOR_SETTINGS_TABLE(LocalSettingsT, CacheDetectsT, cache_detects);
VELINOR_SETTINGS_TABLE(LocalSettingsT, CacheURLT, cache_url);
VELINOR_SETTINGS_TABLE(LocalSettingsT, SSLT, ssl);
VELINOR_SETTINGS_TABLE(LocalSettingsT, TaskPoolT, task_pool);
#undef VELINOR_SETTINGS_TABLE

template <>
struct table<fs::CheckT> {
  static constexpr auto field = &fs::RemoteSettingsT::check;
  static const char* name() { return "check"; }
};
template <>
struct table<fs::CacheT> {
  static constexpr auto field = &fs::RemoteSettingsT::cache;
  static const char* name() { return "cache"; }
};
template <>
struct table<fs::PayloadFiltersT> {
  static constexpr auto field = &fs::RemoteSettingsT::payload_filters;
  static const char* name() { return "payload filters settings"; }
};

// The object behind `pointer`, through utils::check_null; the name's text is built only
// when the pointer is null, so a reader pays no allocation for it.
template <typename Pointer>
auto& checked(Pointer& pointer, const char* name) {
  if (pointer == nullptr) utils::check_null(pointer, name);
  return *pointer;
}

// A copy of a table without sub-tables.
template <typename T>
T copy(const T& source) {
  return source;
}

// The tables with sub-tables are copied member by member: the generated copy would copy a
// missing sub-table silently, and a reader must learn that it is missing.
template <typename T>
std::unique_ptr<T> copy_sub_table(const std::unique_ptr<T>& source) {
  return std::make_unique<T>(checked(source, typeid(T).name()));
}

inline fs::CheckT copy(const fs::CheckT& source) {
  fs::CheckT result;
  result.check_url = copy_sub_table(source.check_url);
  result.check_file = copy_sub_table(source.check_file);
  return result;
}

inline fs::CacheT copy(const fs::CacheT& source) {
  fs::CacheT result;
  result.enabled_detects_types = copy_sub_table(source.enabled_detects_types);
  result.enabled_url_types = copy_sub_table(source.enabled_url_types);
  result.url_cache_expiry_period_s = source.url_cache_expiry_period_s;
  result.detects_cache_expiry_period_s = source.detects_cache_expiry_period_s;
  result.check_expiry_task_period_s = source.check_expiry_task_period_s;
  return result;
}

inline fs::PayloadFiltersT copy(const fs::PayloadFiltersT& source) {
  fs::PayloadFiltersT result;
  result.error_message.reserve(source.error_message.size());
  for (const auto& filter : source.error_message)
    result.error_message.push_back(copy_sub_table(filter));
  return result;
}

}  // namespace settings_tables

class settings {
 public:
  // Builds the compiled-in default document. `log` (the "settings" category) must outlive
  // the hub.
  explicit settings(const qvlog::sublogger& log);
  settings(const settings&) = delete;
  settings& operator=(const settings&) = delete;

  // A copy of table T. Throws std::invalid_argument "<name> pointer is null" when the live
  // document, either half, the table or one of its sub-tables is missing.
  template <typename T>
  T get() const {
    std::shared_ptr<const snapshot> held;
    return settings_tables::copy(table_in<T>(current_snapshot(held).document));
  }

  // Registers `callback` of `module` for changes of table T; it replaces the module's
  // earlier callback for T. There is no unsubscription: callbacks hold weak references to
  // their owners.
  template <typename T>
  void subscribe(std::function<void()>&& callback, const std::string& module) {
    auto entry = std::make_shared<const std::function<void()>>(std::move(callback));
    boost::unique_lock<boost::shared_mutex> lock(mutex_);
    if (notifications_closed_) return;
    const std::string key = T::GetFullyQualifiedName();
    QVLOG(log_, qvlog::levels::dbg) << "module " << module << " subscibed for " << key << " settings";
    subscribers_[key][module] = std::move(entry);
  }

  // Applies `change` (called with T&) to the live table, stores the whole live document and
  // notifies T's subscribers after the lock is released. Exceptions reach the caller, and
  // then nobody is notified.
  template <typename T, typename Change>
  void modify(Change&& change) {
    {
      boost::unique_lock<boost::shared_mutex> lock(mutex_);
      try {
        std::forward<Change>(change)(live_table<T>());
        store_.save(live_);
      } catch (...) {
        // Readers see what the live document holds, as a partial change leaves it.
        publish_locked();
        throw;
      }
      publish_locked();
    }
    apply_changes<T>();
  }

  // Ends every notification for good, for the teardown of the components that subscribed:
  // the callbacks are dropped, later subscriptions are ignored, and it returns once no
  // callback runs any more (on any thread but the caller's). The settings themselves stay
  // usable.
  void close_notifications();

  // Verifies and stores the service's remote half; when the stored document changed, the
  // live document is rebuilt and ten tables are notified in their fixed order. Throws
  // std::runtime_error "invalid remote settings fb" on a buffer that does not verify.
  void save_from_fb(const std::string& remote_settings_fb);

  // The embedding program's setters: rc values, never an exception.
  int reset_endpoints();
  int add_endpoint(const char* endpoint);
  int remove_endpoint(const char* endpoint);
  int set_credentials(const char* client_id, const char* system_info, client_platforms::Platforms platform, bool beta);
  int set_ssl_ctx(const char* ca_certificate, const char* client_key, const char* client_certificate,
                  const char* key_password);
  int set_ssl_ctx_ex(const char** ca_certificates, unsigned long count, const char* client_key,
                     const char* client_certificate, const char* key_password);
  int set_server_ssl_ctx(const char* ca_certificate);
  int set_server_ssl_ctx_ex(const char** ca_certificates, unsigned long count);
  int set_client_ssl_ctx(const char* client_key, const char* client_certificate, const char* key_password);

 private:
  // set_ssl_ctx_ex on behalf of `setter`, the name the stored values give as their origin.
  int set_ssl_material(const char* setter, const char** ca_certificates, unsigned long count, const char* client_key,
                       const char* client_certificate, const char* key_password);
  int set_server_cas(const char* setter, const char** ca_certificates, unsigned long count);

  using callback_ptr = std::shared_ptr<const std::function<void()>>;

  // One published state of the whole document; never changed once published.
  struct snapshot {
    std::uint64_t version = 0;  // unique among every hub of the process
    std::unique_ptr<const cloud::settings::SettingsT> document;
  };

  // The latest published snapshot. The calling thread keeps the snapshots it read last and
  // only compares a version number while no writer publishes (no lock, no shared write);
  // the reference stays valid until this thread reads from the hub again. Once exit has
  // destroyed the thread's kept snapshots (a read from an atexit handler, a static or a
  // thread-local object's destructor), the snapshot is kept in `held` instead, for as long
  // as the caller keeps that.
  const snapshot& current_snapshot(std::shared_ptr<const snapshot>& held) const;
  // Publishes a copy of the live document; call under the exclusive lock, after a change
  // and before the subscribers are notified.
  void publish_locked();

  // The live table T after the null checks; call under the lock.
  template <typename T>
  T& live_table() const {
    return table_in<T>(live_);
  }

  // Table T of `document` (a pointer to a SettingsT) after the null checks.
  template <typename T, typename Document>
  static auto& table_in(const Document& pointer) {
    auto& document = settings_tables::checked(pointer, "settings");
    auto& local = settings_tables::checked(document.local_settings, "local_settings");
    auto& remote = settings_tables::checked(document.remote_settings, "remote_settings");
    using half = typename std::remove_cvref_t<decltype(settings_tables::table<T>::field)>;
    if constexpr (std::is_same_v<half, std::unique_ptr<T> cloud::settings::RemoteSettingsT::*>) {
      return settings_tables::checked(remote.*settings_tables::table<T>::field, settings_tables::table<T>::name());
    } else {
      return settings_tables::checked(local.*settings_tables::table<T>::field, settings_tables::table<T>::name());
    }
  }

  // Calls T's subscribers in byte order of their module names, on this thread, with no lock
  // held. The callbacks are taken from a snapshot, so a subscription made meanwhile (also by
  // a callback) is safe; a callback's exception is logged and the next module follows.
  template <typename T>
  void apply_changes() {
    const std::string key = T::GetFullyQualifiedName();
    std::vector<std::pair<std::string, callback_ptr>> snapshot;
    {
      boost::shared_lock<boost::shared_mutex> lock(mutex_);
      if (notifications_closed_) return;
      const auto found = subscribers_.find(key);
      if (found == subscribers_.end()) return;
      snapshot.assign(found->second.begin(), found->second.end());
      notification_started();
    }
    struct finish {
      settings* hub;
      ~finish() { hub->notification_ended(); }
    } finish{this};
    for (const auto& [module, callback] : snapshot) {
      QVLOG(log_, qvlog::levels::dbg) << "apply change " << key << " settings for " << module;
      try {
        (*callback)();
      } catch (const std::exception& e) {
        QVLOG(log_, qvlog::levels::err) << "failed to apply " << key << " change to " << module << " because of "
                                        << e.what();
      } catch (...) {
        QVLOG(log_, qvlog::levels::err) << "failed to apply " << key << " change to " << module
                                        << " because of unknown error";
      }
    }
  }

  // Count the notifications under way, for close_notifications.
  void notification_started();
  void notification_ended();

  // Stores the live document after a setter changed a local table, so that a later service
  // update, which rebuilds the live document from the stored one, keeps the change; then
  // publishes it.
  void store_live_locked();

  const qvlog::sublogger& log_;
  // Guards live_, store_ and subscribers_, and orders the writers' publications.
  mutable boost::shared_mutex mutex_;
  settings_store store_;
  std::unique_ptr<cloud::settings::SettingsT> live_;
  // table key ("cloud.settings.CacheT") -> module name -> callback
  std::map<std::string, std::map<std::string, callback_ptr>> subscribers_;
  bool notifications_closed_ = false;  // guarded by mutex_
  std::mutex notifying_mutex_;
  std::condition_variable notifying_done_;
  std::size_t notifying_ = 0;  // notifications under way; guarded by notifying_mutex_
  // The published snapshot, and its version, stored after it: readers compare the version
  // and take published_mutex_ only to fetch a snapshot they do not hold yet.
  mutable std::mutex published_mutex_;
  std::shared_ptr<const snapshot> published_;  // guarded by published_mutex_
  std::atomic<std::uint64_t> published_version_{0};
};

}  // namespace cloud::velkit
