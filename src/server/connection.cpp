#include "server/connection.hpp"

#include <array>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/zlib/error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/duration.hpp"
#include "base/heap.hpp"
#include "base/log.hpp"
#include "server/network_failures.hpp"

namespace tandem {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

struct TlsReason {
  int reason;
  std::string_view text;
  ErrorKind kind;
};

// OpenSSL reasons in the words the failure rules and the handshake-noise filter look for.
constexpr std::array<TlsReason, 7> tlsReasons = {{
    {SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC, "tls: bad record MAC", ErrorKind::tls},
    {SSL_R_TLSV1_ALERT_PROTOCOL_VERSION, "tls: protocol version not supported", ErrorKind::tls},
    {SSL_R_UNSUPPORTED_PROTOCOL, "tls: client offered only unsupported versions: []", ErrorKind::tls},
    {SSL_R_WRONG_VERSION_NUMBER, "tls: first record does not look like a TLS handshake", ErrorKind::tls},
    {SSL_R_HTTP_REQUEST, "tls: client sent an HTTP request to an HTTPS server", ErrorKind::tls},
    {SSL_R_NO_SHARED_CIPHER, "tls: no cipher suite supported by both client and server", ErrorKind::tls},
    {SSL_R_UNEXPECTED_EOF_WHILE_READING, "unexpected EOF", ErrorKind::unexpectedEof},
}};

const boost::system::error_category& zlibCategory() {
  return make_error_code(beast::zlib::error::need_buffers).category();
}

}  // namespace

Error networkError(const error_code& ec, std::string_view op, const websocket::close_reason& peer) {
  if (ec == websocket::error::closed)
    return Error(fmt::format("websocket: received close frame: status = {} and reason = \"{}\"",
                             peer.code, std::string_view(peer.reason.data(), peer.reason.size())),
                 ErrorKind::closed)
        .withCode(peer.code);
  if (ec == asio::error::eof || ec == http::error::end_of_stream) return Error("EOF", ErrorKind::eof);
  if (ec == asio::ssl::error::stream_truncated || ec == http::error::partial_message)
    return Error("unexpected EOF", ErrorKind::unexpectedEof);
  // Beast has already closed with 1009; the text is what the read rule knows as the limit.
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow)
    return Error(fmt::format("{}: read limited at {} bytes", op, maxMessageBytes + 1));
  if (ec.category() == zlibCategory())
    return Error(fmt::format("{}: flate: corrupt input ({})", op, ec.message()));
  if (ec.category() == asio::error::get_ssl_category()) {
    int reason = ERR_GET_REASON(static_cast<unsigned long>(ec.value()));
    for (const auto& r : tlsReasons)
      if (r.reason == reason) return Error(std::string(r.text), r.kind);
    return Error(fmt::format("tls: {}", ec.message()), ErrorKind::tls);
  }
  if (ec.category() == boost::system::system_category())
    return Error::fromErrno(ec.value(), op);
  return Error(fmt::format("{}: {}", op, ec.message()));
}

namespace {
// The window of the messages that clients compress, where they let the server choose it.
constexpr int clientWindowBits = 10;
// What one gathered write may hold: enough to fill a socket buffer, little enough that one slow
// write still holds few messages.
constexpr size_t maxBatchMessages = 64;
constexpr size_t maxBatchBytes = size_t{1} << 20;

// The writers that sessions on this thread hold back from starting, and how many sessions hold.
struct HeldWakes {
  int holders = 0;
  std::vector<std::shared_ptr<ClientConnection>> writers;
};
thread_local HeldWakes heldWakes;
}  // namespace

void ClientConnection::startHeldWriters() {
  if (heldWakes.writers.empty()) return;
  std::vector<std::shared_ptr<ClientConnection>> all;
  all.swap(heldWakes.writers);
  // One handler per loop, in the order the writers were noted.
  while (!all.empty()) {
    auto& context = asio::query(all.front()->executor(), asio::execution::context);
    std::vector<std::shared_ptr<ClientConnection>> here, rest;
    for (auto& c : all)
      (&asio::query(c->executor(), asio::execution::context) == &context ? here : rest)
          .push_back(std::move(c));
    asio::any_io_executor loop = here.front()->executor();
    asio::post(loop, [group = std::move(here)] {
      for (const auto& c : group) c->spawnWriter();
    });
    all = std::move(rest);
  }
}

