#include "clsdk/client.h"

#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cf_enum.h"
#include "cf_error.h"
#include "cf_log.h"
#include "clsdk/logger.h"
#include "clsdk/threat_detect.h"
#include "clsdk/velkit_error.h"
#include "clsdk/verdicts.h"
#include "common/urls.h"
#include "velinor/c_api.h"
#include "velinor/rc.h"

namespace clsdk {

namespace {

[[noreturn]] void throw_ssl(const char* call) {
  throw boost::system::system_error(
      boost::system::error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category()), call);
}

struct md_deleter_t {
  void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
struct md_context_deleter_t {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

// Fetched once per process.
const EVP_MD* sha1_md() {
  static const std::unique_ptr<EVP_MD, md_deleter_t> md(EVP_MD_fetch(nullptr, "SHA1", nullptr));
  return md.get();
}

std::string sha1_hex(const std::string& bytes) {
  const std::unique_ptr<EVP_MD_CTX, md_context_deleter_t> context(EVP_MD_CTX_new());
  if (!context) throw_ssl("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(context.get(), sha1_md(), nullptr) != 1) throw_ssl("EVP_DigestInit_ex");
  if (EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) throw_ssl("EVP_DigestUpdate");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) throw_ssl("EVP_DigestFinal_ex");
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += hex[digest[i] >> 4];
    text += hex[digest[i] & 0x0f];
  }
  return text;
}

// Called once per process; a failure is thrown and asked again next time.
const utsname& host_uname() {
  static const utsname names = [] {
    utsname value{};
    if (::uname(&value) != 0)
      throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()), "uname");
    return value;
  }();
  return names;
}

const char* distrib_letter(int id) noexcept {
  if (id == 1 || id == 2) return "m";
  if (id >= 10 && id <= 19) return "l";
  if (id == 50) return "b";
  if (id == 60) return "s";
  return "x";
}

client_platforms::Platforms platform_of(const std::string& system_info) noexcept {
  switch (system_info.empty() ? '\0' : system_info.front()) {
    case 'b':
      return client_platforms::pt_bsd;
    case 'l':
      return client_platforms::pt_linux;
    case 'm':
      return client_platforms::pt_mac_os;
    case 's':
      return client_platforms::pt_solaris;
    default:
      return client_platforms::pt_unknown_unix;
  }
}

// Throws a library result code other than 0, with the library's last-error text as context.
void check_rc(int code) {
  if (code != cloud::velkit::rc::success)
    throw boost::system::system_error(make_velkit_error_code(code), GetLastVELKITDescription());
}

void check_rc(int code, const char* context) {
  if (code != cloud::velkit::rc::success) throw boost::system::system_error(make_velkit_error_code(code), context);
}

// A failed library call with the reason the library logged for it after the code's message:
// "failed to connect velinor!: cloud::velkit::rc : connection error: <reason>".
class library_failure_t final : public boost::system::system_error {
 public:
  library_failure_t(int code, const char* context, const std::string& reason)
      : boost::system::system_error(make_velkit_error_code(code), context),
        text_(std::string(context) + ": " + make_velkit_error_code(code).message() + ": " + reason) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

void check_rc(int code, const char* context, const library_reason_t& reason) {
  if (code == cloud::velkit::rc::success) return;
  if (reason.text().empty()) check_rc(code, context);
  throw library_failure_t(code, context, reason.text());
}

qvlog::level library_level(const qv::NimbusDConfig& config) noexcept {
  return config.debug_sdk() ? qvlog::levels::dbg : qvlog::levels::err;
}

struct url_result_releaser_t {
  void operator()(cloud::velkit::check_url_result_iface* result) const noexcept { result->release(); }
};
struct detect_result_releaser_t {
  void operator()(cloud::velkit::check_detect_result_iface* result) const noexcept { result->release(); }
};

using loop_executor_t = boost::asio::io_context::executor_type;

// One slot per address, as large as any socket address.
struct address_slot_t {
  alignas(sockaddr_storage) unsigned char bytes[128];
};
static_assert(sizeof(address_slot_t) >= sizeof(sockaddr_in6));

// A job for the check pool: moved in, run once on a pool thread or dropped unrun.
class job_t {
 public:
  virtual ~job_t() = default;
  virtual void run() = 0;

