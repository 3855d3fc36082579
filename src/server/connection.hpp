// One builder client's WebSocket connection: its stream, and its single writer fed by an ordered
// outbound queue that any thread may fill without blocking.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/error.hpp"
#include "server/frames.hpp"
#include "server/req.hpp"
#include "server/write_gate.hpp"

namespace tandem {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;

// How long one write may take; how far a sender's relays may run ahead of a recipient before the
// sender waits for it to catch up; and how much may wait for one connection at all.
inline constexpr std::chrono::seconds writeTimeout{5};
inline constexpr size_t relayRoomBytes = size_t{4} << 20;
inline constexpr size_t maxQueuedBytes = size_t{64} << 20;
// A connection whose writer has had work but neither started nor finished a write for this long
// is taken to have stopped reading: senders no longer wait for it (its write time-out or the
// queue bound ends it). As long as one write may take, so that a client that pauses for less
// than that is waited for and never dropped for it.
inline constexpr std::chrono::seconds writerStallGrace = writeTimeout;

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
 public:
  ClientConnection(boost::asio::any_io_executor strand, bool fullLog);
  virtual ~ClientConnection();
  ClientConnection(const ClientConnection&) = delete;
  ClientConnection& operator=(const ClientConnection&) = delete;

  // The connection's strand: its session, its writer and its timers run there.
  const boost::asio::any_io_executor& executor() const { return strand_; }

  // Queues one text message behind those already queued; never blocks, from any thread. A
  // closed connection drops it; one that would go over maxQueuedBytes fails (logged by the
  // failed-write rule) and closes.
  void enqueue(SharedMessage message);
  // Queues one message and waits until it is written; the error of its write, which also
  // closes the connection. Call on the strand.
  boost::asio::awaitable<Status> writeAndWait(SharedMessage message);
  // The payload bytes queued or being written, and whether the connection is closed; any thread.
  size_t queuedBytes() const { return queuedBytes_.load(std::memory_order_relaxed); }
  bool isClosed() const { return closed_.load(std::memory_order_acquire); }
  // Whether the writer started or finished a write, or got work while idle, within
  // writerStallGrace; any thread.
  bool writerMoving() const {
    auto last = std::chrono::steady_clock::duration(lastWriteMove_.load(std::memory_order_relaxed));
    return std::chrono::steady_clock::now().time_since_epoch() - last < writerStallGrace;
  }

  // The session's side, on the strand. One message, text or binary alike; the bytes stay valid
  // until the next read.
  virtual boost::asio::awaitable<Result<std::string_view>> readMessage() = 0;
  // Accepts the upgrade with the collaboration settings; the error of the WebSocket layer,
  // which has then answered the request itself.
  virtual boost::asio::awaitable<Status> acceptUpgrade(const UpgradeRequest& req) = 0;
  // Answers a request that is not accepted, before any upgrade.
  virtual boost::asio::awaitable<Status> writeResponse(
      boost::beast::http::response<boost::beast::http::string_body> res) = 0;
  // Stops the writer, closes with 1000 "end" (bounded by writeTimeout) and drops the socket.
  boost::asio::awaitable<void> closeEnd();
  // Drops the socket at once; pending reads and writes fail. Any thread.
  void abort();
  // Whether the writer closed the connection after a failed write (already logged by its own
  // rule, so the read failure that follows needs no line of its own). On the strand. A write
  // that ran out of time counts from the moment the watchdog drops the socket: the cancelled
  // read may resume before the writer has recorded its failure.
  bool closedAfterFailedWrite() const { return writeFailure_.has_value() || timedOut_; }

  // While a session holds the wake-ups of its thread, the writers its relays would start (on
  // any loop) are only noted; releasing starts them, one handler per loop. A reader with more
  // packets already in hand thus wakes each recipient's loop once for all of them, and each
  // writer finds several frames to send together. The session holds between packets that it
  // relays and releases before waiting on anything but a buffered read: the connection
  // releases by itself when its next read must wait for the socket. On the strand.
  void holdWakes();
  void releaseWakes();

  // The writer's side: several queued messages in order, and the deadline watch around them
  // (writeWithTimeout).
  virtual boost::asio::awaitable<boost::system::error_code> writeMessages(
      std::span<const SharedMessage> messages) = 0;
  void beginWrite(std::chrono::steady_clock::duration timeout);
  // Whether the write that just ended ran out of time.
  bool endWrite();

 protected:
  virtual boost::asio::awaitable<void> closeHandshake(
      const boost::beast::websocket::close_reason& reason) = 0;
  // The close handshake with `reason`, cut off after writeTimeout by dropping the socket.
  boost::asio::awaitable<void> closeBounded(const boost::beast::websocket::close_reason& reason);
  virtual void closeSocket() = 0;
  // Whether a close handshake is under way or done (the peer's or our own, 1009 included): a
  // write cut short by it is expected, not a failure to report.
  virtual bool closeUnderWay() const = 0;
  // Why the connection was failed by its writer, for the read error that follows.
  const std::optional<Error>& writeFailure() const { return writeFailure_; }