void ClientConnection::holdWakes() {
  if (holdingWakes_) return;
  holdingWakes_ = true;
  ++heldWakes.holders;
}

void ClientConnection::releaseWakes() {
  if (!holdingWakes_) return;
  holdingWakes_ = false;
  --heldWakes.holders;
  // Whoever releases first starts all that is held: no writer waits on a reader that stalls.
  startHeldWriters();
}

struct ClientConnection::Waiter {
  explicit Waiter(const asio::any_io_executor& ex)
      : signal(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer signal;
  std::optional<Status> result;
};

ClientConnection::ClientConnection(asio::any_io_executor strand, bool fullLog)
    : strand_(std::move(strand)), fullLog_(fullLog), watchdog_(strand_) {}

ClientConnection::~ClientConnection() {
  while (Entry* e = pop()) delete e;
}

void ClientConnection::enqueue(SharedMessage message) {
  if (!message || closed_.load(std::memory_order_acquire)) return;
  size_t n = message->payload().size();
  size_t before = queuedBytes_.fetch_add(n, std::memory_order_relaxed);
  // A writer that was idle has had no chance to move yet: its grace starts now.
  if (before == 0) noteWriteMove();
  if (before + n > maxQueuedBytes) {
    queuedBytes_.fetch_sub(n, std::memory_order_relaxed);
    // A client this far behind is as good as one whose write timed out.
    asio::post(strand_, [self = shared_from_this(), message = std::move(message)] {
      self->failWrites(Error(fmt::format("write queue over {} bytes: the client is not reading",
                                         maxQueuedBytes),
                             ErrorKind::timeout),
                       message->website(), true);
    });
    return;
  }
  auto* entry = new Entry;
  entry->message = std::move(message);
  entry->bytes = n;
  push(entry);
  startWriterIfIdle();
}

asio::awaitable<Status> ClientConnection::writeAndWait(SharedMessage message) {
  if (closed_.load(std::memory_order_acquire)) co_return failf("use of closed connection");
  size_t n = message->payload().size();
  queuedBytes_.fetch_add(n, std::memory_order_relaxed);
  Waiter waiter(strand_);
  auto* entry = new Entry;
  entry->message = std::move(message);
  entry->bytes = n;
  entry->waiter = &waiter;
  push(entry);
  startWriterIfIdle();
  while (!waiter.result) co_await waiter.signal.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return std::move(*waiter.result);
}

void ClientConnection::push(Entry* entry) {
  entry->next.store(nullptr, std::memory_order_relaxed);
  Entry* prev = head_.exchange(entry, std::memory_order_acq_rel);
  prev->next.store(entry, std::memory_order_release);
}

ClientConnection::Entry* ClientConnection::pop() {
  Entry* tail = tail_;
  Entry* next = tail->next.load(std::memory_order_acquire);
  if (tail == &stub_) {
    if (!next) return nullptr;
    tail_ = next;
    tail = next;
    next = next->next.load(std::memory_order_acquire);
  }
  if (next) {
    tail_ = next;
    return tail;
  }
  if (tail != head_.load(std::memory_order_acquire)) return nullptr;  // a push is half done
  push(&stub_);
  next = tail->next.load(std::memory_order_acquire);
  if (next) {
    tail_ = next;
    return tail;
  }
  return nullptr;
}

bool ClientConnection::queueLooksEmpty() {
  return tail_->next.load(std::memory_order_acquire) == nullptr &&
         head_.load(std::memory_order_acquire) == tail_;
}

void ClientConnection::startWriterIfIdle() {
  // Posted, never run inline: a broadcast only links entries in, and the writes happen on the
  // recipients' own strands, not on the broadcasting thread under the State lock.
  if (writerScheduled_.exchange(true, std::memory_order_acq_rel)) return;
  if (heldWakes.holders > 0) {
    heldWakes.writers.push_back(shared_from_this());
    return;
  }
  asio::post(strand_, [self = shared_from_this()] { self->spawnWriter(); });
}

void ClientConnection::spawnWriter() {
  asio::co_spawn(strand_, runWriter(shared_from_this()), asio::detached);
}

void ClientConnection::finishEntry(Entry* entry, const Status& result) {
  queuedBytes_.fetch_sub(entry->bytes, std::memory_order_relaxed);
  if (entry->waiter) {
    entry->waiter->result = result;
    entry->waiter->signal.cancel();
  }
  delete entry;
}

asio::awaitable<void> ClientConnection::runWriter(std::shared_ptr<ClientConnection> self) {
  for (;;) {
    Entry* entry = pop();
    if (!entry) {
      if (!queueLooksEmpty()) {
        // A producer is between its two atomic steps; it finishes in a moment.
        std::this_thread::yield();
        continue;
      }
      writerScheduled_.store(false, std::memory_order_release);
      // An entry linked after the check above started no writer of its own while we ran.
      if (queueLooksEmpty() || writerScheduled_.exchange(true, std::memory_order_acq_rel)) co_return;
      continue;
    }
    if (closed_.load(std::memory_order_acquire)) {
      finishEntry(entry, failf("use of closed connection"));
      continue;
    }
    takeBatch(entry);
    bool awaited = batch_.front()->waiter != nullptr;
    SharedMessage first = batchMessages_.front();
    noteWriteMove();
    Status written = co_await writeWithTimeout(*this, batchMessages_, writeTimeout);
    noteWriteMove();
    for (Entry* e : batch_) finishEntry(e, written);
    batch_.clear();
    batchMessages_.clear();
    // The session that awaited its own write logs it in its own words.
    if (!written) failWrites(written.error(), first->website(), !awaited);
  }
}

void ClientConnection::takeBatch(Entry* first) {
  batch_.clear();
  batchMessages_.clear();
  size_t bytes = 0;
  for (Entry* e = first; e; e = pop()) {
    bytes += e->message->frame().size();
    batch_.push_back(e);
    batchMessages_.push_back(std::move(e->message));
    if (batch_.size() >= maxBatchMessages || bytes >= maxBatchBytes) return;
  }
}

void ClientConnection::failWrites(const Error& err, const std::string& website, bool logIt) {
  if (writeFailure_) return;
  writeFailure_ = err;
  closed_.store(true, std::memory_order_release);
  // A write cut short by a close handshake (the peer's or ours) is no failure: what was queued
  // is dropped, as for a connection closed already, and only a full log shows it.
  bool expected = isExpectedFailure(err, FailureOp::write) || closing_.load(std::memory_order_acquire) || closeUnderWay();
  if (logIt && (fullLog_ || !expected))
    errorLogger().printf("failed writing response for website '{}': {} :: {}\n", website, err,
                         buildErrorTypeChain(&err));
  closeSocket();
  // What is still queued is dropped by the writer, which sees the connection closed.
  startWriterIfIdle();
}

void ClientConnection::beginWrite(std::chrono::steady_clock::duration timeout) {
  inWrite_ = true;
  timedOut_ = false;
  deadline_ = std::chrono::steady_clock::now() + timeout;
  if (!watchdogArmed_) armWatchdog();
}

bool ClientConnection::endWrite() {
  inWrite_ = false;
  return timedOut_;
}

// One timer per connection, re-armed only when it fires during a write: a busy connection costs
// one timer operation per time-out period, not one per message.
void ClientConnection::armWatchdog() {
  watchdogArmed_ = true;
  watchdog_.expires_at(deadline_);
  watchdog_.async_wait([self = shared_from_this()](const error_code& ec) {
    self->watchdogArmed_ = false;
    if (ec || !self->inWrite_) return;
    if (std::chrono::steady_clock::now() >= self->deadline_) {
      self->timedOut_ = true;
      self->closeSocket();
      return;
    }
    self->armWatchdog();
  });
}

asio::awaitable<void> ClientConnection::closeBounded(const websocket::close_reason& reason) {
  asio::steady_timer bound(strand_);
  bound.expires_after(writeTimeout);
  bound.async_wait([weak = weak_from_this()](const error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->closeSocket();
  });
  co_await closeHandshake(reason);
  bound.cancel();
}

asio::awaitable<void> ClientConnection::closeEnd() {
  closing_.store(true, std::memory_order_release);
  closed_.store(true, std::memory_order_release);
  co_await closeBounded(websocket::close_reason(websocket::close_code::normal, "end"));
  closeSocket();
}

void ClientConnection::abort() {
  asio::post(strand_, [self = shared_from_this()] {
    self->closing_.store(true, std::memory_order_release);
    self->closed_.store(true, std::memory_order_release);
    self->closeSocket();
  });
}

// ---- the stream-specific half ----

// The limit is ours rather than Beast's read_message_max: Beast answers an oversized message
// with 1009 but then may drop the socket while the rest of it is unread, which resets the
// connection before the peer reads the close. Our close reads the rest of the message first.
template <class NextLayer>
asio::awaitable<Result<std::string_view>> WsConnection<NextLayer>::readMessage() {
  // A buffer grown by one large message is not kept for the life of an idle connection.
  if (readBuffer_.capacity() > 65536) readBuffer_.shrink_to_fit();
  readBuffer_.clear();
  for (;;) {
    size_t room = maxMessageBytes + 1 - readBuffer_.size();
    auto [ec, n] =
        co_await ws_.async_read_some(readBuffer_, room, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec.category() == zlibCategory()) inflateFailed_ = true;
      if (writeFailure())
        co_return fail(Error::wrap("connection closed after a failed write", *writeFailure()));
      co_return fail(networkError(ec, "read", ws_.reason()));
    }
    if (readBuffer_.size() > maxMessageBytes) {
      co_await closeBounded(websocket::close_reason(websocket::close_code::too_big));
      co_return fail(networkError(websocket::error::message_too_big, "read"));
    }
    if (ws_.is_message_done()) break;
  }
  noteHeapActivity();
  auto data = readBuffer_.cdata();
  co_return std::string_view(static_cast<const char*>(data.data()), data.size());
}