 private:
  friend class job_list_t;
  friend class check_pool_t;
  job_t* next_ = nullptr;   // in the list that owns the job
  std::size_t weight_ = 0;  // a send's bytes, counted against the send queue's bound
};

template <typename F>
class job_of_t final : public job_t {
 public:
  explicit job_of_t(F&& f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};

// Jobs in first-in-first-out order, owned by the list and linked through the jobs
// themselves: a lane comes and goes with every burst of one asker's checks, and costs no
// storage of its own this way. A list of any length is destroyed without recursion.
class job_list_t {
 public:
  job_list_t() = default;
  job_list_t(job_list_t&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)),
        tail_(std::exchange(other.tail_, nullptr)),
        size_(std::exchange(other.size_, 0)) {}
  job_list_t& operator=(job_list_t&& other) noexcept {
    if (this != &other) {
      clear();
      head_ = std::exchange(other.head_, nullptr);
      tail_ = std::exchange(other.tail_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~job_list_t() { clear(); }

  void push_back(std::unique_ptr<job_t> job) noexcept {
    job_t* last = job.release();
    last->next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = last;
    tail_ = last;
    ++size_;
  }
  std::unique_ptr<job_t> pop_front() noexcept {
    std::unique_ptr<job_t> first(head_);
    head_ = head_->next_;
    if (!head_) tail_ = nullptr;
    first->next_ = nullptr;
    --size_;
    return first;
  }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  void clear() noexcept {
    while (head_)
      delete std::exchange(head_, head_->next_);
    tail_ = nullptr;
    size_ = 0;
  }

 private:
  job_t* head_ = nullptr;
  job_t* tail_ = nullptr;
  std::size_t size_ = 0;
};

// What became of a send handed to the pool.
enum class send_queued_t { queued, full, stopped };

// The check threads. The pool starts closed: its threads take the opening job (the library's
// connection attempt) first, alone, and every other job once it has run. A job waits in the
// lane of the asker it was posted for (a client connection), in the lane of jobs without an
// asker, or in the lane of sends; the askers' lanes that hold jobs take turns, one job per
// turn, so that one asker's backlog holds another asker's job back by about one job per lane
// at most, never by the whole backlog. The lane of sends, whose jobs wait for the service, goes
// ahead of the askers' turns while fewer than `send_share` sends run, and holds a bounded
// number of jobs and bytes: while sends wait, a thread that comes free takes one before any
// check until the share runs, so that busy check lanes never starve them; and sends never
// take more threads than their share, however many wait. An asker that leaves
// has its lane unlinked at once (drop), and the turn of an asker that has left drops its
// lane too: those jobs never reach the library, and are handed to `dispose` (outside the
// lock) to be destroyed where their owner wants. A thread takes one job at a time, so that a
// slow check never holds the ones queued behind it while another thread is free. A thread
// that finds no job spins for a short while (one thread at most) before it sleeps, and a new
// job wakes a sleeping thread only when no thread is spinning: a steady stream of checks is
// served without a wake-up per check, and an idle pool sleeps.
//
// mutex_ guards the lanes, the turns, the job counts, the opening state, stopped_ and the
// spinning and sleeping counts; jobs run and are dropped outside it.
class check_pool_t {
 public:
  using asker_t = client_t::asker_t;
  using dispose_t = std::function<void(job_list_t&&)>;

  struct limits_t {
    unsigned threads = 2;
    unsigned send_share = 1;
    std::size_t max_queued_sends = 0;
    std::size_t max_queued_send_bytes = 0;
  };

  check_pool_t(const limits_t& limits, dispose_t dispose) : limits_(limits), dispose_(std::move(dispose)) {
    threads_.reserve(limits.threads);
    try {
      for (unsigned i = 0; i < limits.threads; ++i)
        threads_.emplace_back([this] { work(); });
    } catch (...) {
      stop();
      join();
      throw;
    }
  }
  ~check_pool_t() {
    stop();
    join();
  }
  check_pool_t(const check_pool_t&) = delete;
  check_pool_t& operator=(const check_pool_t&) = delete;

  // Queues the job that opens the pool. Once.
  template <typename F>
  void open_with(F&& f) {
    std::unique_ptr<job_t> job = std::make_unique<job_of_t<std::decay_t<F>>>(std::forward<F>(f));
    std::unique_lock lock(mutex_);
    if (stopped_ || opening_ != opening_t::closed) return;
    opening_job_ = std::move(job);
    opening_ = opening_t::queued;
    finish_post(lock);
  }

  template <typename F>
  void post(const asker_t& asker, F&& f) {
    std::unique_ptr<job_t> job = std::make_unique<job_of_t<std::decay_t<F>>>(std::forward<F>(f));
    std::unique_lock lock(mutex_);
    if (stopped_) return;  // dropped here, on the caller's thread
    auto [at, added] = lanes_.try_emplace(asker.get());
    lane_t& lane = at->second;
    if (added) {
      try {
        turns_.push_back(&lane);
      } catch (...) {
        lanes_.erase(at);
        throw;
      }
      lane.asker = asker;
    }
    lane.jobs.push_back(std::move(job));
    ++jobs_;
    finish_post(lock);
  }

  // Queues a send of `bytes` in the lane of sends, or drops it (on the caller's thread) when
  // that lane is full or the pool has stopped.
  template <typename F>
  send_queued_t post_send(std::size_t bytes, F&& f) {
    std::unique_ptr<job_t> job = std::make_unique<job_of_t<std::decay_t<F>>>(std::forward<F>(f));
    job->weight_ = bytes;
    std::unique_lock lock(mutex_);
    if (stopped_) return send_queued_t::stopped;
    const std::size_t queued = sends_.jobs.size();
    if (queued >= limits_.max_queued_sends ||
        (queued > 0 && bytes > limits_.max_queued_send_bytes - std::min(send_bytes_, limits_.max_queued_send_bytes))) {
      lock.unlock();
      return send_queued_t::full;
    }
    sends_.jobs.push_back(std::move(job));
    send_bytes_ += bytes;
    finish_post(lock);
    return send_queued_t::queued;
  }

  // Unlinks the lane of an asker that has left, at once, and hands its jobs to the disposal.
  void drop(const asker_t& asker) {
    if (!asker) return;
    job_list_t dropped;
    {
      std::lock_guard lock(mutex_);
      const auto at = lanes_.find(asker.get());
      if (at == lanes_.end()) return;
      // Every lane is in turns_ exactly once.
      turns_.erase(std::find(turns_.begin(), turns_.end(), &at->second));
      dropped = std::move(at->second.jobs);
      jobs_ -= dropped.size();
      lanes_.erase(at);
      publish();
    }
    dispose(std::move(dropped));
  }

  // Running jobs finish; queued ones are dropped; later ones are dropped when posted.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      stopping_.store(true, std::memory_order_release);
    }
    wakeup_.notify_all();
  }

  // Whether the opening job is not running (queued, done or dropped by the stop) within
  // `time`. After stop, a queued opening job is never taken.
  bool opening_settled_within(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, time, [this] { return opening_ != opening_t::running; });
  }

