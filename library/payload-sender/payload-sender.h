// The payload sender: delivers named payloads (serialised protobuf messages or flatbuffers)
// to the service's "ProtoData/<name>" and "FlatData/<name>" paths through the connector, one
// query per payload, on the caller's thread. The service's settings name the payloads it
// accepts (one enable list per kind); error reports also pass the payload filter. Payloads
// that could not be sent are kept per kind (bounded) and sent again by the resend cycle,
// periodically and after every connection, spaced out and packed into "message_batch"
// documents, or one by one under their own names when the service does not take those.
// Owned by std::shared_ptr: its settings callbacks and tasks hold weak references. Every
// operation may be called from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/durations.h"
#include "common/utils.h"
#include "connector/connector-iface.h"
#include "payload-sender-iface/payload-sender-iface.h"
#include "payload-sender/message-batch.h"
#include "payload-sender/payload-filter.h"
#include "payload-sender/payload-storage.h"
#include "qvlog/log.h"
#include "settings/settings.h"
#include "task-pool/task-pool.h"
#include "velinor/rc.h"

namespace cloud::velkit {

template <typename TaskPool>
class payload_sender : public payload_sender_iface {
 public:
  // `log` (the "payload_sender" category) and `pool` must outlive the sender. Throws
  // std::invalid_argument "<name> pointer is null" for a missing settings hub ("settings")
  // or connector ("sender").
  payload_sender(const qvlog::sublogger& log, std::shared_ptr<settings> settings,
                 std::shared_ptr<connector_iface> connector, TaskPool& pool)
      : log_(log),
        pool_(pool),
        settings_(std::move(settings)),
        connector_(std::move(connector)),
        flat_storage_(log),
        proto_storage_(log),
        filter_(std::make_shared<payload_filter>(log)) {
    utils::check_null(settings_, "settings");
    utils::check_null(connector_, "sender");
    utils::check_null(filter_, "payload_filters");
  }
  payload_sender(const payload_sender&) = delete;
  payload_sender& operator=(const payload_sender&) = delete;

  // Applies the payload and filter settings, subscribes to their changes and resends the
  // stored payloads after every connection. Until the service's payload settings are first
  // announced, every send answers 9.
  void run() override {
    std::call_once(run_once_, [this] {
      const std::weak_ptr<payload_sender> weak = self();
      apply_payload_settings();
      filter_->apply_settings(settings_->get<cloud::settings::PayloadFiltersT>());
      settings_->template subscribe<cloud::settings::PayloadT>(
          [weak] {
            if (auto sender = weak.lock()) {
              sender->apply_payload_settings();
              sender->payload_settings_applied_.store(true);
            }
          },
          "payload_sender");
      settings_->template subscribe<cloud::settings::PayloadFiltersT>(
          [weak] {
            if (auto sender = weak.lock()) {
              sender->filter_->apply_settings(sender->settings_->template get<cloud::settings::PayloadFiltersT>());
            }
          },
          "payload_filter");
      // Runs inside the connector's connect step: an exception fails that connection.
      connector_->add_on_connected_callback([weak] {
        if (auto sender = weak.lock()) sender->resend();
      });
    });
  }

  // 0 sent (or, with store_for_resend, kept for a resend), 7 disabled or filtered out (never
  // kept), 9 payload settings not yet known, 4 any other failure. With store_for_resend a
  // type other than 0 and 1 throws std::invalid_argument "unknown payload type".
  int send(payload_type type, std::string_view name, std::string&& data, failback_policy policy) override {
    QVLOG(log_, qvlog::levels::dbg) << "try to send " << name << " with " << data.size() << " size";
    const int result = send_impl(type, name, data);
    if (result == rc::success || result == rc::disabled || policy != store_for_resend) return result;
    QVLOG(log_, qvlog::levels::dbg) << "failed to send msg immediately, save " << name << " for later resend";
    storage_of(type).push(name, std::move(data));
    return rc::success;
  }