template <class NextLayer>
asio::awaitable<Status> WsConnection<NextLayer>::acceptUpgrade(const UpgradeRequest& req) {
  websocket::permessage_deflate pmd;
  pmd.server_enable = true;
  pmd.server_no_context_takeover = true;
  pmd.client_no_context_takeover = true;
  pmd.msg_size_threshold = deflateThreshold;
  // The inflate window is allocated, zeroed, for a connection's first compressed message and
  // kept for its life: 32 KiB at the full window, 1 KiB at 10 bits. A client whose offer names
  // client_max_window_bits lets the server choose it; one that does not must get the full
  // window, or the extension would be declined. The offer is read as the WebSocket layer reads it.
  websocket::detail::pmd_offer offer;
  websocket::detail::pmd_read(offer, req);
  pmd.client_max_window_bits = offer.accept && offer.client_max_window_bits != 0 ? clientWindowBits : 15;
  // The deflater cannot write with a window of 8 bits, and the answer may name no larger window
  // than the offer: such an offer is declined and the connection runs uncompressed.
  if (offer.accept && offer.server_max_window_bits == 8) pmd.server_enable = false;
  ws_.set_option(pmd);
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                 websocket::stream_base::none(), false});
  // The decorator sees the answer after the extension is negotiated: whether it went through
  // decides which messages the writer may send pre-framed.
  ws_.set_option(websocket::stream_base::decorator([this](websocket::response_type& res) {
    res.erase(http::field::server);
    std::string_view ext = res[http::field::sec_websocket_extensions];
    if (res.result() != http::status::switching_protocols ||
        ext.find("permessage-deflate") == std::string_view::npos)
      deflate_ = Deflate::none;
    else
      deflate_ = ext.find("server_max_window_bits") == std::string_view::npos ? Deflate::shared
                                                                              : Deflate::own;
  }));
  ws_.next_layer().setOpenCheck([this] { return ws_.is_open(); });
  ws_.next_layer().setBeforeRead([this] { releaseWakes(); });
  ws_.read_message_max(0);  // readMessage enforces maxMessageBytes
  // One frame per message: splitting 100 KB packets into small frames costs far more than it
  // saves.
  ws_.auto_fragment(false);
  ws_.text(true);
  auto [ec] = co_await ws_.async_accept(req, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(networkError(ec, "accept"));
  co_return Status{};
}