  // The sends that a join dropped unrun, and their bytes as the send queue counts them.
  struct dropped_sends_t {
    std::size_t sends = 0;
    std::size_t bytes = 0;
  };

  // Waits for the threads to end and drops the jobs that never ran, on the caller's thread;
  // returns what it dropped of the sends. Never called on a pool thread.
  dropped_sends_t join() {
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
    std::unordered_map<const void*, lane_t> dropped;
    job_list_t sends;
    std::unique_ptr<job_t> opening;
    dropped_sends_t dropped_sends;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(lanes_);
      sends = std::move(sends_.jobs);
      opening = std::move(opening_job_);
      turns_.clear();
      jobs_ = 0;
      dropped_sends = {sends.size(), send_bytes_};
      send_bytes_ = 0;
      publish();
    }
    return dropped_sends;
  }

  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return jobs_ + sends_.jobs.size();
  }
  std::size_t queued_sends() const {
    std::lock_guard lock(mutex_);
    return sends_.jobs.size();
  }

  bool running_in_this_thread() const noexcept { return current_ == this; }
  const limits_t& limits() const noexcept { return limits_; }

 private:
  // How long a thread without a job keeps looking before it sleeps.
  static constexpr std::chrono::microseconds spin_time{20};

  enum class opening_t { closed, queued, running, open };

  struct lane_t {
    asker_t asker;  // none: the lane of jobs without an asker, or of sends
    job_list_t jobs;
  };

  // Whether a send may start now: one waits, and fewer than the share run. Under the mutex.
  bool send_ready() const noexcept { return !sends_.jobs.empty() && sends_running_ < limits_.send_share; }
  // Whether a thread has something to take now. Under the mutex.
  bool ready() const noexcept {
    return opening_ == opening_t::queued || (opening_ == opening_t::open && (send_ready() || !turns_.empty()));
  }
  // Tells spinning threads, which do not take the mutex, whether there is something to take.
  void publish() noexcept { ready_.store(ready(), std::memory_order_release); }

  void finish_post(std::unique_lock<std::mutex>& lock) {
    publish();
    const bool wake = ready() && spinning_ == 0 && sleeping_ > 0;
    lock.unlock();
    if (wake) wakeup_.notify_one();
  }

  void work() {
    current_ = this;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopped_) return;
      if (opening_ == opening_t::queued) {
        opening_ = opening_t::running;
        run(lock, std::move(opening_job_));
        opening_ = opening_t::open;
        publish();
        opened_.notify_all();
        // The jobs queued meanwhile go to the threads that wait for them.
        if (ready() && sleeping_ > 0) wakeup_.notify_all();
        continue;
      }
      if (ready()) {
        if (send_ready()) {
          run_send(lock);
          continue;
        }
        lane_t* lane = turns_.front();
        turns_.pop_front();
        const void* key = lane->asker.get();
        if (lane->asker && lane->asker->load(std::memory_order_acquire)) {
          job_list_t dropped = std::move(lane->jobs);
          lanes_.erase(key);
          jobs_ -= dropped.size();
          publish();
          lock.unlock();
          dispose(std::move(dropped));
          lock.lock();
          continue;
        }
        auto job = lane->jobs.pop_front();
        if (lane->jobs.empty()) {
          lanes_.erase(key);
        } else {
          turns_.push_back(lane);  // its next job waits for the other lanes' turns
        }
        --jobs_;
        run(lock, std::move(job));
        continue;
      }
      if (spinning_ == 0) {
        ++spinning_;
        lock.unlock();
        spin();
        lock.lock();
        --spinning_;
        if (stopped_ || ready()) continue;
      }
      ++sleeping_;
      wakeup_.wait(lock, [this] { return stopped_ || ready(); });
      --sleeping_;
    }
  }

  // Runs a job taken from a lane (or the opening job), outside the lock. Under the mutex on
  // entry and on return.
  void run(std::unique_lock<std::mutex>& lock, std::unique_ptr<job_t> job) {
    publish();
    // More jobs and no thread about to look: one more thread takes them.
    const bool wake = ready() && spinning_ == 0 && sleeping_ > 0;
    lock.unlock();
    if (wake) wakeup_.notify_one();
    job->run();
    job.reset();
    lock.lock();
  }

  // Takes the next send and runs it; the sends waiting may start again once it has ended.
  void run_send(std::unique_lock<std::mutex>& lock) {
    auto job = sends_.jobs.pop_front();
    send_bytes_ -= job->weight_;
    ++sends_running_;
    run(lock, std::move(job));
    --sends_running_;
    publish();
  }

  // Hands dropped jobs to their owner's disposal; should that fail, they are destroyed here.
  void dispose(job_list_t&& jobs) noexcept {
    if (jobs.empty()) return;
    try {
      dispose_(std::move(jobs));
    } catch (...) {
      jobs.clear();
    }
  }

  // Returns when a job is ready, the pool stops or the spin time has passed.
  void spin() const {
    const auto until = std::chrono::steady_clock::now() + spin_time;
    do {
      for (int i = 0; i < 64; ++i) {
        if (ready_.load(std::memory_order_acquire) || stopping_.load(std::memory_order_acquire)) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    } while (std::chrono::steady_clock::now() < until);
  }

  const limits_t limits_;
  const dispose_t dispose_;
  mutable std::mutex mutex_;
  std::condition_variable wakeup_;
  std::condition_variable opened_;
  // The lanes of askers that hold jobs, by asker (null: no asker), the lane of sends, and the
  // order of the askers' turns: every lane of lanes_ is in turns_ exactly once, and a lane
  // whose last job is taken goes; the lane of sends takes no turns (send_ready).
  std::unordered_map<const void*, lane_t> lanes_;
  lane_t sends_;
  std::deque<lane_t*> turns_;
  std::size_t jobs_ = 0;        // in lanes_
  std::size_t send_bytes_ = 0;  // of the sends queued
  unsigned sends_running_ = 0;
  std::unique_ptr<job_t> opening_job_;
  opening_t opening_ = opening_t::closed;
  bool stopped_ = false;
  unsigned spinning_ = 0;
  unsigned sleeping_ = 0;
  // Read while spinning, without the mutex.
  std::atomic<bool> ready_{false};
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  static thread_local const check_pool_t* current_;
};

