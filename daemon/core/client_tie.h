// One local client connection: reads cl::ClientMessage frames, hands URL checks, file checks
// and detection notifications to the cloud bridge, and writes each check's answer back as a
// cl::ServerMessage with the request's serial, in the order the checks finish. A request that
// cannot be served (does not parse, lacks a field, has a tag that is not served, is refused
// by the bridge, such as a text with a NUL byte, a URL check beyond 256 addresses or a 64 KiB
// URL) is logged as a Warning under
// the connection's name ("Client 0x<n>") and closes the connection. Checks in flight are
// bounded by back-pressure: at the bound the connection reads no further frame until answers
// have left; only a client whose answers pile up unwritten up to the bound (it does not read
// them) is closed, with a Warning. At the end of the stream the connection reads no more,
// writes the answers of the checks already read, then closes. A client that hangs up while
// reading is paused or ended is closed at once. After a frame above 64 KiB the
// read buffer and the request give their storage back. Event-loop thread only; the object
// lives while an operation on its socket is pending, and while it waits for answers with
// reading paused or ended; answers arriving after it has gone are dropped. Its checks are
// asked under a flag of its own, which it sets when it closes: the bridge then drops those
// that have not started (no one would get their answers), and gives their storage back at
// once. Emits connections_delta +1 on
// creation and -1 on destruction.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bridge_iface.h"
#include "cf_ipc_link.h"
#include "nimbusd_client_ipc.pb.h"

namespace nd {

class client_tie_t : public cf_local_ipc_link_t, public std::enable_shared_from_this<client_tie_t> {
  struct passkey {};

 public:
  // Checks a connection has outstanding (asked, or answered but not yet written) before it
  // pauses reading; as many answers waiting to be written close it.
  static constexpr std::size_t default_max_pending_answers = 4096;
  // Bounds of one URL check, checked on the frame before anything is built.
  static constexpr std::size_t max_url_addresses = 256;
  static constexpr std::size_t max_url_size = 64 * 1024;

  // Takes the connected socket and starts reading.
  static std::shared_ptr<client_tie_t> create(std::shared_ptr<cf_local_socket_t> socket,
                                              std::shared_ptr<bridge_iface> bridge,
                                              std::size_t max_pending_answers = default_max_pending_answers);

  client_tie_t(passkey, std::shared_ptr<bridge_iface> bridge, std::size_t max_pending_answers);
  ~client_tie_t() override;

  const std::string& name() const { return name_; }
  // For tests: the storage the connection keeps between frames (read buffer, request).
  std::size_t retained_bytes() const { return read_capacity() + request_.SpaceUsedLong(); }
  // For tests: whether a wait for the client's hang-up is pending on the socket.
  bool watching_hang_up() const { return watching_; }

 protected:
  void message_received(google::protobuf::io::ZeroCopyInputStream* body) override;
  void on_error(const boost::system::error_code& error) override;
  std::shared_ptr<cf_local_ipc_link_t> shared_self() override;
  void on_send_begin() override;
  void on_send_end() override;

 private:
  void dispatch();
  void owe_answer();
  void watch_hang_up();
  // Ends the wait for a hang-up when reading resumes.
  void end_watch();
  void send_answer(const cl::ServerMessage& answer);
  void close();
  // Sets the flag and has the bridge drop the checks not started; once.
  void leave();
  bool peer_hung_up();
  // Keeps the connection alive while it waits for answers with no read pending.
  void hold();
  void let_go();

  std::shared_ptr<bridge_iface> bridge_;
  cl::ClientMessage request_;
  std::string name_;
  // The bound on a client's pending answers: checks asked and not yet written back, split
  // into answers queued for the next write and answers in the write in progress.
  std::size_t max_pending_answers_;
  std::size_t pending_answers_ = 0;
  std::size_t queued_answers_ = 0;
  std::size_t writing_answers_ = 0;
  bool end_of_stream_ = false;     // the client shut down its writing side
  bool watching_ = false;          // a wait for a hang-up is pending
  std::uint64_t watch_round_ = 0;  // of the last wait armed or ended; a wait of an earlier one is over
  // Set when the connection closes; the bridge reads it on its own threads.
  const std::shared_ptr<std::atomic<bool>> left_ = std::make_shared<std::atomic<bool>>(false);
  // A wait that never expires while held: the pending operation that keeps the connection.
  std::optional<boost::asio::steady_timer> hold_;
  bool held_ = false;
};

}  // namespace nd