  // The immediate send; `data` is copied into the query and left intact.
  int send_impl(payload_type type, std::string_view name, const std::string& data) {
    if (!payload_settings_applied_.load()) {
      QVLOG(log_, qvlog::levels::dbg) << "failed to send payload request to " << name
                                      << " because of unknown payload settings";
      return rc::unintended;
    }
    try {
      if (!enabled(type, name)) {
        QVLOG(log_, qvlog::levels::wrn) << "msg " << name << " is disabled, message was not send";
        return rc::disabled;
      }
      if (filter_->filter_payload(type, std::string(name), data)) return rc::disabled;
      if (connector_->send(payload_data_request(type, name, data))) {
        QVLOG(log_, qvlog::levels::dbg) << "payload was sent sucessfully to " << name;
        return rc::success;
      }
      QVLOG(log_, qvlog::levels::err) << "failed to send payload request to " << name
                                      << " because of empty server response";
    } catch (const std::exception& e) {
      QVLOG(log_, qvlog::levels::err) << "failed to send payload request to " << name << " because of " << e.what();
    } catch (...) {
      QVLOG(log_, qvlog::levels::err) << "failed to send payload request to " << name
                                      << " because of unknown send error";
    }
    return rc::internal_error;
  }

  // Takes the current PayloadT: enable lists, storage limits, and a new "resend payloads"
  // period counted from now (a period of 0 leaves no periodic resend).
  void apply_payload_settings() {
    auto payload = settings_->template get<cloud::settings::PayloadT>();
    const std::weak_ptr<payload_sender> weak = self();
    boost::unique_lock<boost::shared_mutex> lock(mutex_);
    enabled_flat_messages_ = std::move(payload.enabled_flat_messages);
    enabled_proto_messages_ = std::move(payload.enabled_proto_messages);
    proto_storage_.resize(payload.resend_storage_max_size);
    flat_storage_.resize(payload.resend_storage_max_size);
    if (resend_task_) resend_task_->expire();
    resend_task_ = pool_.post_timer_task(
        [weak] {
          auto sender = weak.lock();
          if (!sender) throw std::runtime_error("payload_sender is already deleted");
          try {
            sender->resend();
          } catch (const std::exception& e) {
            QVLOG(sender->log_, qvlog::levels::err) << "failed to resend messages because of: " << e.what();
          } catch (...) {
            QVLOG(sender->log_, qvlog::levels::err) << "failed to resend messages because of: unknown error";
          }
        },
        "resend payloads", utils::seconds_to_nanoseconds(payload.resend_period_s), true);
  }

  // One resend run: takes every stored payload out, filters it again, and posts one task per
  // payload larger than the batch limit and one per batch, `resend_delay_s` apart. Should the
  // run fail half-way, what it has not yet handed to a task goes back into the storages.
  void resend() {
    auto proto = proto_storage_.consume();
    auto flat = flat_storage_.consume();
    if (proto.empty() && flat.empty()) {
      QVLOG(log_, qvlog::levels::dbg) << "no msgs to resend";
      return;
    }
    resend_run run;
    run.batch = std::make_shared<cloud::messages::message_batchT>();
    try {
      run.limit = batch_limit(settings_->template get<cloud::settings::PayloadT>().max_resend_batch_content_size_kb);
      run.step = settings_->template get<cloud::settings::PayloadT>().resend_delay_s;
      run.delay = run.step;
      const std::weak_ptr<payload_sender> weak = self();
      take(payload_type::protobuf, proto, run, weak);
      take(payload_type::flatbuffers, flat, run, weak);
      if (message_count(*run.batch) > 0) {
        QVLOG(log_, qvlog::levels::dbg) << "try to resend " << message_count(*run.batch) << " messages with "
                                        << run.content_size << " size";
        post_batch(run, weak);
      }
    } catch (...) {
      put_back(run, proto, flat);
      throw;
    }
  }

  // Sends one batch as the flatbuffers payload "message_batch"; a batch answered 4 or 9
  // goes back into the storages, flatbuffers payloads first. Payloads whose names are not
  // enabled are dropped from it first, and when the service does not take "message_batch"
  // the payloads go out one by one under their own names.
  void send_message_batch(const cloud::messages::message_batchT& batch) {
    QVLOG(log_, qvlog::levels::dbg) << "send message_batch with" << message_count(batch) << " messages to cloud";
    auto accepted = accepted_part(batch);
    const auto& to_send = accepted ? *accepted : batch;
    if (message_count(to_send) == 0) return;
    int result = rc::disabled;
    if (!payload_settings_applied_.load() || enabled(payload_type::flatbuffers, batch_name)) {
      result = send(payload_type::flatbuffers, batch_name, pack_message_batch(to_send), no_store);
    }
    if (result == rc::success) return;
    if (result == rc::disabled) {
      send_one_by_one(to_send);
      return;
    }
    for (const auto& wrapper : to_send.flat_messages)
      flat_storage_.push(wrapper->name, bytes_of(*wrapper));
    for (const auto& wrapper : to_send.proto_messages)
      proto_storage_.push(wrapper->name, bytes_of(*wrapper));
  }

