/*
 * Keeps the live settings document that setters change under the exclusive lock of mutex_, and
 * publishes each change as an immutable, versioned snapshot that readers fetch through a
 * per-thread cache. The credential and TLS setters also write the live document through the store,
 * whose fresh load then replaces it; the endpoint setters change and publish only the live copy. A
 * remote document from the service goes through the store first and becomes the live document only
 * when the stored bytes changed. Once the lock is released, each writer calls apply_changes for
 * the tables it touched, and close_notifications drops every subscriber and waits for the
 * notifications in flight.
 */
#include "settings/settings.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/urls.h"
#include "velinor/rc.h"

namespace cloud::velkit {

namespace fs = cloud::settings;

namespace {

// A null pointer and "" count alike as no text.
bool empty_text(const char* text) {
  return text == nullptr || *text == '\0';
}

// A zero count returns an empty list before the array is looked at, so a null array with count 0
// is accepted; otherwise the array and each element are passed to utils::check_null under `name`.
std::vector<std::string> copy_texts(const char** texts, unsigned long count, const char* name) {
  std::vector<std::string> result;
  if (count == 0) return result;
  utils::check_null(texts, name);
  result.reserve(count);
  for (unsigned long i = 0; i < count; ++i)
    result.emplace_back(utils::check_null(texts[i], name));
  return result;
}

// Snapshot versions are unique across every hub of the process, so a reader's kept
// snapshot never passes for a later hub's at the same address.
std::atomic<std::uint64_t> next_snapshot_version{1};

}  // namespace

// live_ starts as a load of the defaults the store has just built, and the first snapshot is
// published before any reader can reach the hub.
settings::settings(const qvlog::sublogger& log) : log_(log), store_(log), live_(store_.load()) {
  publish_locked();
}

// The store replaces live_ with a fresh load even when the bytes did not change. If the store
// throws, live_ already holds the stored document again but nothing is published, so readers keep
// the previous snapshot. The caller holds mutex_ exclusively.
void settings::store_live_locked() {
  store_.save(live_);
  publish_locked();
}

// Each publish takes a new process-wide version and a deep copy of live_; a null live_ gives a
// snapshot without a document.
void settings::publish_locked() {
  auto published = std::make_shared<snapshot>();
  published->version = next_snapshot_version.fetch_add(1, std::memory_order_relaxed);
  if (live_) published->document = std::make_unique<const fs::SettingsT>(*live_);
  // The version is copied before `published` is moved away.
  const auto version = published->version;
  {
    std::lock_guard lock(published_mutex_);
    published_ = std::move(published);
  }
  // Stored with release order only after published_ was swapped, so a reader that acquires version
  // V and then locks published_mutex_ gets a snapshot of version V or later.
  published_version_.store(version, std::memory_order_release);
}

namespace {

// Set when exit destroys the calling thread's kept snapshots; a plain thread-local, which exit
// never destroys.
thread_local bool kept_snapshots_gone = false;

}  // namespace

// The returned reference normally points into this thread's cache slot and stays valid until this
// thread refreshes or evicts that slot on a later call. After thread exit has destroyed the cache,
// `held` keeps the snapshot alive instead.
const settings::snapshot& settings::current_snapshot(std::shared_ptr<const snapshot>& held) const {
  // Once this thread's cache is gone, every call takes the lock.
  if (kept_snapshots_gone) {
    std::lock_guard lock(published_mutex_);
    held = published_;
    return *held;
  }
  // The snapshots this thread read last, one per hub it reads from (a few at most). A hit
  // touches no shared cache line that writers do not change, so readers scale.
  struct kept {
    const settings* hub = nullptr;
    std::shared_ptr<const snapshot> published;
  };
  struct kept_snapshots {
    std::array<kept, 4> slots;
    std::size_t next_slot = 0;
    ~kept_snapshots() { kept_snapshots_gone = true; }
  };
  // Built by each thread on its first read; its destructor sets the flag checked above.
  thread_local kept_snapshots mine;

  // Read before the search: a slot whose snapshot carries this version is current and is returned
  // without taking any lock.
  const auto version = published_version_.load(std::memory_order_acquire);
  kept* slot = nullptr;
  // A hub fills at most one slot, and a stale slot is refreshed in place. Only filled slots have a
  // non-null hub, so k.published is never null here.
  for (auto& k : mine.slots) {
    if (k.hub != this) continue;
    if (k.published->version == version) return *k.published;
    slot = &k;
    break;
  }
  // With no slot for this hub, the slots are reused round-robin: with five hubs read in turn, each
  // read after the first four evicts the oldest slot.
  if (slot == nullptr) {
    slot = &mine.slots[mine.next_slot];
    mine.next_slot = (mine.next_slot + 1) % mine.slots.size();
  }
  // At least as new as `version`: the snapshot is stored before its version.
  std::shared_ptr<const snapshot> latest;
  {
    std::lock_guard lock(published_mutex_);
    latest = published_;
  }
  slot->hub = this;
  slot->published = std::move(latest);
  return *slot->published;
}

// `dropped` is declared before the lock below, so the removed subscribers are destroyed when this
// returns, after both locks are released.
void settings::close_notifications() {
  std::map<std::string, std::map<std::string, callback_ptr>> dropped;
  {
    boost::unique_lock<boost::shared_mutex> lock(mutex_);
    // The flag and the emptied subscriber map change together under the exclusive lock.
    notifications_closed_ = true;
    dropped.swap(subscribers_);
  }
  std::unique_lock lock(notifying_mutex_);
  // Waits only for notifications counted by notification_started and not yet ended.
  notifying_done_.wait(lock, [this] { return notifying_ == 0; });
}

void settings::notification_started() {
  std::lock_guard lock(notifying_mutex_);
  ++notifying_;
}

void settings::notification_ended() {
  std::lock_guard lock(notifying_mutex_);
  // The count changes under notifying_mutex_, so the waiter in close_notifications cannot miss the
  // last wake.
  if (--notifying_ == 0) notifying_done_.notify_all();
}

// An exception from the store (an invalid document) leaves through the lock's destructor and
// reaches the caller, with nothing published or notified. Unchanged bytes also return without
// publishing.
void settings::save_from_fb(const std::string& remote_settings_fb) {
  {
    boost::unique_lock<boost::shared_mutex> lock(mutex_);
    if (!store_.save_from_fb(remote_settings_fb)) return;
    // Edits made to live_ but never stored (endpoint changes) are replaced here by the stored
    // document.
    live_ = store_.load();
    publish_locked();
  }
  // These tables are passed to apply_changes in this fixed order, outside the lock.
  apply_changes<fs::CheckT>();
  apply_changes<fs::ConnectionT>();
  apply_changes<fs::TimerT>();
  apply_changes<fs::CacheT>();
  apply_changes<fs::PayloadT>();
  apply_changes<fs::StatisticsT>();
  apply_changes<fs::WebSocketT>();
  apply_changes<fs::AdaptiveTimeoutT>();
  apply_changes<fs::PayloadFiltersT>();
  apply_changes<fs::AdaptiveTimeoutParamsT>();
}

// Each setter: arguments checked and its debug line written before the lock; the change
// under the lock; subscribers notified after it. An exception anywhere gives the setter's error line and
// rc::internal_error; the lock is released by then.

int settings::reset_endpoints() {
  try {
    QVLOG(log_, qvlog::levels::dbg) << "reset endpoints";
    {
      boost::unique_lock<boost::shared_mutex> lock(mutex_);
      // Only the live copy is cleared; the store keeps the old list until the next
      // store_live_locked writes live_.
      live_table<fs::ConnectionT>().endpoints.clear();
      publish_locked();
    }
    apply_changes<fs::ConnectionT>();
    return rc::success;
  } catch (const std::exception& e) {
    QVLOG(log_, qvlog::levels::err) << "reset endpoints failed because of: " << e.what();
  } catch (...) {
    QVLOG(log_, qvlog::levels::err) << "reset endpoints failed because of unknown error";
  }
  return rc::internal_error;
}

int settings::add_endpoint(const char* endpoint) {
  try {
    if (empty_text(endpoint)) {
      QVLOG(log_, qvlog::levels::wrn) << "endpoint is empty";
      return rc::invalid_parameter_error;
    }
    QVLOG(log_, qvlog::levels::dbg) << "add new endpoint: " << urls::redact_passwords(endpoint);
    // Only TLS endpoints in their one form: the bearer token never travels in the clear,
    // and a path would end up in every query's URL.
    const auto normalised = urls::normalised_endpoint(endpoint);
    if (!normalised) {
      QVLOG(log_, qvlog::levels::wrn) << "endpoint " << urls::redact_passwords(endpoint) << " is not an "
                                      << urls::endpoint_form << " URL and is refused";
      return rc::invalid_parameter_error;
    }
    const std::string& added = *normalised;
    {
      boost::unique_lock<boost::shared_mutex> lock(mutex_);
      auto& endpoints = live_table<fs::ConnectionT>().endpoints;
      // A duplicate of the normalised form is only warned about. It still returns success and
      // still calls apply_changes, but nothing is published.
      if (std::find(endpoints.begin(), endpoints.end(), added) == endpoints.end()) {
        endpoints.push_back(added);
        publish_locked();
      } else {
        QVLOG(log_, qvlog::levels::wrn) << "endpoint " << urls::redact_password(added) << " already added";
      }
    }
    apply_changes<fs::ConnectionT>();
    return rc::success;
  } catch (const std::exception& e) {
    QVLOG(log_, qvlog::levels::err) << "add endpoints failed because of: " << e.what();
  } catch (...) {
    QVLOG(log_, qvlog::levels::err) << "add endpoints failed because of unknown error";
  }
  return rc::internal_error;
}

int settings::remove_endpoint(const char* endpoint) {
  try {
    if (empty_text(endpoint)) {
      QVLOG(log_, qvlog::levels::wrn) << "try to remove empty endpoint";
      return rc::invalid_parameter_error;
    }
    QVLOG(log_, qvlog::levels::dbg) << "remove endpoint: " << urls::redact_passwords(endpoint);
    // The list holds endpoints in their one form only.
    const std::string removed = urls::normalised_endpoint(endpoint).value_or(endpoint);
    // Held to the end of the try block; on an exception it is released before the catch logs.
    // Removing an endpoint that is not in the list still returns success.
    boost::unique_lock<boost::shared_mutex> lock(mutex_);
    auto& endpoints = live_table<fs::ConnectionT>().endpoints;
    const auto found = std::find(endpoints.begin(), endpoints.end(), removed);
    if (found != endpoints.end()) {
      endpoints.erase(found);
      publish_locked();
    }
    // Nobody is notified: the connector keeps the endpoint it uses until the next change.
    return rc::success;
  } catch (const std::exception& e) {
    QVLOG(log_, qvlog::levels::err) << "remove endpoints failed because of: " << e.what();
  } catch (...) {
    QVLOG(log_, qvlog::levels::err) << "remove endpoints failed because of unknown error";
  }
  return rc::internal_error;
}

int settings::set_credentials(const char* client_id, const char* system_info, client_platforms::Platforms platform,
                              bool beta) {
  try {
    // Both texts are copied before the lock, and a null one goes to utils::check_null. system_info
    // is never logged.
    std::string id(utils::check_null(client_id, "client_id"));
    std::string info(utils::check_null(system_info, "system_info"));
    QVLOG(log_, qvlog::levels::dbg) << "setting new credentials: " << id << " " << static_cast<int>(platform);
    {
      boost::unique_lock<boost::shared_mutex> lock(mutex_);
      auto& credentials = live_table<fs::CredentialsT>();
      credentials.client_id = std::move(id);
      credentials.platform = static_cast<int>(platform);
      credentials.system_info = std::move(info);
      credentials.beta = beta;
      // This stores the whole live document, so endpoint edits that were only published are stored
      // with it.
      store_live_locked();
    }
    apply_changes<fs::CredentialsT>();
    return rc::success;
  } catch (const std::exception& e) {
    QVLOG(log_, qvlog::levels::err) << "set credentials failed because of: " << e.what();
  } catch (...) {
    QVLOG(log_, qvlog::levels::err) << "set credentials failed because of unknown error";
  }
  return rc::internal_error;
}

int settings::set_ssl_ctx(const char* ca_certificate, const char* client_key, const char* client_certificate,
                          const char* key_password) {
  // A null CA text keeps the stored CAs, as a null array does.
  const char* cas[] = {ca_certificate};
  // `cas` lives on this frame for the whole call, and set_ssl_material copies the texts before
  // returning.
  return set_ssl_material("set_ssl_ctx", ca_certificate != nullptr ? cas : nullptr, ca_certificate != nullptr ? 1 : 0,
                          client_key, client_certificate, key_password);
}

int settings::set_ssl_ctx_ex(const char** ca_certificates, unsigned long count, const char* client_key,
                             const char* client_certificate, const char* key_password) {
  return set_ssl_material("set_ssl_ctx_ex", ca_certificates, count, client_key, client_certificate, key_password);
}

int settings::set_ssl_material(const char* setter, const char** ca_certificates, unsigned long count,
                               const char* client_key, const char* client_certificate, const char* key_password) {
  try {
    // A null array or a zero count keeps the stored CAs; otherwise every element must be non-null.
    const bool replace_cas = ca_certificates != nullptr && count != 0;
    auto cas = replace_cas ? copy_texts(ca_certificates, count, "ca_certificates") : std::vector<std::string>{};
    {
      boost::unique_lock<boost::shared_mutex> lock(mutex_);
      // A missing ssl table is created here; a null live_ or local half is passed to
      // utils::check_null.
      auto& local = *utils::check_null(utils::check_null(live_, "settings")->local_settings, "local_settings");
      if (!local.ssl) local.ssl = std::make_unique<fs::SSLT>();
      auto& ssl = *local.ssl;
      // A value set here no longer comes from the TLS folder: its note goes with it.
      if (replace_cas) {
        ssl.ca_certificates = std::move(cas);
        ssl.ca_certificates_note.clear();
        ssl.ca_certificates_origin = setter;
      }
      if (client_key != nullptr) {
        ssl.client_key = client_key;
        ssl.client_key_note.clear();
        ssl.client_key_origin = setter;
      }
      if (client_certificate != nullptr) {
        ssl.client_certificate = client_certificate;
        ssl.client_certificate_note.clear();
        ssl.client_certificate_origin = setter;
      }
      // The key password has no note or origin. A null password keeps the stored one, and an empty
      // one replaces it.
      if (key_password != nullptr) ssl.key_password = key_password;
      store_live_locked();
    }
    apply_changes<fs::SSLT>();
    return rc::success;
  } catch (const std::exception& e) {
    QVLOG(log_, qvlog::levels::err) << "set ssl ctx failed because of: " << e.what();
  } catch (...) {
    QVLOG(log_, qvlog::levels::err) << "set ssl ctx failed because of unknown error";
  }
  return rc::internal_error;
}

int settings::set_server_ssl_ctx(const char* ca_certificate) {
  // A null text is not special here: copy_texts passes it to utils::check_null.
  const char* cas[] = {ca_certificate};
  return set_server_cas("set_server_ssl_ctx", cas, 1);
}

int settings::set_server_ssl_ctx_ex(const char** ca_certificates, unsigned long count) {
  return set_server_cas("set_server_ssl_ctx_ex", ca_certificates, count);
}

// The CAs are always replaced, so count 0 stores an empty list, whereas set_ssl_material keeps the
// stored CAs.
int settings::set_server_cas(const char* setter, const char** ca_certificates, unsigned long count) {
  try {
    auto cas = copy_texts(ca_certificates, count, "ca_certificates");
    {
      boost::unique_lock<boost::shared_mutex> lock(mutex_);
      auto& ssl = live_table<fs::SSLT>();
      ssl.ca_certificates = std::move(cas);
      ssl.ca_certificates_note.clear();
      ssl.ca_certificates_origin = setter;
      store_live_locked();
    }
    apply_changes<fs::SSLT>();
    return rc::success;
  } catch (const std::exception& e) {
    QVLOG(log_, qvlog::levels::err) << "set server ssl ctx failed because of: " << e.what();
  } catch (...) {
    QVLOG(log_, qvlog::levels::err) << "set server ssl ctx failed because of unknown error";
  }
  return rc::internal_error;
}

int settings::set_client_ssl_ctx(const char* client_key, const char* client_certificate, const char* key_password) {
  try {
    // The key and certificate are both required, while the password stays optional.
    std::string key(utils::check_null(client_key, "client_key"));
    std::string certificate(utils::check_null(client_certificate, "client_certificate"));
    {
      boost::unique_lock<boost::shared_mutex> lock(mutex_);
      auto& ssl = live_table<fs::SSLT>();
      ssl.client_key = std::move(key);
      ssl.client_certificate = std::move(certificate);
      ssl.client_key_note.clear();
      ssl.client_certificate_note.clear();
      ssl.client_key_origin = "set_client_ssl_ctx";
      ssl.client_certificate_origin = "set_client_ssl_ctx";
      if (key_password != nullptr) ssl.key_password = key_password;
      store_live_locked();
    }
    apply_changes<fs::SSLT>();
    return rc::success;
  } catch (const std::exception& e) {
    QVLOG(log_, qvlog::levels::err) << "set client ssl ctx failed because of: " << e.what();
  } catch (...) {
    QVLOG(log_, qvlog::levels::err) << "set client ssl ctx failed because of unknown error";
  }
  return rc::internal_error;
}

}  // namespace cloud::velkit
