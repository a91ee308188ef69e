#include "client_tie.h"

#include <poll.h>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <sstream>
#include <stdexcept>

#include "cf_enum.h"
#include "cf_error.h"
#include "cf_log.h"
#include "connections_delta.h"

namespace nd {

namespace {

// The serial number of the last connection; the first connection is Client 0x1.
std::atomic<std::uint32_t> last_connection_serial{0};

std::string connection_name() {
  std::ostringstream name;
  name << "Client 0x" << std::hex << last_connection_serial.fetch_add(1, std::memory_order_relaxed) + 1u;
  return name.str();
}

[[noreturn]] void refuse(qv::ErrorCode code, const char* context) {
  throw boost::system::system_error(cf_make_error_code(code), context);
}

// A frame this small holds neither more addresses than the bound (each takes two bytes at
// least) nor a URL that long: it is not scanned.
constexpr std::size_t smallest_scanned_frame = 2 * client_tie_t::max_url_addresses;

// Scans a frame's wire bytes, without building anything, for a URL check beyond its bounds
// (the addresses of every url field count together, as the parse merges them) and refuses
// it. Bytes that do not scan are left to the parse, which refuses them.
void check_url_bounds(const std::uint8_t* data, std::size_t size) {
  using wire = google::protobuf::internal::WireFormatLite;
  google::protobuf::io::CodedInputStream in(data, static_cast<int>(size));
  std::size_t addresses = 0;
  while (const std::uint32_t tag = in.ReadTag()) {
    if (wire::GetTagFieldNumber(tag) != cl::ClientMessage::kUrlFieldNumber ||
        wire::GetTagWireType(tag) != wire::WIRETYPE_LENGTH_DELIMITED) {
      if (!wire::SkipField(&in, tag)) return;
      continue;
    }
    std::uint32_t length = 0;
    if (!in.ReadVarint32(&length) || length > size) return;
    const auto limit = in.PushLimit(static_cast<int>(length));
    while (const std::uint32_t inner = in.ReadTag()) {
      const int field = wire::GetTagFieldNumber(inner);
      if (wire::GetTagWireType(inner) != wire::WIRETYPE_LENGTH_DELIMITED ||
          (field != cl::Url::kUrlFieldNumber && field != cl::Url::kAddressFieldNumber)) {
        if (!wire::SkipField(&in, inner)) return;
        continue;
      }
      std::uint32_t bytes = 0;
      if (!in.ReadVarint32(&bytes) || bytes > size) return;
      if (field == cl::Url::kUrlFieldNumber && bytes > client_tie_t::max_url_size) {
        refuse(qv::EC_INVALID_ARGUMENT, "CHECK_URL_REQUEST: URL longer than 65536 bytes");
      }
      if (field == cl::Url::kAddressFieldNumber && ++addresses > client_tie_t::max_url_addresses) {
        refuse(qv::EC_INVALID_ARGUMENT, "CHECK_URL_REQUEST: more than 256 addresses");
      }
      if (!in.Skip(static_cast<int>(bytes))) return;
    }
    in.PopLimit(limit);
  }
}

// The frame's bytes: the link hands a frame over as one block; several are joined.
std::pair<const std::uint8_t*, std::size_t> frame_bytes(google::protobuf::io::ZeroCopyInputStream* body,
                                                        std::string& joined) {
  const void* block = nullptr;
  int size = 0;
  if (!body->Next(&block, &size)) return {nullptr, 0};
  const void* more = nullptr;
  int more_size = 0;
  if (!body->Next(&more, &more_size)) {
    return {static_cast<const std::uint8_t*>(block), static_cast<std::size_t>(size)};
  }
  joined.assign(static_cast<const char*>(block), static_cast<std::size_t>(size));
  do {
    joined.append(static_cast<const char*>(more), static_cast<std::size_t>(more_size));
  } while (body->Next(&more, &more_size));
  return {reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size()};
}

}  // namespace

std::shared_ptr<client_tie_t> client_tie_t::create(std::shared_ptr<cf_local_socket_t> socket,
                                                   std::shared_ptr<bridge_iface> bridge,
                                                   std::size_t max_pending_answers) {
  auto tie = std::make_shared<client_tie_t>(passkey{}, std::move(bridge), max_pending_answers);
  tie->set_socket(std::move(socket));
  tie->async_read_header();
  return tie;
}

client_tie_t::client_tie_t(passkey, std::shared_ptr<bridge_iface> bridge, std::size_t max_pending_answers)
    : bridge_(std::move(bridge)), name_(connection_name()), max_pending_answers_(max_pending_answers) {
  CF_LOG(cf_log_debug) << name_ << ": Created";
  connections_delta(+1);
}

client_tie_t::~client_tie_t() {
  leave();
  CF_LOG(cf_log_debug) << name_ << ": Destroyed";
  connections_delta(-1);
}

std::shared_ptr<cf_local_ipc_link_t> client_tie_t::shared_self() {
  return shared_from_this();
}

void client_tie_t::message_received(google::protobuf::io::ZeroCopyInputStream* body) {
  std::string joined;
  const auto [data, size] = frame_bytes(body, joined);
  try {
    if (size > smallest_scanned_frame) check_url_bounds(data, size);
    request_.Clear();
    if (!request_.ParseFromArray(data, static_cast<int>(size))) {
      throw boost::system::system_error(cf_make_error_code(qv::EC_BAD_MESSAGE_FORMAT));
    }
    dispatch();
  } catch (const std::exception& e) {
    CF_LOG(cf_log_warning) << name_ << ": " << cf_exception_text(e);
    close();
  }
  // A large request's storage is not kept for the next frames.
  if (size > read_step) request_ = cl::ClientMessage();
}

void client_tie_t::dispatch() {
  std::weak_ptr<client_tie_t> weak = shared_from_this();
  const std::uint32_t serial = request_.serial();
  switch (request_.tag()) {
    case cl::ClientMessage::CHECK_URL_REQUEST:
      if (!request_.has_url() || !request_.has_serial()) refuse(qv::EC_INVALID_ARGUMENT, "CHECK_URL_REQUEST");
      bridge_->check_url(
          request_.url(),
          [weak, serial](const cl::UrlResult& result) {
            auto self = weak.lock();
            if (!self || !self->is_open()) return;
            cl::ServerMessage answer;
            answer.set_tag(cl::ServerMessage::CHECK_URL_RESPONSE);
            answer.set_serial(serial);
            *answer.mutable_url_result() = result;
            self->send_answer(answer);
          },
          left_);
      owe_answer();
      break;
    case cl::ClientMessage::CHECK_FILE_REQUEST:
      if (!request_.has_file() || !request_.has_serial()) refuse(qv::EC_INVALID_ARGUMENT, "CHECK_FILE_REQUEST");
      bridge_->check_file(
          request_.file(),
          [weak, serial](const cl::FileResult& result) {
            auto self = weak.lock();
            if (!self || !self->is_open()) return;
            cl::ServerMessage answer;
            answer.set_tag(cl::ServerMessage::CHECK_FILE_RESPONSE);
            answer.set_serial(serial);
            *answer.mutable_file_result() = result;
            self->send_answer(answer);
          },
          left_);
      owe_answer();
      break;
    case cl::ClientMessage::DETECT_NOTIFICATION:
      if (!request_.has_detect()) refuse(qv::EC_INVALID_ARGUMENT, "DETECT_NOTIFICATION");
      bridge_->on_detect(request_.detect());
      break;
    default:
      throw boost::system::system_error(cf_make_error_code(qv::EC_INVALID_OPERATION), cf_enum_text(request_.tag()));
  }
}

// Back-pressure: at the bound of checks in flight the connection reads no further frame
// until answers have left (on_send_end).
void client_tie_t::owe_answer() {
  if (++pending_answers_ < max_pending_answers_ || reading_paused()) return;
  pause_reading();
  hold();
  watch_hang_up();
}

// While reading is paused or ended nothing reads the end of the stream: a client that hangs
// up then is met by a wait for the socket's error state (a hang-up raises it), and is closed.
// A client that only shut down its writing side raises no such state and is still answered.
void client_tie_t::watch_hang_up() {
  if (watching_ || !is_open()) return;
  if (peer_hung_up()) {
    // Said already when the end of the stream was read.
    if (!end_of_stream_) CF_LOG(cf_log_debug) << name_ << ": Disconnected";
    close();
    return;
  }
  watching_ = true;
  socket()->async_wait(cf_local_socket_t::wait_error, [self = shared_from_this(),
                                                       round = ++watch_round_](const boost::system::error_code& error) {
    // A wait that ended when reading resumed (end_watch) is over already.
    if (round != self->watch_round_) return;
    self->watching_ = false;
    if (error != boost::asio::error::operation_aborted && (self->reading_paused() || self->end_of_stream_)) {
      self->watch_hang_up();
    }
  });
}

// Once reading goes on, the read meets a hang-up itself, and the wait goes: while it is
// pending, the socket is read only after the event loop's poll has seen it readable (never at
// once, as reads are tried otherwise), which costs a connection that paused once two more
// system calls per frame for the rest of its life. Nothing else is pending on the socket here:
// reading stopped at the pause, and the write that just ended is over.
void client_tie_t::end_watch() {
  if (!watching_) return;
  watching_ = false;
  ++watch_round_;
  boost::system::error_code ignored;
  socket()->cancel(ignored);
}

void client_tie_t::send_answer(const cl::ServerMessage& answer) {
  // Counted first: the send may start a write at once, which takes the queued answers along.
  ++queued_answers_;
  try {
    async_send_message(answer);
  } catch (...) {
    --queued_answers_;
    throw;
  }
  // A client that does not read its answers would make them pile up without end.
  const std::size_t unwritten = queued_answers_ + writing_answers_;
  if (unwritten >= max_pending_answers_ && is_open()) {
    CF_LOG(cf_log_warning) << name_ << ": Too many pending answers (" << unwritten
                           << "), the client does not read them";
    close();
  }
}

void client_tie_t::on_send_begin() {
  writing_answers_ = queued_answers_;
  queued_answers_ = 0;
}

void client_tie_t::on_send_end() {
  pending_answers_ -= writing_answers_;
  writing_answers_ = 0;
  if (end_of_stream_) {
    if (pending_answers_ == 0) close();
    return;
  }
  if (reading_paused() && pending_answers_ < max_pending_answers_) {
    end_watch();
    resume_reading();
    let_go();
  }
}

void client_tie_t::on_error(const boost::system::error_code& error) {
  if (error == boost::asio::error::eof) {
    CF_LOG(cf_log_debug) << name_ << ": Disconnected";
    // A client that shut down only its writing side still gets the answers of its checks;
    // one that has gone altogether (hung up), now or while it waits for them, gets none.
    if (pending_answers_ > 0 && !peer_hung_up()) {
      end_of_stream_ = true;
      hold();
      watch_hang_up();
      return;
    }
  } else {
    CF_LOG(cf_log_warning) << name_ << ": " << error.message();
  }
  close();
}

// Only a hang-up or an error counts: a client that shut down its writing side and has not yet
// read its answers leaves the socket without room to write (on a Unix stream socket as soon
// as about a quarter of its send buffer is taken), which is no sign that it has gone.
bool client_tie_t::peer_hung_up() {
  pollfd entry{socket()->native_handle(), 0, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLERR)) != 0;
}

// The checks still queued would never be answered: they go now, whether or not the pool's
// threads are free to come to this connection's turn.
void client_tie_t::leave() {
  if (left_->exchange(true, std::memory_order_acq_rel)) return;
  bridge_->drop_checks(left_);
}

void client_tie_t::close() {
  leave();
  boost::system::error_code ignored;
  if (socket()) socket()->close(ignored);
  let_go();
}

void client_tie_t::hold() {
  if (held_ || !socket()) return;
  if (!hold_) hold_.emplace(socket()->get_executor());
  held_ = true;
  hold_->expires_at(boost::asio::steady_timer::time_point::max());
  hold_->async_wait([self = shared_from_this()](const boost::system::error_code&) {});
}

void client_tie_t::let_go() {
  if (!held_) return;
  held_ = false;
  hold_->cancel();
}

}  // namespace nd