  // The number of payloads kept for a resend.
  std::size_t stored_count(payload_type type) const {
    return type == payload_type::protobuf ? proto_storage_.size() : flat_storage_.size();
  }

 private:
  // The state of one resend run; `single` and `posting` hold what is being handed to a task
  // until the task owns it.
  struct resend_run {
    std::uint64_t limit = 0;
    std::uint64_t step = 0;
    std::uint64_t delay = 0;
    std::uint64_t content_size = 0;
    std::shared_ptr<cloud::messages::message_batchT> batch;
    std::shared_ptr<cloud::messages::message_batchT> posting;
    std::shared_ptr<std::pair<std::string, std::string>> single;
    payload_type single_type = payload_type::protobuf;
  };

  std::shared_ptr<payload_sender> self() { return std::static_pointer_cast<payload_sender>(this->shared_from_this()); }

  static std::uint64_t batch_limit(std::uint64_t kb) {
    constexpr auto highest = std::numeric_limits<std::uint64_t>::max();
    return kb > (highest >> 10) ? highest : kb << 10;
  }

  static std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
  }

  static std::string bytes_of(const cloud::messages::message_wrapperT& wrapper) {
    return std::string(wrapper.data.begin(), wrapper.data.end());
  }

  static constexpr std::string_view batch_name = "message_batch";

  bool enabled(payload_type type, std::string_view name) const {
    boost::shared_lock<boost::shared_mutex> lock(mutex_);
    const auto& list = enabled_list(type);
    return std::find(list.begin(), list.end(), name) != list.end();
  }

  // The payloads of a batch that the enable lists accept, when some are not (those are
  // dropped with the send path's warning); empty when all are, or while the payload
  // settings are unknown (the batch is then answered 9 and kept whole).
  std::unique_ptr<cloud::messages::message_batchT> accepted_part(const cloud::messages::message_batchT& batch) {
    if (!payload_settings_applied_.load()) return nullptr;
    std::vector<bool> flat_enabled, proto_enabled;
    std::size_t refused = 0;
    {
      boost::shared_lock<boost::shared_mutex> lock(mutex_);
      const auto check = [&](payload_type type, const auto& wrappers, std::vector<bool>& verdicts) {
        const auto& list = enabled_list(type);
        for (const auto& wrapper : wrappers) {
          verdicts.push_back(std::find(list.begin(), list.end(), wrapper->name) != list.end());
          if (!verdicts.back()) ++refused;
        }
      };
      check(payload_type::flatbuffers, batch.flat_messages, flat_enabled);
      check(payload_type::protobuf, batch.proto_messages, proto_enabled);
    }
    if (refused == 0) return nullptr;
    auto accepted = std::make_unique<cloud::messages::message_batchT>();
    const auto copy = [&](const auto& from, const std::vector<bool>& verdicts, auto& to) {
      for (std::size_t i = 0; i < from.size(); ++i) {
        if (verdicts[i]) {
          to.push_back(std::make_unique<cloud::messages::message_wrapperT>(*from[i]));
        } else {
          QVLOG(log_, qvlog::levels::wrn) << "msg " << from[i]->name << " is disabled, message was not send";
        }
      }
    };
    copy(batch.flat_messages, flat_enabled, accepted->flat_messages);
    copy(batch.proto_messages, proto_enabled, accepted->proto_messages);
    return accepted;
  }

  // Sends the payloads of a batch under their own names, flatbuffers payloads first. The
  // first one that fails with 4 or 9 is kept for the next resend, and so is every one after
  // it, untried: the service is not reachable or not ready.
  void send_one_by_one(const cloud::messages::message_batchT& batch) {
    bool failed = false;
    const auto each = [&](payload_type type, const auto& wrappers) {
      for (const auto& wrapper : wrappers) {
        if (!failed) {
          const int result = send(type, wrapper->name, bytes_of(*wrapper), no_store);
          failed = result != rc::success && result != rc::disabled;
        }
        if (failed) storage_of(type).push(wrapper->name, bytes_of(*wrapper));
      }
    };
    each(payload_type::flatbuffers, batch.flat_messages);
    each(payload_type::protobuf, batch.proto_messages);
  }

  const std::vector<std::string>& enabled_list(payload_type type) const {
    switch (type) {
      case payload_type::protobuf:
        return enabled_proto_messages_;
      case payload_type::flatbuffers:
        return enabled_flat_messages_;
    }
    throw std::invalid_argument("unknown payload type");
  }

