// The HTTP/2 side of the cloud double: a libnghttp2 server session fed from the TLS stream.
// nghttp2 owns the framing, flow control and stream states; this file moves bytes, turns
// finished request streams into calls of the service and carries out the reply's action.
#include <cstring>

#include "cloud-double/sessions.h"

namespace cloud_double {
namespace {

// A request whose body would grow past 64 MiB is refused with RST_STREAM and is never dispatched.
constexpr std::size_t max_request_body = 64 * 1024 * 1024;
// flush() gathers frames until the buffer reaches this size. The last frame may push it past the
// limit, but it still goes out in a single write.
constexpr std::size_t write_chunk = 64 * 1024;

// The entry only points into name and value, so both strings must outlive the nghttp2 call that
// takes the entry.
nghttp2_nv header(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

h2_session::h2_session(server_core& core, tls_stream&& stream, connection_facts facts)
    : core_(core), stream_(std::move(stream)), facts_(std::move(facts)) {}

h2_session::~h2_session() {
  if (session_ != nullptr) nghttp2_session_del(session_);
}

void h2_session::start() {
  // Hands the core a shared pointer to this session and its socket.
  core_.track({shared_from_this(), &beast::get_lowest_layer(stream_).socket()});
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  const int rv = nghttp2_session_server_new(&session_, callbacks, this);
  // nghttp2_session_server_new keeps its own copy of the callbacks, so the set is freed at once.
  // The session passes this as the user pointer to each static callback.
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    close();
    return;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, core_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 1 << 20},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Widens the connection window to 16 MiB beside the 1 MiB per-stream window, so large bodies are
  // not held back by the default 65535-byte connection window.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 16 << 20);
  do_read();
  // This first flush sends the queued SETTINGS frame.
  flush();
}

void h2_session::do_read() {
  // The lambda holds a shared pointer, so the session lives as long as a read is pending.
  stream_.async_read_some(net::buffer(read_buf_),
                          [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_read(ec, n); });
}

void h2_session::on_read(beast::error_code ec, std::size_t n) {
  if (closed_) return;
  if (draining_) {
    // The connection ended after its answers: what the client still sends goes unread.
    if (ec) {
      close();
    } else {
      do_read();
    }
    return;
  }
  if (ec) {
    close();
    return;
  }
  // mem_recv runs the callbacks below for the bytes read, which may dispatch requests and queue
  // answers; the flush that follows sends them.
  const auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(read_buf_.data()), n);
  if (rv < 0) {
    close();
    return;
  }
  flush();
  if (!closed_) do_read();
}

void h2_session::flush() {
  // writing_ allows one async_write at a time, because write_buf_ is the buffer that write reads
  // from. During draining nothing more is sent.
  if (writing_ || closed_ || draining_) return;
  write_buf_.clear();
  // Example: mem_send returns 40 KiB and then 30 KiB; the buffer holds 70 KiB, the loop stops, and
  // one write goes out.
  while (write_buf_.size() < write_chunk) {
    const uint8_t* data = nullptr;
    const auto n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) {
      close();
      return;
    }
    if (n == 0) break;
    write_buf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  if (write_buf_.empty()) {
    // After a GOAWAY and the last stream's end nghttp2 wants nothing more: the session ends.
    if (drop_) {
      end_after_answers();
    } else if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) {
      close();
    }
    return;
  }
  writing_ = true;
  net::async_write(stream_, net::buffer(write_buf_),
                   [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->on_write(ec, n); });
}

void h2_session::on_write(beast::error_code ec, std::size_t) {
  // Either ends the session or flushes the frames queued while the write was in flight.
  writing_ = false;
  if (ec) {
    close();
    return;
  }
  // drop_ is set once the dropped stream's last frame has been serialised, so after this write its
  // answer has been sent and only the sending side needs to end.
  if (drop_) {
    end_after_answers();
    return;
  }
  flush();
}

void h2_session::close() {
  // Can be called more than once. Timers are cancelled, so their handlers get an error and return
  // without touching the session.
  if (closed_) return;
  closed_ = true;
  for (auto& [id, st] : streams_) {
    if (st.timer) st.timer->cancel();
  }
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(stream_).close();
}

void h2_session::end_after_answers() {
  if (closed_ || draining_) return;
  // From here on, flush() sends nothing and on_read discards what it reads.
  draining_ = true;
  for (auto& [id, st] : streams_) {
    if (st.timer) st.timer->cancel();
  }
  // Only the sending side ends, after the answers written: closing the socket with requests
  // still unread would reset the connection, and a reset may take the answers with it.
  beast::error_code ignored;
  beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

int h2_session::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<h2_session*>(user);
  // Only a request's opening HEADERS frame creates stream state; operator[] inserts a default
  // entry.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto& st = self->streams_[frame->hd.stream_id];
  st.arrival = std::chrono::system_clock::now();
  self->core_.rec.note_streams_in_flight(self->streams_.size());
  return 0;
}

int h2_session::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                          const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<h2_session*>(user);
  auto it = self->streams_.find(frame->hd.stream_id);
  if (it == self->streams_.end()) return 0;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  // Only :method and :path get their own fields; every other header, including other
  // pseudo-headers, is kept in order of arrival.
  if (n == ":method") {
    it->second.req.method = std::move(v);
  } else if (n == ":path") {
    it->second.req.path = std::move(v);
  } else {
    it->second.req.headers.emplace_back(std::move(n), std::move(v));
  }
  return 0;
}

