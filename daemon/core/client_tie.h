// One local client connection: reads cl::ClientMessage frames, hands URL checks, file checks
// and detection notifications to the cloud bridge, and writes each check's answer back as a
// cl::ServerMessage with the request's serial, in the order the checks finish. A request that
// cannot be served (does not parse, lacks a field, has a tag that is not served, is refused
// by the bridge) is logged as a Warning under the connection's name ("Client 0x<n>") and
// closes the connection; so does a client that lets more than the bound of answers pile up
// unread. Event-loop thread only; the object lives while an operation on its socket is
// pending, and answers arriving after it has gone are dropped. Emits connections_delta +1 on
// creation and -1 on destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bridge_iface.h"
#include "cf_ipc_link.h"
#include "nimbusd_client_ipc.pb.h"

namespace nd {

class client_tie_t : public cf_local_ipc_link_t, public std::enable_shared_from_this<client_tie_t> {
  struct passkey {};

 public:
  // Checks a connection may have outstanding (asked, or answered but not yet written).
  static constexpr std::size_t default_max_pending_answers = 4096;

  // Takes the connected socket and starts reading.
  static std::shared_ptr<client_tie_t> create(std::shared_ptr<cf_local_socket_t> socket,
                                              std::shared_ptr<bridge_iface> bridge,
                                              std::size_t max_pending_answers = default_max_pending_answers);

  client_tie_t(passkey, std::shared_ptr<bridge_iface> bridge, std::size_t max_pending_answers);
  ~client_tie_t() override;

  const std::string& name() const { return name_; }
  // For tests: the storage the connection keeps between frames (read buffer, request).
  std::size_t retained_bytes() const { return read_capacity() + request_.SpaceUsedLong(); }

 protected:
  void message_received(google::protobuf::io::ZeroCopyInputStream* body) override;
  void on_error(const boost::system::error_code& error) override;
  std::shared_ptr<cf_local_ipc_link_t> shared_self() override;
  void on_send_begin() override;
  void on_send_end() override;

 private:
  void dispatch();
  void owe_answer();
  void send_answer(const cl::ServerMessage& answer);
  void close();

  std::shared_ptr<bridge_iface> bridge_;
  cl::ClientMessage request_;
  std::string name_;
  // The bound on a client's pending answers: checks asked and not yet written back, split
  // into answers queued for the next write and answers in the write in progress.
  std::size_t max_pending_answers_;
  std::size_t pending_answers_ = 0;
  std::size_t queued_answers_ = 0;
  std::size_t writing_answers_ = 0;
};

}  // namespace nd