thread_local const check_pool_t* check_pool_t::current_ = nullptr;

// Answers on their way from the pool to the event loop, in the order the checks finished. The
// first answer of a batch posts one drain to the loop; answers finishing before it runs join
// the batch, so that a busy loop is woken once for many answers.
class answer_queue_t : public std::enable_shared_from_this<answer_queue_t> {
 public:
  using answer_t = std::function<void()>;
  explicit answer_queue_t(loop_executor_t loop) : loop_(std::move(loop)) {}

  void push(answer_t answer) {
    std::unique_lock lock(mutex_);
    answers_.push_back(std::move(answer));
    if (drain_posted_) return;
    drain_posted_ = true;
    lock.unlock();
    boost::asio::post(loop_, drain_t{shared_from_this()});
  }

 private:
  // Runs the batch on the loop; a drain the loop destroys without running it (the loop goes
  // away) destroys the batch instead, there, so that the answers' references are let go.
  struct drain_t {
    explicit drain_t(std::shared_ptr<answer_queue_t> queue) : queue(std::move(queue)) {}
    drain_t(drain_t&& other) noexcept = default;
    drain_t& operator=(drain_t&&) = delete;
    ~drain_t() {
      if (queue) queue->take();
    }
    void operator()() {
      const auto owner = std::move(queue);  // ran: the destructor leaves later answers alone
      auto batch = owner->take();
      for (auto& answer : batch)
        answer();
    }
    std::shared_ptr<answer_queue_t> queue;
  };

  std::vector<answer_t> take() {
    std::vector<answer_t> batch;
    std::lock_guard lock(mutex_);
    batch.swap(answers_);
    drain_posted_ = false;
    return batch;
  }

  loop_executor_t loop_;
  std::mutex mutex_;
  std::vector<answer_t> answers_;
  bool drain_posted_ = false;
};

}  // namespace

credentials_t make_credentials(const qv::NimbusDConfig& config) {
  credentials_t credentials;
  credentials.client_id = sha1_hex(config.system_hash());
  const auto& names = host_uname();
  credentials.system_info = std::string(distrib_letter(config.distrib_id())) + "." + cf_enum_text(config.distrib_id()) +
                            "." + names.machine + "." + names.release;
  credentials.platform = platform_of(credentials.system_info);
  return credentials;
}

const char* platform_name(client_platforms::Platforms platform) noexcept {
  static constexpr const char* names[] = {"pt_windows",   "pt_linux",   "pt_bsd",  "pt_solaris",      "pt_mac_os",
                                          "pt_win_phone", "pt_android", "pt_i_os", "pt_unknown_unix", "pt_cloud"};
  const int index = static_cast<int>(platform);
  if (index < 0 || index >= static_cast<int>(std::size(names))) return "unknown";
  return names[index];
}

unsigned pool_size(unsigned physical_cores) noexcept {
  const auto cores = static_cast<std::uint16_t>(physical_cores);
  return std::clamp<unsigned>(cores, 2, 16);
}

unsigned send_share(unsigned pool_threads) noexcept {
  return std::max(1u, pool_threads / 4);
}

namespace {

check_pool_t::limits_t pool_limits() {
  check_pool_t::limits_t limits;
  limits.threads = pool_size(boost::thread::physical_concurrency());
  limits.send_share = send_share(limits.threads);
  limits.max_queued_sends = client_t::max_queued_sends;
  limits.max_queued_send_bytes = client_t::max_queued_send_bytes;
  return limits;
}

}  // namespace