template <class NextLayer>
asio::awaitable<Status> WsConnection<NextLayer>::writeResponse(
    http::response<http::string_body> res) {
  res.prepare_payload();
  auto [ec, n] =
      co_await http::async_write(ws_.next_layer(), res, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(networkError(ec, "write"));
  co_return Status{};
}

// Ready frames, plain or compressed once for all, leave in one gathered write; a message to be
// compressed with a window this connection alone negotiated goes through the WebSocket layer.
template <class NextLayer>
asio::awaitable<error_code> WsConnection<NextLayer>::writeMessages(std::span<const SharedMessage> messages) {
  gather_.clear();
  for (const SharedMessage& m : messages) {
    std::string_view payload = m->payload();
    if (deflate_ == Deflate::shared && payload.size() >= deflateThreshold) {
      gather_.push_back(asio::buffer(m->deflatedFrame()));
      continue;
    }
    if (deflate_ == Deflate::own && payload.size() >= deflateThreshold) {
      if (!gather_.empty()) {
        auto [ec, n] = co_await ws_.next_layer().asyncWriteFrames(gather_, asio::as_tuple(asio::use_awaitable));
        gather_.clear();
        if (ec) co_return ec;
      }
      auto [ec, n] = co_await ws_.async_write(asio::buffer(payload.data(), payload.size()),
                                              asio::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
      continue;
    }
    gather_.push_back(asio::buffer(m->frame()));
  }
  if (gather_.empty()) co_return error_code{};
  auto [ec, n] = co_await ws_.next_layer().asyncWriteFrames(gather_, asio::as_tuple(asio::use_awaitable));
  gather_.clear();
  co_return ec;
}

template <class NextLayer>
asio::awaitable<void> WsConnection<NextLayer>::closeHandshake(const websocket::close_reason& reason) {
  auto [ec] = co_await ws_.async_close(reason, asio::as_tuple(asio::use_awaitable));
  // The peer may be gone already. After a message that did not inflate, though, the WebSocket
  // layer writes nothing more, so the close frame goes out through the gate, behind any frame
  // under way (the data frames that would follow it find the layer closed and are dropped).
  if (!ec || !inflateFailed_) co_return;
  std::string frame{'\x88', static_cast<char>(2 + reason.reason.size()), static_cast<char>(reason.code >> 8),
                    static_cast<char>(reason.code & 0xff)};
  frame.append(reason.reason.data(), reason.reason.size());
  auto [written, n] =
      co_await ws_.next_layer().async_write_some(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  (void)written;
  (void)n;
}

template <class NextLayer>
void WsConnection<NextLayer>::closeSocket() {
  error_code ec;
  beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  beast::get_lowest_layer(ws_).close();
}

template class WsConnection<beast::tcp_stream>;
template class WsConnection<asio::ssl::stream<beast::tcp_stream>>;


boost::asio::awaitable<Status> writeWithTimeout(ClientConnection& conn,
                                                std::span<const SharedMessage> messages,
                                                std::chrono::steady_clock::duration timeout) {
  conn.beginWrite(timeout);
  auto ec = co_await conn.writeMessages(messages);
  bool late = conn.endWrite();
  if (late)
    co_return fail(Error(fmt::format("write: timed out after {}",
                                     formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(timeout))),
                         ErrorKind::timeout));
  if (ec) co_return fail(networkError(ec, "write"));
  co_return Status{};
}

}  // namespace tandem