  payload_storage& storage_of(payload_type type) {
    switch (type) {
      case payload_type::protobuf:
        return proto_storage_;
      case payload_type::flatbuffers:
        return flat_storage_;
    }
    throw std::invalid_argument("unknown payload type");
  }

  // Moves the entries of one kind, oldest first, into the run's batches or single tasks.
  // An entry leaves `entries` only once a batch or a task holds it.
  void take(payload_type type, payload_storage::entries& entries, resend_run& run,
            const std::weak_ptr<payload_sender>& weak) {
    auto& list = type == payload_type::protobuf ? run.batch->proto_messages : run.batch->flat_messages;
    while (!entries.empty()) {
      auto& [name, data] = entries.front();
      if (filter_->filter_payload(type, name, data)) {
        entries.pop_front();
        continue;
      }
      const std::uint64_t size = data.size();
      if (size > run.limit) {
        QVLOG(log_, qvlog::levels::dbg) << "msg " << name << " size > max_resend_batch_size, send as single msg";
        run.single = std::make_shared<std::pair<std::string, std::string>>(std::move(entries.front()));
        run.single_type = type;
        entries.pop_front();
        post_single(run, weak);
        continue;
      }
      if (run.content_size + size > run.limit) {
        QVLOG(log_, qvlog::levels::dbg) << "resend batch max size reached with " << run.content_size
                                        << " size(limit = " << run.limit << "), send to cloud";
        post_batch(run, weak);
      }
      auto wrapper = std::make_unique<cloud::messages::message_wrapperT>();
      wrapper->name = name;
      wrapper->data.assign(data.begin(), data.end());
      list.push_back(std::move(wrapper));
      run.content_size += size;
      entries.pop_front();
    }
  }

  void post_single(resend_run& run, const std::weak_ptr<payload_sender>& weak) {
    const std::string task_name = "resend_" + run.single->first;
    pool_.post_timer_task(
        [weak, type = run.single_type, payload = run.single] {
          if (auto sender = weak.lock()) {
            sender->send(type, payload->first, std::move(payload->second), store_for_resend);
          }
        },
        task_name, utils::seconds_to_nanoseconds(run.delay), false);
    run.single.reset();
    run.delay = saturating_sum(run.delay, run.step);
  }

  // Posts the current batch and starts an empty one.
  void post_batch(resend_run& run, const std::weak_ptr<payload_sender>& weak) {
    run.posting = std::make_shared<cloud::messages::message_batchT>();
    run.posting->flat_messages.swap(run.batch->flat_messages);
    run.posting->proto_messages.swap(run.batch->proto_messages);
    pool_.post_timer_task(
        [weak, batch = std::shared_ptr<const cloud::messages::message_batchT>(run.posting)] {
          if (auto sender = weak.lock()) sender->send_message_batch(*batch);
        },
        "resend_batch", utils::seconds_to_nanoseconds(run.delay), false);
    run.posting.reset();
    run.delay = saturating_sum(run.delay, run.step);
    run.content_size = 0;
  }

  // After a failed run: everything not yet owned by a task returns to its storage.
  void put_back(resend_run& run, payload_storage::entries& proto, payload_storage::entries& flat) {
    for (const auto& batch : {run.posting, run.batch}) {
      if (!batch) continue;
      for (const auto& wrapper : batch->flat_messages)
        flat_storage_.push(wrapper->name, bytes_of(*wrapper));
      for (const auto& wrapper : batch->proto_messages)
        proto_storage_.push(wrapper->name, bytes_of(*wrapper));
    }
    if (run.single) storage_of(run.single_type).push(run.single->first, std::move(run.single->second));
    for (auto& [name, data] : proto)
      proto_storage_.push(name, std::move(data));
    for (auto& [name, data] : flat)
      flat_storage_.push(name, std::move(data));
  }

  const qvlog::sublogger& log_;
  TaskPool& pool_;
  std::shared_ptr<settings> settings_;
  std::shared_ptr<connector_iface> connector_;
  // Guards the two enable lists and resend_task_.
  mutable boost::shared_mutex mutex_;
  std::vector<std::string> enabled_flat_messages_;
  std::vector<std::string> enabled_proto_messages_;
  std::atomic<bool> payload_settings_applied_{false};
  std::once_flag run_once_;
  std::shared_ptr<timer_task> resend_task_;
  payload_storage flat_storage_;
  payload_storage proto_storage_;
  std::shared_ptr<payload_filter_iface> filter_;
};

}  // namespace cloud::velkit
