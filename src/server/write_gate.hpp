// A stream layer under the WebSocket stream that lets the connection's writer put whole,
// pre-encoded frames on the wire beside the WebSocket layer's own writes without the two ever
// interleaving inside a frame.
#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace tandem {

// Every write through the gate is written whole before the next one starts: a write that finds
// another under way waits its turn. The WebSocket layer writes a frame (or the chunk of one)
// per write_some, so its pongs and closes land between the writer's frames, never inside one.
// All use is on the connection's strand.
template <class Inner>
class WriteGate {
 public:
  using executor_type = typename Inner::executor_type;
  using next_layer_type = Inner;

  template <class... Args>
  explicit WriteGate(Args&&... args) : inner_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  Inner& next_layer() noexcept { return inner_; }
  const Inner& next_layer() const noexcept { return inner_; }

  // Bytes read from below before the WebSocket layer took over (what a client sent right behind
  // its upgrade request) are served first.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (!preread_.empty())
      return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
          PrereadServe<MutableBuffers>{this, buffers}, token, inner_);
    if (beforeRead_) beforeRead_();
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Bytes the next reads return before any read from the layer below.
  void setPreread(std::string bytes) { preread_ = std::move(bytes); }

  // Completes when all of `buffers` is written (or on the first error).
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        WholeWrite<ConstBuffers>{this, buffers, false}, token, inner_);
  }

  // The writer's whole frames: like async_write_some, but when their turn comes after the
  // WebSocket layer has begun or answered a close, nothing is written and the result is
  // operation_aborted (no data frame may follow a close frame).
  template <class ConstBuffers, class Token>
  auto asyncWriteFrames(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        WholeWrite<ConstBuffers>{this, buffers, true}, token, inner_);
  }

  // Tells asyncWriteFrames whether the WebSocket layer is still open.
  void setOpenCheck(std::function<bool()> isOpen) { isOpen_ = std::move(isOpen); }
  // Called before each read from the layer below, which may wait for the peer.
  void setBeforeRead(std::function<void()> hook) { beforeRead_ = std::move(hook); }

 private:
  // Completes from the executor, never inside the initiating call, as a real read does.
  template <class MutableBuffers>
  struct PrereadServe {
    WriteGate* gate;
    MutableBuffers buffers;
    bool posted = false;

    template <class Self>
    void operator()(Self& self) {
      if (!posted) {
        posted = true;
        boost::asio::post(gate->inner_.get_executor(), std::move(self));
        return;
      }
      std::string& bytes = gate->preread_;
      size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes));
      bytes.erase(0, n);
      if (bytes.empty()) std::string().swap(bytes);
      self.complete(boost::system::error_code{}, n);
    }
  };

  template <class ConstBuffers>
  struct WholeWrite {
    WriteGate* gate;
    ConstBuffers buffers;
    bool frames;
    bool aborted = false;

    template <class Self>
    void operator()(Self& self) {
      if (aborted) {
        self.complete(boost::asio::error::operation_aborted, 0);
        return;
      }
      if (gate->busy_) {
        // Parked until the write under way ends; the gate resumes it then.
        gate->waiting_.emplace_back(
            [s = std::make_shared<Self>(std::move(self))]() mutable { (*s)(); });
        return;
      }
      if (frames && gate->isOpen_ && !gate->isOpen_()) {
        aborted = true;
        WriteGate* g = gate;
        g->resumeNext();
        boost::asio::post(g->inner_.get_executor(), std::move(self));
        return;
      }
      gate->busy_ = true;
      boost::asio::async_write(gate->inner_, buffers, std::move(self));
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, size_t n) {
      WriteGate* g = gate;
      g->busy_ = false;
      g->resumeNext();
      self.complete(ec, n);
    }
  };

  void resumeNext() {
    if (busy_ || waiting_.empty()) return;
    auto next = std::move(waiting_.front());
    waiting_.pop_front();
    next();
  }

  Inner inner_;
  bool busy_ = false;
  std::deque<std::function<void()>> waiting_;
  std::function<bool()> isOpen_;
  std::function<void()> beforeRead_;
  std::string preread_;
};

// The close handshake's teardown goes to the layer below.
template <class Inner, class Handler>
void async_teardown(boost::beast::role_type role, WriteGate<Inner>& gate, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

template <class Inner>
void teardown(boost::beast::role_type role, WriteGate<Inner>& gate, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, gate.next_layer(), ec);
}

}  // namespace tandem