struct client_t::impl_t {
  // Steps of construction: create, read the last error, take the settings object, install
  // the log handler, set the level and the credentials. On failure, what was made is
  // released and the exception leaves.
  impl_t(boost::asio::io_context& event_loop, const qv::NimbusDConfig& config)
      : loop(event_loop),
        answers(std::make_shared<answer_queue_t>(event_loop.get_executor())),
        pool(pool_limits(), [loop = event_loop.get_executor()](job_list_t&& jobs) {
          // The answer callbacks of the dropped checks are destroyed on the event loop.
          boost::asio::post(loop, [jobs = std::move(jobs)]() {});
        }) {
    try {
      CF_LOG(cf_log_debug) << "Check pool: " << pool.limits().threads << " threads, detection sends take "
                           << pool.limits().send_share << " of them at most";
      apply_credentials(config);
      library =
          CreateVelinor(credentials.client_id.c_str(), credentials.system_info.c_str(), credentials.platform, false);
      const int created = GetLastVELKITError();
      // A client was created: an error left by an earlier failed creation in this process
      // does not make this one fail. Without a client, a code of 0 is still a failure.
      if (library == nullptr) check_rc(created != 0 ? created : cloud::velkit::rc::internal_error);
      settings = library->settings();
      if (settings == nullptr) check_rc(cloud::velkit::rc::internal_error, "velinor gave no settings object");
      check_rc(library->set_log_handler(handler.get()));
      check_rc(library->set_log_level(library_level(config)));
      check_rc(settings->set_credentials(credentials.client_id.c_str(), credentials.system_info.c_str(),
                                         credentials.platform, false));
      // TLS material that does not load would fail the first connection attempt, which runs
      // on the pool after the daemon has reported its configuration applied: it is judged
      // here (the files were read at creation; nothing waits for the service), with the
      // attempt's own failure.
      const library_reason_t reason;
      check_rc(library->check_tls_material(), "failed to connect velinor!", reason);
    } catch (...) {
      pool.stop();
      pool.join();
      if (settings) settings->release();
      if (library) library->release();
      throw;
    }
  }

  // Teardown: queued checks are dropped and the library is stopped, which ends the waits of
  // the running ones and the connection attempt at once; once they have finished the library
  // is released, and the log handler goes last.
  ~impl_t() {
    stop_pool();
    library->reset_log_handler();
    settings->release();
    library->release();
  }

  impl_t(const impl_t&) = delete;
  impl_t& operator=(const impl_t&) = delete;

  // Stops the pool (queued jobs are dropped) and the library, which ends the waits of the
  // running jobs and of the connection attempt, and waits for them. The library's stop ends
  // an attempt under way, but not one whose connect had not yet taken note of the stops made
  // when this one came (that connect builds its transport anew): the stop is made again every
  // 20 ms until the attempt is over, which the wait sees at once. The detection sends still
  // queued are dropped, their count and bytes logged in one Warning.
  void stop_pool() {
    pool.stop();
    library->stop();
    while (!pool.opening_settled_within(std::chrono::milliseconds(20)))
      library->stop();
    const auto dropped = pool.join();
    if (dropped.sends > 0) {
      CF_LOG(cf_log_warning) << "on_detect: " << dropped.sends
                             << " detections dropped at the stop, still waiting for the service (" << dropped.bytes
                             << " bytes)";
    }
  }

  // Counts and logs what became of a detection handed to the send queue (event loop); the
  // path as the lines show it.
  void note_send(send_queued_t queued, const std::string& path) {
    if (queued == send_queued_t::full) {
      ++dropped_sends;
      if (dropped_in_run++ == 0) {
        CF_LOG(cf_log_warning) << "on_detect: Send queue full (" << pool.queued_sends()
                               << " detections waiting for the service): " << path
                               << " dropped, later detections are dropped until it has room";
      } else {
        CF_LOG(cf_log_debug) << "on_detect: Send queue full: " << path << " dropped";
      }
    } else if (queued == send_queued_t::queued) {
      report_dropped_run();
    }
  }

  // The count of the detections dropped since the send queue last took one, if any.
  void report_dropped_run() {
    if (dropped_in_run == 0) return;
    CF_LOG(cf_log_warning) << "on_detect: " << dropped_in_run << " detections dropped while the send queue was full ("
                           << dropped_sends << " in all)";
    dropped_in_run = 0;
  }

  void apply_credentials(const qv::NimbusDConfig& config) {
    credentials = make_credentials(config);
    CF_LOG(cf_log_debug) << "update: Client id= " << credentials.client_id
                         << ". System info= " << credentials.system_info
                         << " Platform= " << platform_name(credentials.platform);
  }

  std::unique_ptr<logger_t> handler = std::make_unique<logger_t>();
  cloud::velkit::velinor_iface* library = nullptr;
  cloud::velkit::public_settings_iface* settings = nullptr;
  credentials_t credentials{"uninited_client_id", "uninited_system_info", client_platforms::pt_unknown_unix};
  std::optional<std::uint64_t> base_stamp = 0;
  boost::asio::io_context& loop;
  std::shared_ptr<answer_queue_t> answers;
  // Set by stop_checks: no check is answered from the cache either.
  std::atomic<bool> checks_stopped{false};
  // Detections the full send queue could not take: in all, and since it last took one.
  std::uint64_t dropped_sends = 0;
  std::uint64_t dropped_in_run = 0;
  check_pool_t pool;
};