 private:
  struct Waiter;
  // One queued message. The queue is an intrusive multi-producer, single-consumer list: any
  // thread links entries in with one atomic exchange (no lock, so broadcasting under the State
  // lock never takes a second one); the writer alone unlinks them, on the strand.
  struct Entry {
    std::atomic<Entry*> next{nullptr};
    SharedMessage message;     // moved into the batch that writes it
    size_t bytes = 0;          // its payload, counted in queuedBytes_
    Waiter* waiter = nullptr;  // the session awaiting this write, if any
  };
  void push(Entry* entry);
  Entry* pop();                // writer only; null when empty or a push is half done
  // Takes what is queued now, up to a bound, into batch_ (writer only).
  void takeBatch(Entry* first);
  bool queueLooksEmpty();      // writer only
  void startWriterIfIdle();
  void spawnWriter();
  // Starts the writers held on this thread, one handler per loop.
  static void startHeldWriters();
  // Drains the queue, one write at a time; started when the queue stops being empty.
  boost::asio::awaitable<void> runWriter(std::shared_ptr<ClientConnection> self);
  void finishEntry(Entry* entry, const Status& result);
  void noteWriteMove() {
    lastWriteMove_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  void failWrites(const Error& err, const std::string& website, bool logIt);
  void armWatchdog();

  const boost::asio::any_io_executor strand_;
  const bool fullLog_;
  std::atomic<bool> closed_{false};
  // Set when we close the connection ourselves: writes cut short by that are not failures.
  std::atomic<bool> closing_{false};
  std::atomic<size_t> queuedBytes_{0};
  // When the writer last started or finished a write or got work while idle (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> lastWriteMove_{0};
  std::atomic<bool> writerScheduled_{false};
  Entry stub_;
  std::atomic<Entry*> head_{&stub_};  // producers link here
  // Strand only.
  Entry* tail_ = &stub_;
  std::vector<Entry*> batch_;
  std::vector<SharedMessage> batchMessages_;
  boost::asio::steady_timer watchdog_;
  bool watchdogArmed_ = false;
  bool holdingWakes_ = false;
  bool inWrite_ = false;
  bool timedOut_ = false;
  std::chrono::steady_clock::time_point deadline_;
  std::optional<Error> writeFailure_;
};

// The connection over one stream type: plain TCP, or TLS over TCP.
template <class NextLayer>
class WsConnection final : public ClientConnection {
 public:
  template <class... Args>
  WsConnection(boost::asio::any_io_executor strand, bool fullLog, Args&&... args)
      : ClientConnection(std::move(strand), fullLog), ws_(std::forward<Args>(args)...) {}

  NextLayer& nextLayer() { return ws_.next_layer().next_layer(); }
  // Bytes read past the upgrade request, which the first WebSocket reads must see.
  void setPreread(std::string bytes) { ws_.next_layer().setPreread(std::move(bytes)); }

  boost::asio::awaitable<Result<std::string_view>> readMessage() override;
  boost::asio::awaitable<Status> acceptUpgrade(const UpgradeRequest& req) override;
  boost::asio::awaitable<Status> writeResponse(
      boost::beast::http::response<boost::beast::http::string_body> res) override;
  boost::asio::awaitable<boost::system::error_code> writeMessages(
      std::span<const SharedMessage> messages) override;

 protected:
  boost::asio::awaitable<void> closeHandshake(
      const boost::beast::websocket::close_reason& reason) override;
  void closeSocket() override;
  bool closeUnderWay() const override { return !ws_.is_open(); }

 private:
  // Ready frames go through the gate as they are; the WebSocket layer writes its control frames,
  // the close, and messages compressed for a window this connection alone negotiated.
  boost::beast::websocket::stream<WriteGate<NextLayer>> ws_;
  boost::beast::flat_buffer readBuffer_;
  // How per-message deflate was negotiated: not at all, with the full window (the frames
  // compressed once for every such recipient fit), or with a smaller one (the WebSocket layer
  // compresses for this connection alone).
  enum class Deflate { none, shared, own };
  Deflate deflate_ = Deflate::none;
  // A message did not inflate: the WebSocket layer has failed the stream and writes no close.
  bool inflateFailed_ = false;
  std::vector<boost::asio::const_buffer> gather_;
};

using PlainConnection = WsConnection<boost::beast::tcp_stream>;
using TlsConnection = WsConnection<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

// A network error code as our error value: kinds for what the expected-failure rule looks for,
// `op` ("read", "write", "accept") in front of system errors. `closeReason` is the peer's close.
Error networkError(const boost::system::error_code& ec, std::string_view op,
                   const boost::beast::websocket::close_reason& closeReason = {});

extern template class WsConnection<boost::beast::tcp_stream>;
extern template class WsConnection<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

// Writes `messages` as text messages on `conn` within `timeout`; a late write is a time-out
// error and leaves the connection closed. Only the connection's writer calls it.
boost::asio::awaitable<Status> writeWithTimeout(ClientConnection& conn,
                                                std::span<const SharedMessage> messages,
                                                std::chrono::steady_clock::duration timeout);

}  // namespace tandem
