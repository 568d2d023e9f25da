// TLS over a TCP socket for Beast, with OpenSSL reading and writing the socket's descriptor
// itself. Unlike asio's TLS stream it keeps no record buffers of its own (asio's holds 34 KiB per
// connection, zeroed when made), and with the context's SSL_MODE_RELEASE_BUFFERS an idle
// connection holds no record buffer at all: what matters for a server whose connections are
// mostly agents waiting for a technician.
//
// Every operation, and closing the socket, runs on the socket's executor (a strand when several
// threads serve the I/O context). Once the socket is closed no OpenSSL call touches the
// descriptor again, so a number reused by a newer connection is never read or written.
#pragma once

#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <memory>
#include <utility>

namespace qd::server {

class TLSSocket {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using next_layer_type = socket_type;
  using lowest_layer_type = socket_type;
  using error_code = boost::system::error_code;

  // Takes the connected socket; the handshake decides the role. The context must outlive the
  // stream. Fails (ec set, stream unusable) when OpenSSL cannot make the connection object.
  TLSSocket(socket_type sock, SSL_CTX* ctx, error_code& ec);
  TLSSocket(TLSSocket&&) = delete;
  TLSSocket& operator=(TLSSocket&&) = delete;

  executor_type get_executor() { return sock_.get_executor(); }
  socket_type& next_layer() { return sock_; }
  socket_type& lowest_layer() { return sock_; }
  SSL* native_handle() { return ssl_.get(); }

  enum class Op { kHandshake, kRead, kWrite };

  template <class Handler>
  auto async_handshake(boost::beast::role_type role, Handler&& handler) {
    setRole(role);
    return async_op(Op::kHandshake, nullptr, 0, std::forward<Handler>(handler));
  }
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    boost::asio::mutable_buffer b = first(buffers);
    return async_op(Op::kRead, b.data(), b.size(), std::forward<Handler>(handler));
  }
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return async_writeGathered(buffers, std::forward<Handler>(handler));
  }

  // Blocking forms (a benchmark client's), waiting on the descriptor with poll.
  void handshake(boost::beast::role_type role, error_code& ec);
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    boost::asio::mutable_buffer b = first(buffers);
    return blocking(Op::kRead, b.data(), b.size(), ec);
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    size_t len = 0;
    const void* p = gather(buffers, &len);
    return blocking(Op::kWrite, const_cast<void*>(p), len, ec);
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Sends close_notify when the handshake is done (without waiting for the peer's), then shuts
  // the socket down both ways and closes it.
  void shutdownAndClose(error_code& ec);

  // One attempt of an operation: bytes moved (or 1 for a finished handshake), or 0 with want
  // set to the readiness to wait for (POLLIN or POLLOUT), or 0 with ec set.
  size_t attempt(Op op, void* data, size_t size, short* want, error_code& ec);

 private:
  // An operation that tries at once (after one post, so that the handler never runs inside the
  // initiating call) and waits for the readiness OpenSSL asks for between attempts. A write of a
  // buffer sequence of more than one piece (Beast's frame header and payload) goes from a copy
  // the operation owns, so that it leaves as one record.
  struct OpState {
    TLSSocket* s;
    Op op;
    void* data;
    size_t size;
    std::unique_ptr<uint8_t[]> copy;
    bool started = false;
    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (!started) {
        started = true;
        boost::asio::post(s->sock_.get_executor(), std::move(self));
        return;
      }
      if (!ec) {
        short want = 0;
        size_t n = s->attempt(op, data, size, &want, ec);
        if (!ec && want != 0) {
          s->sock_.async_wait(want == POLLIN ? socket_type::wait_read : socket_type::wait_write,
                              std::move(self));
          return;
        }
        if (!ec) return self.complete(ec, op == Op::kHandshake ? 0 : n);
      }
      self.complete(ec, 0);
    }
  };

  template <class Handler>
  auto async_op(Op op, void* data, size_t size, Handler&& handler) {
    return boost::asio::async_compose<Handler, void(error_code, size_t)>(
        OpState{this, op, data, size, nullptr}, handler, sock_);
  }

  template <class ConstBuffers, class Handler>
  auto async_writeGathered(const ConstBuffers& buffers, Handler&& handler) {
    OpState st{this, Op::kWrite, nullptr, 0, nullptr};
    size_t total = 0, pieces = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (pieces++ == 0) {
        st.data = const_cast<void*>(b.data());
        st.size = b.size();
      }
      total += b.size();
    }
    if (pieces > 1) {
      // One TLS record carries at most 16 KiB; a longer write goes out in several calls.
      st.size = std::min<size_t>(total, kMaxRecord);
      st.copy.reset(new uint8_t[st.size]);
      boost::asio::buffer_copy(boost::asio::buffer(st.copy.get(), st.size), buffers);
      st.data = st.copy.get();
    }
    return boost::asio::async_compose<Handler, void(error_code, size_t)>(std::move(st), handler,
                                                                         sock_);
  }

  static constexpr size_t kMaxRecord = 16384;

  // A read fills the first piece that has room.
  template <class MutableBuffers>
  static boost::asio::mutable_buffer first(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() != 0) return b;
    }
    return {};
  }

  // The bytes of a blocking write: the first piece, or the gathered pieces (up to one record)
  // in a scratch of this thread's.
  template <class ConstBuffers>
  static const void* gather(const ConstBuffers& buffers, size_t* len) {
    size_t total = 0, pieces = 0;
    const void* data = nullptr;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      if (pieces++ == 0) {
        data = b.data();
        *len = b.size();
      }
      total += b.size();
    }
    if (pieces <= 1) {
      if (pieces == 0) *len = 0;
      return data;
    }
    thread_local uint8_t scratch[kMaxRecord];
    *len = boost::asio::buffer_copy(boost::asio::buffer(scratch), buffers);
    return scratch;
  }

  void setRole(boost::beast::role_type role);
  size_t blocking(Op op, void* data, size_t size, error_code& ec);

  socket_type sock_;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
};

// Beast ends a WebSocket connection through these (found by argument-dependent lookup).
void teardown(boost::beast::role_type role, TLSSocket& s, boost::system::error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type, TLSSocket& s, Handler&& handler) {
  boost::system::error_code ec;
  s.shutdownAndClose(ec);
  boost::asio::post(s.get_executor(),
                    boost::beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

}  // namespace qd::server