namespace {

// The addrinfo chain of a URL's numeric addresses, in their order (none: no entries).
struct address_list_t {
  std::size_t count = 0;
  std::unique_ptr<addrinfo[]> entries;
  std::unique_ptr<address_slot_t[]> slots;
};

struct url_task_t {
  explicit url_task_t(loop_executor_t event_loop) : loop(std::move(event_loop)) {}
  std::weak_ptr<client_t> bridge;
  loop_executor_t loop;
  address_list_t addresses;
  cl::Url url;
  client_t::url_answer_t answer;
};

struct detect_task_t {
  explicit detect_task_t(loop_executor_t event_loop) : loop(std::move(event_loop)) {}
  std::weak_ptr<client_t> bridge;
  loop_executor_t loop;
  std::string path;  // as the log lines show them (shown_text)
  std::string name;
  std::optional<std::string> payload;  // none: the detection could not be encoded
};

struct file_task_t {
  explicit file_task_t(loop_executor_t event_loop) : loop(std::move(event_loop)) {}
  std::weak_ptr<client_t> bridge;
  loop_executor_t loop;
  cl::File file;
  client_t::file_answer_t answer;
};

// A client's text crosses to the library (and to the address parser) as a C string: one that
// holds a NUL byte is refused as the client server refuses a request beyond its bounds, never
// checked as the text before the NUL (refuse_nul_byte).
void refuse_nul_bytes(const cl::Url& url) {
  refuse_nul_byte(url.url(), "check_url: URL", shown_as_t::url);
  for (const auto& address : url.address())
    refuse_nul_byte(address, "check_url: address");
}

void refuse_nul_bytes(const cl::File& file) {
  refuse_nul_byte(file.sha1(), "check_detection: SHA-1");
  refuse_nul_byte(file.path(), "check_detection: path");
  refuse_nul_byte(file.source_url(), "check_detection: source URL", shown_as_t::url);
}

void refuse_nul_bytes(const cl::Detect& detect) {
  refuse_nul_byte(detect.path(), "on_detect: path");
  refuse_nul_byte(detect.sha1(), "on_detect: SHA-1");
  refuse_nul_byte(detect.source_url(), "on_detect: source URL", shown_as_t::url);
  refuse_nul_byte(detect.virus().name(), "on_detect: name");
}

// The addrinfo chain of the URL's numeric addresses, in their order. Throws the parser's
// system error for a text that is no IPv4 or IPv6 address.
address_list_t addresses_of(const cl::Url& url) {
  address_list_t task;
  const auto& texts = url.address();
  task.count = static_cast<std::size_t>(texts.size());
  if (task.count == 0) return task;
  task.entries = std::make_unique<addrinfo[]>(task.count);
  task.slots = std::make_unique<address_slot_t[]>(task.count);
  for (std::size_t i = 0; i < task.count; ++i) {
    const auto address = boost::asio::ip::make_address(texts[static_cast<int>(i)]);
    addrinfo& entry = task.entries[i];
    std::memset(&entry, 0, sizeof entry);
    std::memset(task.slots[i].bytes, 0, sizeof task.slots[i].bytes);
    if (address.is_v4()) {
      auto* in = reinterpret_cast<sockaddr_in*>(task.slots[i].bytes);
      in->sin_family = AF_INET;
      in->sin_port = 0;
      const auto bytes = address.to_v4().to_bytes();
      std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
      entry.ai_family = AF_INET;
      entry.ai_protocol = 0;
      entry.ai_addrlen = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(task.slots[i].bytes);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = 0;
      in6->sin6_flowinfo = 0;
      const auto bytes = address.to_v6().to_bytes();
      std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
      in6->sin6_scope_id = 0;
      entry.ai_family = AF_INET6;
      entry.ai_protocol = IPPROTO_IPV6;
      entry.ai_addrlen = sizeof(sockaddr_in6);
    }
    entry.ai_addr = reinterpret_cast<sockaddr*>(task.slots[i].bytes);
    entry.ai_next = i + 1 < task.count ? &task.entries[i + 1] : nullptr;
  }
  return task;
}

// The answer to a URL check that the library answered with a verdict, and its log line.
cl::UrlResult url_answer_of(const cl::Url& url, const cloud::velkit::check_url_result_iface& found) {
  auto result = url_result_of(found.verdict());
  CF_LOG(cf_log_debug) << "check_url: " << url << ": " << url_result_text(result);
  return result;
}

// The same for a file check.
cl::FileResult file_answer_of(const cl::File& file, const cloud::velkit::check_detect_result_iface& found) {
  const std::int64_t verdict = found.verdict();
  const char* name = found.name();
  const std::string name_copy = name ? name : "";
  CF_LOG(cf_log_debug) << "check_detection: " << quoted(shown_text(file.path()))
                       << file_result_text(verdict, name_copy);
  return file_result_of(verdict, name_copy);
}

// Hands an answer and its callback to the event loop, with the reference that kept the bridge
// alive during the check: the bridge's last reference never drops on a pool thread there.
template <typename Answer, typename Callback>
void deliver(answer_queue_t& answers, Answer&& result, Callback&& answer, std::shared_ptr<client_t>&& self) {
  answers.push(
      [result = std::forward<Answer>(result), answer = std::forward<Callback>(answer), self = std::move(self)]() {
        if (answer) answer(result);
      });
}

// A check whose bridge has gone: no answer, and the callback (which may hold a client
// connection) is destroyed on the event loop, not here.
template <typename Callback>
void drop(loop_executor_t loop, Callback&& answer) {
  boost::asio::post(loop, [answer = std::forward<Callback>(answer)]() {});
}

}  // namespace

