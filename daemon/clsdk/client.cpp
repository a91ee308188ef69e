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
  job_t* next_ = nullptr;  // in the list that owns the job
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

// The check threads. A job waits in the lane of the asker it was posted for (a client
// connection), or in the lane of jobs without an asker; the lanes that hold jobs take turns,
// one job per turn, so that one asker's backlog holds another asker's job back by about one
// job per lane at most, never by the whole backlog. When the turn of an asker that has left
// comes, its lane's jobs are dropped unrun, all at once: they never reach the library, and
// are handed to `dispose` (outside the lock) to be destroyed where their owner wants. A thread
// takes one job at a time, so that a slow check never holds the ones queued behind it while
// another thread is free. A thread that finds no job spins for a short while (one thread at
// most) before it sleeps, and a new job wakes a sleeping thread only when no thread is
// spinning: a steady stream of checks is served without a wake-up per check, and an idle
// pool sleeps.
//
// mutex_ guards the lanes, the turns, the job count, stopped_ and the spinning and sleeping
// counts; jobs run and are dropped outside it.
class check_pool_t {
 public:
  using asker_t = client_t::asker_t;
  using dispose_t = std::function<void(job_list_t&&)>;

  check_pool_t(unsigned threads, dispose_t dispose) : dispose_(std::move(dispose)) {
    threads_.reserve(threads);
    try {
      for (unsigned i = 0; i < threads; ++i)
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
    queued_.store(++jobs_, std::memory_order_release);
    const bool wake = spinning_ == 0 && sleeping_ > 0;
    lock.unlock();
    if (wake) wakeup_.notify_one();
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

  // Waits for the threads to end and drops the jobs that never ran, on the caller's thread.
  // Never called on a pool thread.
  void join() {
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
    std::unordered_map<const void*, lane_t> dropped;
    {
      std::lock_guard lock(mutex_);
      dropped.swap(lanes_);
      turns_.clear();
      jobs_ = 0;
      queued_.store(0, std::memory_order_release);
    }
  }

  bool running_in_this_thread() const noexcept { return current_ == this; }

 private:
  // How long a thread without a job keeps looking before it sleeps.
  static constexpr std::chrono::microseconds spin_time{20};

  struct lane_t {
    asker_t asker;  // none: the lane of jobs without an asker
    job_list_t jobs;
  };

  void work() {
    current_ = this;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (stopped_) return;
      if (!turns_.empty()) {
        lane_t* lane = turns_.front();
        turns_.pop_front();
        const void* key = lane->asker.get();
        if (lane->asker && lane->asker->load(std::memory_order_acquire)) {
          job_list_t dropped = std::move(lane->jobs);
          lanes_.erase(key);
          queued_.store(jobs_ -= dropped.size(), std::memory_order_release);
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
        queued_.store(--jobs_, std::memory_order_release);
        // More jobs and no thread about to look: one more thread takes them.
        const bool wake = jobs_ > 0 && spinning_ == 0 && sleeping_ > 0;
        lock.unlock();
        if (wake) wakeup_.notify_one();
        job->run();
        job.reset();
        lock.lock();
        continue;
      }
      if (spinning_ == 0) {
        ++spinning_;
        lock.unlock();
        spin();
        lock.lock();
        --spinning_;
        if (stopped_ || jobs_ > 0) continue;
      }
      ++sleeping_;
      wakeup_.wait(lock, [this] { return stopped_ || jobs_ > 0; });
      --sleeping_;
    }
  }

  // Hands dropped jobs to their owner's disposal; should that fail, they are destroyed here.
  void dispose(job_list_t&& jobs) noexcept {
    try {
      dispose_(std::move(jobs));
    } catch (...) {
      jobs.clear();
    }
  }

  // Returns when a job is queued, the pool stops or the spin time has passed.
  void spin() const {
    const auto until = std::chrono::steady_clock::now() + spin_time;
    do {
      for (int i = 0; i < 64; ++i) {
        if (queued_.load(std::memory_order_acquire) > 0 || stopping_.load(std::memory_order_acquire)) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    } while (std::chrono::steady_clock::now() < until);
  }

  const dispose_t dispose_;
  std::mutex mutex_;
  std::condition_variable wakeup_;
  // The lanes that hold jobs, by asker (null: no asker), and the order of their turns: every
  // lane is in turns_ exactly once; a lane whose last job is taken goes.
  std::unordered_map<const void*, lane_t> lanes_;
  std::deque<lane_t*> turns_;
  std::size_t jobs_ = 0;  // in all lanes
  bool stopped_ = false;
  unsigned spinning_ = 0;
  unsigned sleeping_ = 0;
  // Read while spinning, without the mutex.
  std::atomic<std::size_t> queued_{0};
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

struct client_t::impl_t {
  // Steps of construction: create, read the last error, take the settings object, install
  // the log handler, set the level and the credentials. On failure, what was made is
  // released and the exception leaves.
  impl_t(boost::asio::io_context& event_loop, const qv::NimbusDConfig& config)
      : loop(event_loop),
        answers(std::make_shared<answer_queue_t>(event_loop.get_executor())),
        pool(pool_size(boost::thread::physical_concurrency()), [loop = event_loop.get_executor()](job_list_t&& jobs) {
          // The answer callbacks of the dropped checks are destroyed on the event loop.
          boost::asio::post(loop, [jobs = std::move(jobs)]() {});
        }) {
    try {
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
    } catch (...) {
      pool.stop();
      pool.join();
      if (settings) settings->release();
      if (library) library->release();
      throw;
    }
  }

  // Teardown: queued checks are dropped and the library is stopped, which ends the waits of
  // the running ones at once; once they have finished the library is released, and the log
  // handler goes last.
  ~impl_t() {
    pool.stop();
    library->stop();
    pool.join();
    library->reset_log_handler();
    settings->release();
    library->release();
  }

  impl_t(const impl_t&) = delete;
  impl_t& operator=(const impl_t&) = delete;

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
  std::string path;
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
  CF_LOG(cf_log_debug) << "check_detection: " << quoted(file.path()) << file_result_text(verdict, name_copy);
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
    : impl_(std::make_unique<impl_t>(loop, config)) {
  // A failure here destroys impl_, which tears the library down. Why the library could not
  // connect (its transport cannot be built: TLS material missing, say) is only in its log.
  const library_reason_t reason;
  check_rc(impl_->library->connect(), "failed to connect velinor!", reason);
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
  impl_->pool.stop();
  // A running check or detection send waits for the service as long as the service's own
  // settings allow (a send, its whole HTTP limit): the library's stop ends those waits at
  // once, so the join below waits for no peer.
  impl_->library->stop();
  impl_->pool.join();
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
  // An address that is no number is refused before anything else.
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
        CF_LOG(cf_log_debug) << "check_detection error: " << quoted(task->file.path()) << ": "
                             << velkit_category().message(code);
      } else {
        result = file_answer_of(task->file, *owned);
      }
    } catch (const std::exception& e) {
      result.Clear();
      result.set_result(qv::EC_UNEXPECTED_ERROR);
      CF_LOG(cf_log_debug) << "check_detection error: " << quoted(task->file.path()) << ": " << cf_exception_text(e);
    }
    CF_LOG(cf_log_debug) << "check_detection: complete";
    auto& answers = *self->impl_->answers;
    deliver(answers, std::move(result), std::move(task->answer), std::move(self));
  });
}

void client_t::on_detect(const cl::Detect& detect) {
  // Encoded here, with the base stamp in force now; sent on the pool, as the service may be
  // slow to take it and the event loop never waits on the network.
  auto task = std::make_unique<detect_task_t>(impl_->loop.get_executor());
  task->bridge = weak_from_this();
  task->path = detect.path();
  task->name = detect.virus().name();
  try {
    task->payload = encode_threat_detect(detect, impl_->base_stamp.value_or(0));
  } catch (const std::exception&) {
    // Counts as a serialisation failure: logged like any library failure.
  }
  impl_->pool.post(nullptr, [task = std::move(task)]() mutable {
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