int h2_session::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                              void* user) {
  auto* self = static_cast<h2_session*>(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  auto& st = it->second;
  // Once a stream is refused, its remaining chunks are dropped.
  if (st.too_large) return 0;
  // Example: with 64 MiB minus 10 bytes already kept, a 16-byte chunk crosses the limit.
  if (st.req.body.size() + len > max_request_body) {
    st.too_large = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  st.req.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int h2_session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<h2_session*>(user);
  // END_STREAM on HEADERS (no body) or on the last DATA frame completes the request, so each
  // stream is dispatched once.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it != self->streams_.end() && !it->second.too_large) self->dispatch(frame->hd.stream_id);
  }
  return 0;
}

int h2_session::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* self = static_cast<h2_session*>(user);
  // Erased state is why the gate and timer handlers check contains() before they answer.
  self->streams_.erase(stream_id);
  // nghttp2 closes a stream once its answer's last frame is serialised for sending.
  if (stream_id == self->drop_after_) self->drop_ = true;
  return 0;
}

ssize_t h2_session::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* data_flags,
                              nghttp2_data_source* source, void*) {
  auto* st = static_cast<stream_state*>(source->ptr);
  const std::size_t n = std::min(length, st->response_body.size() - st->offset);
  std::memcpy(buf, st->response_body.data() + st->offset, n);
  st->offset += n;
  // The provider is used only for non-empty bodies, so EOF is flagged on the read that takes the
  // last byte.
  if (st->offset == st->response_body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void h2_session::dispatch(std::int32_t stream_id) {
  auto& st = streams_.at(stream_id);
  // Recorded before handling, so a request that is never answered still appears in the record.
  core_.rec.add_request({facts_, stream_id, st.req, st.arrival});
  reply r = core_.svc.handle(st.req);
  ++requests_;
  if (drop_after_ != 0) {
    // The connection ends once its close_after-th answer is written: a request that comes
    // after that one is never answered, and is lost with the connection. It still counts
    // toward a gate, whose other replies may be waiting for it.
    if (r.gate) r.gate->arrive();
    return;
  }
  if (r.act == action::respond) {
    // Compared only for replies that respond and only at the exact count. Example: with
    // close_after at 3, the third request's stream becomes drop_after_, and its written answer
    // ends the connection.
    if (requests_ == core_.close_after.load()) {
      drop_after_ = stream_id;
    } else if (requests_ == core_.goaway_after.load()) {
      r.act = action::goaway;
    }
  }
  // A stalled stream gets no answer; it stays open until the client or the connection ends it.
  if (r.act == action::stall) return;
  if (r.gate) {
    // Released on the thread of the arrival that opens the gate: back to this session's own.
    auto gate = std::move(r.gate);
    // Registered before arrive(), because this arrival may be the one that opens the gate. The
    // callback may run on another session's thread, hence the post back to this session's
    // executor.
    gate->on_open([self = shared_from_this(), stream_id, r = std::move(r)]() mutable {
      net::post(self->stream_.get_executor(), [self, stream_id, r = std::move(r)]() mutable {
        if (self->closed_ || !self->streams_.contains(stream_id)) return;
        self->answer(stream_id, std::move(r));
        self->flush();
      });
    });
    gate->arrive();
    return;
  }
  answer(stream_id, std::move(r));
}

void h2_session::answer(std::int32_t stream_id, reply r) {
  // With no delay, the caller's flush sends the result: on_read after mem_recv, or the gate
  // handler.
  if (r.delay.count() <= 0) {
    carry_out(stream_id, r);
    return;
  }
  auto& st = streams_.at(stream_id);
  // The timer is kept in the stream state so that close() and end_after_answers() can cancel it.
  st.timer = std::make_unique<net::steady_timer>(stream_.get_executor(), r.delay);
  st.timer->async_wait([self = shared_from_this(), stream_id, r = std::move(r)](beast::error_code ec) {
    if (ec || self->closed_ || !self->streams_.contains(stream_id)) return;
    self->carry_out(stream_id, r);
    self->flush();
  });
}

void h2_session::carry_out(std::int32_t stream_id, const reply& r) {
  switch (r.act) {
    case action::stall:
      return;
    case action::reset:
      // Resets only this stream; action::close ends the whole connection.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_INTERNAL_ERROR);
      return;
    case action::close:
      close();
      return;
    case action::respond:
    case action::goaway:
      submit(stream_id, r);
      return;
  }
}

void h2_session::submit(std::int32_t stream_id, const reply& r) {
  auto& st = streams_.at(stream_id);
  // Copied into the stream state because read_body serves it across several sends, tracked by
  // offset.
  st.response_body = r.body;
  st.offset = 0;
  const std::string status = std::to_string(r.status);
  const std::string length = std::to_string(r.body.size());
  static const std::string status_name = ":status", type_name = "content-type", length_name = "content-length";
  const nghttp2_nv headers[] = {header(status_name, status), header(type_name, r.content_type),
                                header(length_name, length)};
  nghttp2_data_provider provider{};
  provider.source.ptr = &st;
  provider.read_callback = read_body;
  // With an empty body, no provider is passed, so the headers alone end the stream.
  nghttp2_submit_response(session_, stream_id, headers, std::size(headers), r.body.empty() ? nullptr : &provider);
  if (r.act == action::goaway) {
    // Sent after the response, naming the last stream nghttp2 has processed, so that streams up to
    // it are the ones this connection still answers.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
  }
}

}  // namespace cloud_double
