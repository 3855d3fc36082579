// Load generator for scripts/bench-relay: WebSocket clients that join websites of a running
// service; one sender per website relays packets to the others, and every receiver measures
// how long each packet took to reach it.
//
//   bench_relay HOST PORT SITES CLIENTS_PER_SITE MESSAGES SIZE WINDOW
//
// SIZE 0 sends small "select" packets, any other size relay packets with that many bytes of
// data. WINDOW is how many packets a sender may have on their way (not yet received by all of
// its website's receivers). Prints one line: deliveries per second, p50 and p99 latency in us.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tandem {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Drives a WebSocket service from one process, so send and receive times come from the same steady
// clock and can be subtracted directly. runBench starts the threads, joins the clients one after
// another through openJoined, then hands each connection to a receive or send coroutine. The two
// sides of a website meet in its Site: send stamps sentAt and waits while the window is full,
// receive looks the stamp up by the sequence number carried in the packet and counts pending down.
// The last receiver of a packet raises completed and wakes the sender.
struct Site {
  int index = 0;
  std::string domain;
  std::string loginHash;
  int receivers = 0;
  std::vector<Clock::time_point> sentAt;             // by sequence number
  std::unique_ptr<std::atomic<int>[]> pending;       // receivers yet to get each packet
  std::atomic<long> completed{0};                    // packets every receiver has got
  std::unique_ptr<asio::steady_timer> wake;          // the sender waits on it (site strand)
  // Not owned: it points into the strands vector of runBench, which has to outlive the coroutines
  // using it.
  asio::strand<asio::io_context::executor_type>* strand = nullptr;
};

struct Options {
  std::string host;
  unsigned short port = 0;
  int sites = 1, clients = 2, messages = 1000, size = 0, window = 16;
};

std::mutex latencyLock;
std::vector<double> latencies;  // guarded by latencyLock

// The data field is itself JSON held in a JSON string, hence the doubled escaping.
std::string joinPacket(const Site& s, int n) {
  return "{\"domain\":\"" + s.domain + "\",\"lh\":\"" + s.loginHash +
         "\",\"pageId\":\"\",\"actionType\":\"join\",\"data\":\"{\\\"name\\\":\\\"bench " +
         std::to_string(n) + "\\\"}\",\"relay\":false}";
}

std::string benchPacket(const Site& s, long seq, int size) {
  if (size == 0)
    return "{\"domain\":\"" + s.domain +
           "\",\"lh\":\"\",\"pageId\":\"\",\"actionType\":\"select\",\"data\":\"{\\\"id\\\":\\\"el-" +
           std::to_string(seq) + "\\\"}\",\"relay\":false}";
  // The prefix counts towards the size: size 10 and seq 12 give "seq-12-" plus three x. A size
  // shorter than the prefix adds no padding, so the number stays whole.
  std::string data = "seq-" + std::to_string(seq) + "-";
  data.append(static_cast<size_t>(size) > data.size() ? size - data.size() : 0, 'x');
  return "{\"domain\":\"" + s.domain + "\",\"lh\":\"\",\"pageId\":\"\",\"actionType\":\"bench\",\"data\":\"" +
         data + "\",\"relay\":true}";
}

// The sequence number of a bench packet, or -1 for any other packet.
long sequenceOf(std::string_view text) {
  // Both packet forms carry the number after a fixed prefix, so a plain search replaces JSON
  // parsing: "el-42" in a select packet gives 42. The offsets added below are the lengths of the
  // matched prefixes and must change together with benchPacket.
  size_t at = text.find("el-");
  if (at == std::string_view::npos || text.find("\"actionType\":\"select\"") == std::string_view::npos) {
    at = text.find("\"data\":\"seq-");
    if (at == std::string_view::npos) return -1;
    at += 12;
  } else {
    at += 3;
  }
  long v = 0;
  bool any = false;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    v = v * 10 + (text[at++] - '0');
    any = true;
  }
  // A prefix with no digit after it counts as a foreign packet, not as number 0.
  return any ? v : -1;
}

