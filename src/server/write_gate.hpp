// A stream layer under the WebSocket stream that lets the connection's writer put whole,
// pre-encoded frames on the wire beside the WebSocket layer's own writes without the two ever
// interleaving inside a frame, and that hands the client's frames up as the session reads them.
#pragma once
#include <cstddef>
#include <cstdint>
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

// The client's frames as they come in: each text frame is handed on as a binary one, so the
// WebSocket layer reads every message alike and never refuses one whose bytes are no valid
// UTF-8 (the packet reader reads such bytes as U+FFFD). Only the opcode of a frame's first
// byte changes; lengths, masks and payloads pass as they are.
class TextFramesAsBinary {
 public:
  void pass(unsigned char* p, size_t n) {
    while (n > 0) {
      if (payloadLeft_ > 0) {
        size_t k = payloadLeft_ < n ? static_cast<size_t>(payloadLeft_) : n;
        payloadLeft_ -= k;
        p += k;
        n -= k;
        continue;
      }
      if (have_ == 0 && (*p & 0x0F) == 0x1) *p = static_cast<unsigned char>((*p & 0xF0) | 0x2);
      // A 64-bit length must leave its top bit clear. The WebSocket layer does not look and would
      // read on for ever; given as zero, the length is one the layer refuses as not canonical.
      if (have_ == 2 && (header_[1] & 0x7F) == 127) zeroLength_ = (*p & 0x80) != 0;
      if (have_ >= 2 && have_ < 10 && zeroLength_ && (header_[1] & 0x7F) == 127) *p = 0;
      header_[have_++] = *p++;
      --n;
      if (have_ < 2) continue;
      unsigned code = header_[1] & 0x7F;
      size_t need = 2 + (code == 126 ? 2 : code == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
      if (have_ < need) continue;
      uint64_t length = code;
      if (code == 126) length = uint64_t{header_[2]} << 8 | header_[3];
      if (code == 127) {
        length = 0;
        for (size_t i = 2; i < 10; ++i) length = length << 8 | header_[i];
      }
      payloadLeft_ = length;
      have_ = 0;
    }
  }

 private:
  uint64_t payloadLeft_ = 0;  // of the frame under way
  unsigned char header_[14] = {};
  size_t have_ = 0;  // header bytes seen of the next frame
  bool zeroLength_ = false;  // the frame's 64-bit length has its top bit set
};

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
  // its upgrade request) are served first. Every client frame is passed up with a text opcode
  // read as binary (see TextFramesAsBinary).
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        ReadSome<MutableBuffers>{this, buffers}, token, inner_);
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
  template <class MutableBuffers>
  struct ReadSome {
    WriteGate* gate;
    MutableBuffers buffers;
    bool posted = false;

    template <class Self>
    void operator()(Self& self) {
      std::string& bytes = gate->preread_;
      if (bytes.empty()) {
        if (gate->beforeRead_) gate->beforeRead_();
        gate->inner_.async_read_some(buffers, std::move(self));
        return;
      }
      // Completes from the executor, never inside the initiating call, as a real read does.
      if (!posted) {
        posted = true;
        boost::asio::post(gate->inner_.get_executor(), std::move(self));
        return;
      }
      size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes));
      bytes.erase(0, n);
      if (bytes.empty()) std::string().swap(bytes);
      (*this)(self, boost::system::error_code{}, n);
    }

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec, size_t n) {
      size_t left = n;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); left > 0 && it != boost::asio::buffer_sequence_end(buffers); ++it) {
        boost::asio::mutable_buffer b = *it;
        size_t k = b.size() < left ? b.size() : left;
        gate->frames_.pass(static_cast<unsigned char*>(b.data()), k);
        left -= k;
      }
      self.complete(ec, n);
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
  TextFramesAsBinary frames_;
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