client_t::client_t(boost::asio::io_context& loop, const qv::NimbusDConfig& config)
    : impl_(std::make_unique<impl_t>(loop, config)) {}

void client_t::connect(connected_t connected) {
  // The attempt holds no reference to the bridge (the pool, which its teardown joins, outlives
  // it); its end reaches the loop only while the bridge is there and its checks go on.
  impl_->pool.open_with([impl = impl_.get(), weak = weak_from_this(), connected = std::move(connected)]() mutable {
    std::exception_ptr failure;
    {
      // Why the library could not connect (its transport cannot be built: TLS material
      // missing, say) is only in its log, written on this thread during the call.
      const library_reason_t reason;
      try {
        check_rc(impl->library->connect(), "failed to connect velinor!", reason);
      } catch (...) {
        failure = std::current_exception();
      }
    }
    boost::asio::post(impl->loop, [weak = std::move(weak), connected = std::move(connected), failure]() {
      const auto self = weak.lock();
      if (self && !self->impl_->checks_stopped.load(std::memory_order_acquire) && connected) connected(failure);
    });
  });
}

client_t::~client_t() {
  if (!impl_) return;
  // The pool cannot join itself: a last reference dropped on one of its threads hands the
  // teardown to a thread of its own.
  if (impl_->pool.running_in_this_thread()) {
    std::thread([impl = std::move(impl_)]() mutable { impl.reset(); }).detach();
  }
}

void client_t::stop_checks() {
  impl_->checks_stopped.store(true, std::memory_order_release);
  // A running check or detection send waits for the service as long as the service's own
  // settings allow (a send, its whole HTTP limit), the connection attempt as long as the HTTP
  // limit: the library's stop ends those waits at once, so the join waits for no peer.
  impl_->stop_pool();
  impl_->report_dropped_run();
}

void client_t::drop_checks(const asker_t& asker) {
  impl_->pool.drop(asker);
}

std::uint64_t client_t::dropped_sends() const noexcept {
  return impl_->dropped_sends;
}

std::size_t client_t::queued_jobs() const {
  return impl_->pool.queued();
}

void client_t::update(const qv::NimbusDConfig& config) {
  impl_->apply_credentials(config);
  const auto& credentials = impl_->credentials;
  check_rc(impl_->settings->set_credentials(credentials.client_id.c_str(), credentials.system_info.c_str(),
                                            credentials.platform, false));
  check_rc(impl_->library->set_log_level(library_level(config)));
}

bool client_t::answer_from_cache(const cl::Url& url, url_answer_t& answer) {
  if (impl_->checks_stopped.load(std::memory_order_acquire)) return false;
  try {
    cloud::velkit::check_url_result_iface* out = nullptr;
    const int code = impl_->library->check_url_cached(url.url().c_str(), &out);
    const std::unique_ptr<cloud::velkit::check_url_result_iface, url_result_releaser_t> owned(out);
    if (code != cloud::velkit::rc::success || !owned) return false;
    deliver(*impl_->answers, url_answer_of(url, *owned), std::move(answer), shared_from_this());
    return true;
  } catch (const std::exception&) {
    return false;  // the full check answers, with its own error handling
  }
}

