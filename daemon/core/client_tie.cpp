#include "client_tie.h"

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
  CF_LOG(cf_log_debug) << name_ << ": Destroyed";
  connections_delta(-1);
}

std::shared_ptr<cf_local_ipc_link_t> client_tie_t::shared_self() {
  return shared_from_this();
}

void client_tie_t::message_received(google::protobuf::io::ZeroCopyInputStream* body) {
  try {
    request_.Clear();
    if (!request_.ParseFromZeroCopyStream(body)) {
      throw boost::system::system_error(cf_make_error_code(qv::EC_BAD_MESSAGE_FORMAT));
    }
    dispatch();
  } catch (const std::exception& e) {
    CF_LOG(cf_log_warning) << name_ << ": " << cf_exception_text(e);
    close();
  }
}

void client_tie_t::dispatch() {
  std::weak_ptr<client_tie_t> weak = shared_from_this();
  const std::uint32_t serial = request_.serial();
  switch (request_.tag()) {
    case cl::ClientMessage::CHECK_URL_REQUEST:
      if (!request_.has_url() || !request_.has_serial()) refuse(qv::EC_INVALID_ARGUMENT, "CHECK_URL_REQUEST");
      owe_answer();
      bridge_->check_url(request_.url(), [weak, serial](const cl::UrlResult& result) {
        auto self = weak.lock();
        if (!self || !self->is_open()) return;
        cl::ServerMessage answer;
        answer.set_tag(cl::ServerMessage::CHECK_URL_RESPONSE);
        answer.set_serial(serial);
        *answer.mutable_url_result() = result;
        self->send_answer(answer);
      });
      ++pending_answers_;
      break;
    case cl::ClientMessage::CHECK_FILE_REQUEST:
      if (!request_.has_file() || !request_.has_serial()) refuse(qv::EC_INVALID_ARGUMENT, "CHECK_FILE_REQUEST");
      owe_answer();
      bridge_->check_file(request_.file(), [weak, serial](const cl::FileResult& result) {
        auto self = weak.lock();
        if (!self || !self->is_open()) return;
        cl::ServerMessage answer;
        answer.set_tag(cl::ServerMessage::CHECK_FILE_RESPONSE);
        answer.set_serial(serial);
        *answer.mutable_file_result() = result;
        self->send_answer(answer);
      });
      ++pending_answers_;
      break;
    case cl::ClientMessage::DETECT_NOTIFICATION:
      if (!request_.has_detect()) refuse(qv::EC_INVALID_ARGUMENT, "DETECT_NOTIFICATION");
      bridge_->on_detect(request_.detect());
      break;
    default:
      throw boost::system::system_error(cf_make_error_code(qv::EC_INVALID_OPERATION), cf_enum_text(request_.tag()));
  }
}

// A client that sends checks without reading their answers would make the daemon queue
// answers without bound: past the bound its connection is closed.
void client_tie_t::owe_answer() {
  if (pending_answers_ >= max_pending_answers_) {
    throw std::runtime_error("Too many pending answers (" + std::to_string(pending_answers_) +
                             "), the client does not read them");
  }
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
}

void client_tie_t::on_send_begin() {
  writing_answers_ = queued_answers_;
  queued_answers_ = 0;
}

void client_tie_t::on_send_end() {
  pending_answers_ -= writing_answers_;
  writing_answers_ = 0;
}

void client_tie_t::on_error(const boost::system::error_code& error) {
  if (error == boost::asio::error::eof) {
    CF_LOG(cf_log_debug) << name_ << ": Disconnected";
  } else {
    CF_LOG(cf_log_warning) << name_ << ": " << error.message();
  }
  close();
}

void client_tie_t::close() {
  boost::system::error_code ignored;
  if (socket()) socket()->close(ignored);
}

}  // namespace nd
