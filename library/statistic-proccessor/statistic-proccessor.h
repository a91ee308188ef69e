// The statistics processor: on a repeating task ("proccess statistic", every
// `send_period_s`), collects the registered metric trees, merges them into one accumulated
// report and, once it holds at least `min_events_to_send` events, sends it as the protobuf
// payload "velkit.protocol.velkit_statistics.statistics". The report is cleared only when
// the send answers 0; otherwise it keeps growing by merging. Owned by std::shared_ptr: its
// task and settings callback hold weak references. Every operation may be called from any
// thread; exactly one processing task exists after any sequence of settings changes.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/durations.h"
#include "common/utils.h"
#include "metrics/metric.h"
#include "payload-sender-iface/payload-sender-iface.h"
#include "qvlog/log.h"
#include "settings/settings.h"
#include "task-pool/task-pool.h"
#include "velinor/rc.h"

namespace cloud::velkit::statistic {

class proccessor_iface : public std::enable_shared_from_this<proccessor_iface> {
 public:
  virtual ~proccessor_iface() = default;
  // Effective once.
  virtual void run() = 0;
  // Throws std::runtime_error "try to add null metric" for an empty pointer.
  virtual void add_metric(std::shared_ptr<metric_iface> metric) = 0;
};

template <typename TaskPool>
class proccessor : public proccessor_iface {
 public:
  // `log` (the "statistics" category) and `pool` must outlive the processor. Throws
  // std::invalid_argument "<name> pointer is null" for a missing settings hub or sender.
  proccessor(const qvlog::sublogger& log, TaskPool& pool, std::shared_ptr<settings> settings,
             std::shared_ptr<payload_sender_iface> sender)
      : log_(log),
        pool_(pool),
        settings_(utils::check_null(std::move(settings), "settings")),
        sender_(utils::check_null(std::move(sender), "payload_sender")) {}
  proccessor(const proccessor&) = delete;
  proccessor& operator=(const proccessor&) = delete;

  void run() override {
    std::call_once(run_once_, [this] {
      const std::weak_ptr<proccessor> weak = self();
      {
        std::lock_guard lock(mutex_);
        interval_start_ = std::chrono::steady_clock::now();
      }
      apply_settings();
      settings_->template subscribe<cloud::settings::StatisticsT>(
          [weak] {
            if (auto processor = weak.lock()) processor->apply_settings();
          },
          "statistic_proccessor");
    });
  }

  void add_metric(std::shared_ptr<metric_iface> metric) override {
    if (!metric) throw std::runtime_error("try to add null metric");
    std::lock_guard lock(mutex_);
    metrics_.push_back(std::move(metric));
  }

  // Replaces the processing task by one with the current period, counted from now (none
  // while `send` is false). Serialised by its own mutex, so concurrent settings changes
  // leave exactly one task.
  void apply_settings() {
    const std::weak_ptr<proccessor> weak = self();
    std::lock_guard lock(task_mutex_);
    const auto statistics = settings_->template get<cloud::settings::StatisticsT>();
    if (task_) task_->expire();
    task_.reset();
    if (!statistics.send) return;
    task_ = pool_.post_timer_task(
        [weak] {
          auto processor = weak.lock();
          if (!processor) throw std::runtime_error("statistic_proccessor is already deleted");
          try {
            processor->proccess();
          } catch (const std::exception& e) {
            QVLOG(processor->log_, qvlog::levels::err) << "failed to proccess statistics because of: " << e.what();
          } catch (...) {
            QVLOG(processor->log_, qvlog::levels::err) << "failed to proccess statistics because of: unknown error";
          }
        },
        "proccess statistic", utils::seconds_to_nanoseconds(statistics.send_period_s), true);
  }