bool client_t::answer_from_cache(const cl::File& file, file_answer_t& answer) {
  if (impl_->checks_stopped.load(std::memory_order_acquire)) return false;
  try {
    cloud::velkit::check_detect_result_iface* out = nullptr;
    const int code = impl_->library->check_detect_cached(file.sha1().c_str(), &out);
    const std::unique_ptr<cloud::velkit::check_detect_result_iface, detect_result_releaser_t> owned(out);
    if (code != cloud::velkit::rc::success || !owned) return false;
    auto result = file_answer_of(file, *owned);
    CF_LOG(cf_log_debug) << "check_detection: complete";
    deliver(*impl_->answers, std::move(result), std::move(answer), shared_from_this());
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void client_t::check_url(const cl::Url& url, url_answer_t answer, asker_t asker) {
  // A text with a NUL byte and an address that is no number are refused before anything else.
  refuse_nul_bytes(url);
  auto addresses = addresses_of(url);
  // A verdict the library's cache holds is answered without the pool's hand-off.
  if (answer_from_cache(url, answer)) return;
  auto task = std::make_unique<url_task_t>(impl_->loop.get_executor());
  task->addresses = std::move(addresses);
  task->url = url;
  task->bridge = weak_from_this();
  task->answer = std::move(answer);
  impl_->pool.post(asker, [task = std::move(task)]() mutable {
    auto self = task->bridge.lock();
    if (!self) return drop(task->loop, std::move(task->answer));
    auto* library = self->impl_->library;
    cl::UrlResult result;
    try {
      cloud::velkit::check_url_result_iface* out = nullptr;
      const auto& addresses = task->addresses;
      const int code = addresses.count > 0 ? library->check_url(task->url.url().c_str(), &addresses.entries[0], &out)
                                           : library->check_url(task->url.url().c_str(), &out, false);
      const std::unique_ptr<cloud::velkit::check_url_result_iface, url_result_releaser_t> owned(out);
      if (code != cloud::velkit::rc::success || !owned) {
        result.set_result(rc_to_error_code(code));
        CF_LOG(cf_log_debug) << "check_url error: " << task->url << ": " << velkit_category().message(code);
      } else {
        result = url_answer_of(task->url, *owned);
      }
    } catch (const std::exception& e) {
      result.Clear();
      result.set_result(qv::EC_UNEXPECTED_ERROR);
      CF_LOG(cf_log_debug) << "check_url error: " << task->url << ": " << cf_exception_text(e);
    }
    auto& answers = *self->impl_->answers;
    deliver(answers, std::move(result), std::move(task->answer), std::move(self));
  });
}

void client_t::check_file(const cl::File& file, file_answer_t answer, asker_t asker) {
  refuse_nul_bytes(file);
  if (answer_from_cache(file, answer)) return;
  auto task = std::make_unique<file_task_t>(impl_->loop.get_executor());
  task->file = file;
  task->bridge = weak_from_this();
  task->answer = std::move(answer);
  impl_->pool.post(asker, [task = std::move(task)]() mutable {
    auto self = task->bridge.lock();
    if (!self) return drop(task->loop, std::move(task->answer));
    auto* library = self->impl_->library;
    cl::FileResult result;
    try {
      cloud::velkit::check_detect_result_iface* out = nullptr;
      const int code = library->check_detect(task->file.sha1().c_str(), &out);
      const std::unique_ptr<cloud::velkit::check_detect_result_iface, detect_result_releaser_t> owned(out);
      if (code != cloud::velkit::rc::success || !owned) {
        result.set_result(rc_to_error_code(code));
        CF_LOG(cf_log_debug) << "check_detection error: " << quoted(shown_text(task->file.path())) << ": "
                             << velkit_category().message(code);
      } else {
        result = file_answer_of(task->file, *owned);
      }
    } catch (const std::exception& e) {
      result.Clear();
      result.set_result(qv::EC_UNEXPECTED_ERROR);
      CF_LOG(cf_log_debug) << "check_detection error: " << quoted(shown_text(task->file.path())) << ": "
                           << cf_exception_text(e);
    }
    CF_LOG(cf_log_debug) << "check_detection: complete";
    auto& answers = *self->impl_->answers;
    deliver(answers, std::move(result), std::move(task->answer), std::move(self));
  });
}

void client_t::on_detect(const cl::Detect& detect) {
  refuse_nul_bytes(detect);
  // Encoded here, with the base stamp in force now; sent on the pool, as the service may be
  // slow to take it and the event loop never waits on the network.
  auto task = std::make_unique<detect_task_t>(impl_->loop.get_executor());
  task->bridge = weak_from_this();
  task->path = shown_text(detect.path());
  task->name = shown_text(detect.virus().name());
  try {
    task->payload = encode_threat_detect(detect, impl_->base_stamp.value_or(0));
  } catch (const std::exception&) {
    // Counts as a serialisation failure: logged like any library failure.
  }
  // What the send keeps while it waits: the notification as it goes to the service (the
  // payload holds the path, the name and the hashes), and the short texts of its log lines.
  const std::size_t bytes =
      sizeof(detect_task_t) + task->path.size() + task->name.size() + (task->payload ? task->payload->size() : 0);
  const std::string shown_path = task->path;
  const auto queued = impl_->pool.post_send(bytes, [task = std::move(task)]() mutable {
    auto self = task->bridge.lock();
    if (!self) return;
    int code = cloud::velkit::rc::flatbuffer_serialization_error;
    if (task->payload) {
      try {
        const std::string name = threat_detect_payload_name;
        code = self->impl_->library->send_fb_payload(name.c_str(), task->payload->data(), task->payload->size());
      } catch (const std::exception&) {
        code = cloud::velkit::rc::flatbuffer_serialization_error;
      }
    }
    if (code == cloud::velkit::rc::success) {
      CF_LOG(cf_log_debug) << "on_detect: Notified " << task->path << ": " << task->name;
    } else {
      CF_LOG(cf_log_debug) << "on_detect: " << task->path << ": " << velkit_category().message(code);
    }
    // The reference that kept the bridge during the send is let go on the event loop.
    boost::asio::post(task->loop, [self = std::move(self)]() {});
  });
  impl_->note_send(queued, shown_path);
}

void client_t::use_appinfo(const qv::SEAppInfo& info) {
  if (!info.has_base_stamp()) return;
  if (impl_->base_stamp && *impl_->base_stamp == info.base_stamp()) return;
  impl_->base_stamp = info.base_stamp();
  CF_LOG(cf_log_debug) << "use_appinfo: timestamp changed to " << info.base_stamp();
}

std::uint64_t client_t::base_stamp() const noexcept {
  return impl_->base_stamp.value_or(0);
}

}  // namespace clsdk