asio::awaitable<std::unique_ptr<websocket::stream<beast::tcp_stream>>> openJoined(
    const Options& o, const Site& site, int n) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(o.host, std::to_string(o.port), asio::use_awaitable);
  auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ex);
  co_await beast::get_lowest_layer(*ws).async_connect(endpoints, asio::use_awaitable);
  // Without this, Nagle's algorithm could hold small packets back and the wait would show up as
  // latency.
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  ws->auto_fragment(false);
  ws->read_message_max(64 << 20);
  co_await ws->async_handshake(o.host, "/", asio::use_awaitable);
  ws->text(true);
  // The packet is a temporary; it lives until the end of this full expression, so it outlasts the
  // suspended write.
  co_await ws->async_write(asio::buffer(joinPacket(site, n)), asio::use_awaitable);
  beast::flat_buffer buf;
  for (;;) {  // up to our own "users"
    buf.clear();
    co_await ws->async_read(buf, asio::use_awaitable);
    if (beast::buffers_to_string(buf.data()).find("\"actionType\":\"users\"") != std::string::npos) break;
  }
  co_return ws;
}

asio::awaitable<void> receive(Site& site, std::unique_ptr<websocket::stream<beast::tcp_stream>> ws,
                              long expect, std::atomic<int>& receiversLeft) {
  beast::flat_buffer buf;
  std::vector<double> mine;
  mine.reserve(expect);
  long got = 0;
  // Only bench packets count towards expect; other traffic is skipped without being timed.
  while (got < expect) {
    buf.clear();
    auto [ec, n] = co_await ws->async_read(buf, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::fprintf(stderr, "receiver of %s: %s\n", site.domain.c_str(), ec.message().c_str());
      break;
    }
    // Taken before the packet is searched, so parsing a large one does not add to its own latency.
    auto now = Clock::now();
    auto data = buf.cdata();
    long seq = sequenceOf(std::string_view(static_cast<const char*>(data.data()), data.size()));
    if (seq < 0 || seq >= static_cast<long>(site.sentAt.size())) continue;
    ++got;
    mine.push_back(std::chrono::duration<double, std::micro>(now - site.sentAt[seq]).count());
    // fetch_sub returns the old value, so 1 means this was the last receiver still waiting for the
    // packet.
    if (site.pending[seq].fetch_sub(1) == 1) {
      // Posting to the site strand keeps the timer on the strand send runs on. It also means the
      // wake-up cannot fall between the sender's check of completed and its wait, where it would
      // be lost.
      asio::post(*site.strand, [&site] {
        site.completed.fetch_add(1);
        site.wake->cancel();
      });
    }
  }
  {
    // Samples are merged once at the end, so receivers do not contend for the lock while
    // measuring.
    std::scoped_lock guard(latencyLock);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
  }
  // Reached after a read error too, because runBench polls this counter down to zero before it
  // stops.
  receiversLeft.fetch_sub(1);
  beast::error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

asio::awaitable<void> send(const Options& o, Site& site,
                           std::unique_ptr<websocket::stream<beast::tcp_stream>> ws) {
  for (long seq = 0; seq < o.messages; ++seq) {
    // With a window of 16 and nothing completed, packets 0 to 15 go out and 16 waits here. The
    // loop checks again after each wake-up.
    while (seq - site.completed.load() >= o.window) {
      // The expiry lies out of reach, so the wait ends by cancel; as_tuple returns that as an
      // error code instead of throwing.
      site.wake->expires_at(Clock::time_point::max());
      co_await site.wake->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::string packet = benchPacket(site, seq, o.size);
    // Stamped before the write, since a receiver may have the packet before async_write completes
    // here.
    site.sentAt[seq] = Clock::now();
    auto [ec, n] = co_await ws->async_write(asio::buffer(packet), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::fprintf(stderr, "sender of %s: %s\n", site.domain.c_str(), ec.message().c_str());
      co_return;
    }
  }
  // The last window is still on its way, so the connection stays open until it has been delivered.
  while (site.completed.load() < o.messages) {
    site.wake->expires_at(Clock::time_point::max());
    co_await site.wake->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  beast::error_code ignored;
  beast::get_lowest_layer(*ws).socket().close(ignored);
}

int runBench(const Options& o) {
  asio::io_context io;
  // Keeps io.run() from returning in the threads while there is nothing to do yet.
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  // Between 2 and 8 threads; hardware_concurrency may report 0, which becomes 2. BENCH_THREADS
  // overrides the range, with a minimum of 1.
  unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  if (const char* t = std::getenv("BENCH_THREADS")) n = std::max(1, std::atoi(t));
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([&io] { io.run(); });

  std::vector<std::unique_ptr<Site>> sites;
  std::vector<std::unique_ptr<asio::strand<asio::io_context::executor_type>>> strands;
  for (int i = 0; i < o.sites; ++i) {
    auto s = std::make_unique<Site>();
    s->index = i;
    s->domain = "bench-" + std::to_string(i) + ".test";
    s->loginHash = "bench-lh-" + std::to_string(i);
    s->receivers = o.clients - 1;
    s->sentAt.resize(o.messages);
    s->pending = std::make_unique<std::atomic<int>[]>(o.messages);
    for (int m = 0; m < o.messages; ++m) s->pending[m].store(s->receivers);
    // Held by pointer so that growth of the vector does not move a strand that a Site points to.
    strands.push_back(std::make_unique<asio::strand<asio::io_context::executor_type>>(asio::make_strand(io)));
    s->strand = strands.back().get();
    s->wake = std::make_unique<asio::steady_timer>(*s->strand);
    sites.push_back(std::move(s));
  }

  // Join everyone first: receivers, then the sender, so no receiver misses a packet.
  std::vector<std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>>> conns(o.sites);
  for (auto& s : sites) {
    for (int c = 0; c < o.clients; ++c) {
      // Client 0 becomes the sender and shares the site strand with the wake timer; each receiver
      // gets a strand of its own and can run in parallel.
      auto ex = c == 0 ? asio::any_io_executor(*s->strand) : asio::any_io_executor(asio::make_strand(io));
      auto fut = asio::co_spawn(ex, openJoined(o, *s, c), asio::use_future);
      try {
        // get() blocks until this client has joined and rethrows whatever openJoined threw.
        conns[s->index].push_back(fut.get());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "join failed: %s\n", e.what());
        return 1;
      }
    }
  }
  std::atomic<int> receiversLeft{o.sites * (o.clients - 1)};
  auto start = Clock::now();
  for (auto& s : sites) {
    auto& list = conns[s->index];
    for (int c = 1; c < o.clients; ++c) {
      // Read before the call below, whose arguments may be evaluated in either order and which
      // moves the pointer out.
      auto ex = list[c]->get_executor();
      asio::co_spawn(ex, receive(*s, std::move(list[c]), o.messages, receiversLeft), asio::detached);
    }
  }
  for (auto& s : sites) asio::co_spawn(*s->strand, send(o, *s, std::move(conns[s->index][0])), asio::detached);
  while (receiversLeft.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();

  std::sort(latencies.begin(), latencies.end());
  auto pct = [](double p) {
    if (latencies.empty()) return 0.0;
    // With 10 samples, p99 gives 9.9, cut to index 9, the largest.
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))];
  };
  // Each receiver's copy counts as one delivery: 1000 messages to 3 receivers in 2 seconds print
  // 1500.
  std::printf("%.0f %.0f %.0f\n", latencies.size() / seconds, pct(0.50), pct(0.99));
  return 0;
}

}  // namespace tandem

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s HOST PORT SITES CLIENTS_PER_SITE MESSAGES SIZE WINDOW\n", argv[0]);
    return 2;
  }
  tandem::Options o;
  o.host = argv[1];
  o.port = static_cast<unsigned short>(std::atoi(argv[2]));
  o.sites = std::atoi(argv[3]);
  o.clients = std::atoi(argv[4]);
  o.messages = std::atoi(argv[5]);
  o.size = std::atoi(argv[6]);
  o.window = std::atoi(argv[7]);
  // One client sends, so a second is needed to receive. A window of 0 would block send before its
  // first packet, as 0 - 0 >= 0 holds.
  if (o.clients < 2 || o.sites < 1 || o.messages < 1 || o.window < 1) {
    std::fprintf(stderr, "need at least 2 clients, 1 site, 1 message, a window of 1\n");
    return 2;
  }
  return tandem::runBench(o);
}