  // One processing run: collect, merge, and send when enough events have accumulated.
  // Holds the processor's mutex throughout, the blocking send included.
  void proccess() {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    report_.set_interval_s(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - interval_start_).count()));
    for (const auto& metric : metrics_) {
      auto collected = metric->collect();
      if (collected.event_count() == 0) continue;
      report_.set_event_count(report_.event_count() + collected.event_count());
      if (auto* kept = find_by_name(*report_.mutable_metrics(), collected.name())) {
        merge_metrics(*kept, std::move(collected));
      } else {
        *report_.add_metrics() = std::move(collected);
      }
    }
    const auto statistics = settings_->template get<cloud::settings::StatisticsT>();
    if (report_.event_count() < statistics.min_events_to_send) {
      QVLOG(log_, qvlog::levels::dbg) << "statistics collect less than " << statistics.min_events_to_send
                                      << " events, skip send";
      return;
    }
    // The service cannot parse a report without its event count, also when it is 0.
    report_.set_event_count(report_.event_count());
    QVLOG(log_, qvlog::levels::inf) << "try to send accumulated statistics: " << report_.ShortDebugString();
    const int result = sender_->send(payload_type::protobuf, report_.GetTypeName(), report_.SerializeAsString(),
                                     payload_sender_iface::no_store);
    if (result != rc::success) return;
    interval_start_ = std::chrono::steady_clock::now();
    report_.Clear();
  }

  // Adds `collected` into `kept`: event counts and hits add up, mean counters combine by
  // their sample counts (keeping the larger maximum and the smaller minimum), nested metrics
  // merge by name; entries new to `kept` are appended. Throws std::runtime_error for
  // different names.
  static void merge_metrics(report::metric& kept, report::metric&& collected) {
    if (kept.name() != collected.name()) {
      throw std::runtime_error("try to merge metrics of different names: " + kept.name() + " != " + collected.name());
    }
    kept.set_event_count(kept.event_count() + collected.event_count());
    for (auto& nested : *collected.mutable_nested_metrics()) {
      if (auto* same = find_by_name(*kept.mutable_nested_metrics(), nested.name())) {
        merge_metrics(*same, std::move(nested));
      } else {
        *kept.add_nested_metrics() = std::move(nested);
      }
    }
    for (const auto& hit : collected.hit_counters()) {
      if (auto* same = find_by_name(*kept.mutable_hit_counters(), hit.name())) {
        same->set_hit(same->hit() + hit.hit());
      } else {
        *kept.add_hit_counters() = hit;
      }
    }
    for (const auto& mean : collected.mean_counters()) {
      auto* same = find_by_name(*kept.mutable_mean_counters(), mean.name());
      if (same == nullptr) {
        *kept.add_mean_counters() = mean;
        continue;
      }
      const double w = static_cast<double>(same->event_count());
      const double t = static_cast<double>(mean.event_count());
      if (w + t > 0) same->set_mean((w * same->mean() + t * mean.mean()) / (w + t));
      same->set_event_count(same->event_count() + mean.event_count());
      if (mean.max() > same->max()) same->set_max(mean.max());
      if (mean.min() < same->min()) same->set_min(mean.min());
    }
  }

 private:
  std::shared_ptr<proccessor> self() { return std::static_pointer_cast<proccessor>(this->shared_from_this()); }

  // The first entry of that name, or null.
  template <typename List>
  static auto* find_by_name(List& list, const std::string& name) {
    for (auto& entry : list)
      if (entry.name() == name) return &entry;
    return static_cast<decltype(&*list.begin())>(nullptr);
  }

  const qvlog::sublogger& log_;
  TaskPool& pool_;
  std::once_flag run_once_;
  std::shared_ptr<settings> settings_;
  std::shared_ptr<payload_sender_iface> sender_;
  std::mutex task_mutex_;  // guards task_; held while a settings change replaces the task
  std::shared_ptr<timer_task> task_;
  std::mutex mutex_;  // guards metrics_, interval_start_ and report_
  std::vector<std::shared_ptr<metric_iface>> metrics_;
  std::chrono::steady_clock::time_point interval_start_;
  report::statistics report_;
};

}  // namespace cloud::velkit::statistic
