// Load generator for scripts/bench-relay: WebSocket clients that join websites of a running
// service; one sender per website relays packets to the others, and every receiver measures
// how long each packet took to reach it.
//
//   bench_relay HOST PORT SITES CLIENTS_PER_SITE MESSAGES SIZE WINDOW [RATE]
//   bench_relay HOST PORT idle CLIENTS
//
// SIZE 0 sends small "select" packets, any other size relay packets with that many bytes of
// data. WINDOW is how many packets a sender may have on their way (not yet received by all of
// its website's receivers); RATE, when given and not 0, paces each sender at that many packets
// per second. Prints one line: deliveries per second, p50 and p99 latency in us.
// "idle" joins CLIENTS connections to one website, prints "ready" and holds them until its
// standard input ends. BENCH_DEFLATE=1 makes every client offer per-message deflate;
// BENCH_THREADS=N runs N event loops (default: the cores, at most 8); BENCH_DUMP=FILE writes one
// line per delivery: the receiver's number, the packet's sequence number and its latency in us;
// BENCH_POLL=1 makes the event loops poll instead of sleeping.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <future>
#include <string_view>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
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

struct Site {
  int index = 0;
  std::string domain;
  std::string loginHash;
  int receivers = 0;
  std::vector<Clock::time_point> sentAt;             // by sequence number
  std::unique_ptr<std::atomic<int>[]> pending;       // receivers yet to get each packet
  std::atomic<long> completed{0};                    // packets every receiver has got
  std::unique_ptr<asio::steady_timer> wake;          // the sender waits on it (site strand)
  asio::strand<asio::io_context::executor_type>* strand = nullptr;
};

struct Options {
  std::string host;
  unsigned short port = 0;
  int sites = 1, clients = 2, messages = 1000, size = 0, window = 16, rate = 0;
  bool deflate = false;
};

bool envIsOne(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

std::mutex latencyLock;
std::vector<double> latencies;  // guarded by latencyLock
std::vector<std::tuple<int, long, double>> dump;  // receiver, sequence, latency; guarded by latencyLock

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
  std::string data = "seq-" + std::to_string(seq) + "-";
  data.append(static_cast<size_t>(size) > data.size() ? size - data.size() : 0, 'x');
  return "{\"domain\":\"" + s.domain + "\",\"lh\":\"\",\"pageId\":\"\",\"actionType\":\"bench\",\"data\":\"" +
         data + "\",\"relay\":true}";
}

// The sequence number of a bench packet, or -1 for any other packet.
long sequenceOf(std::string_view text) {
  size_t at = text.find("\"data\":\"seq-");
  if (at != std::string_view::npos) {
    at += 12;
  } else {
    at = text.find("el-");
    if (at == std::string_view::npos || text.find("\"actionType\":\"select\"") == std::string_view::npos)
      return -1;
    at += 3;
  }
  long v = 0;
  bool any = false;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    v = v * 10 + (text[at++] - '0');
    any = true;
  }
  return any ? v : -1;
}

asio::awaitable<std::unique_ptr<websocket::stream<beast::tcp_stream>>> openJoined(
    const Options& o, const Site& site, int n) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(o.host, std::to_string(o.port), asio::use_awaitable);
  auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(ex);
  co_await beast::get_lowest_layer(*ws).async_connect(endpoints, asio::use_awaitable);
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true));
  ws->auto_fragment(false);
  ws->read_message_max(64 << 20);
  if (o.deflate) {
    websocket::permessage_deflate pmd;
    pmd.client_enable = true;
    ws->set_option(pmd);
  }
  co_await ws->async_handshake(o.host, "/", asio::use_awaitable);
  ws->text(true);
  co_await ws->async_write(asio::buffer(joinPacket(site, n)), asio::use_awaitable);
  beast::flat_buffer buf;
  for (;;) {  // up to our own "users"
    buf.clear();
    co_await ws->async_read(buf, asio::use_awaitable);
    if (beast::buffers_to_string(buf.data()).find("\"actionType\":\"users\"") != std::string::npos) break;
  }
  co_return ws;
}

// A relay client that speaks the few frames it needs itself, so that the generator costs far
// less per delivery than the service it measures: it reads whole socket buffers and cuts them
// into frames in place. Its own frames are masked with the all-zero key, which leaves the
// payload as it is.
struct RawClient {
  explicit RawClient(const asio::any_io_executor& ex) : socket(ex) {}
  tcp::socket socket;
  std::vector<char> in = std::vector<char>(1 << 20);
  size_t begin = 0, end = 0;

  // The next whole frame's payload and opcode, or an error; the view lasts until the next call.
  asio::awaitable<std::pair<int, std::string_view>> next(beast::error_code& ec) {
    for (;;) {
      size_t have = end - begin;
      const auto* p = reinterpret_cast<const unsigned char*>(in.data() + begin);
      if (have >= 2) {
        size_t header = 2;
        uint64_t len = p[1] & 0x7f;
        if (len == 126) {
          header = 4;
          if (have >= 4) len = (uint64_t(p[2]) << 8) | p[3];
        } else if (len == 127) {
          header = 10;
          if (have >= 10) {
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
          }
        }
        if (have >= header && have >= header + len) {
          begin += header + len;
          co_return std::pair<int, std::string_view>(
              p[0] & 0x0f, std::string_view(reinterpret_cast<const char*>(p) + header, len));
        }
        if (have >= header && header + len > in.size()) in.resize(header + len);
      }
      if (begin > 0) {
        std::memmove(in.data(), in.data() + begin, have);
        begin = 0;
        end = have;
      }
      if (end == in.size()) in.resize(in.size() * 2);
      auto [e, n] = co_await socket.async_read_some(asio::buffer(in.data() + end, in.size() - end),
                                                    asio::as_tuple(asio::use_awaitable));
      if (e) {
        ec = e;
        co_return std::pair<int, std::string_view>(-1, {});
      }
      end += n;
    }
  }
};

std::string clientFrame(std::string_view payload) {
  std::string f;
  f.push_back(char(0x81));
  if (payload.size() < 126) {
    f.push_back(char(0x80 | payload.size()));
  } else if (payload.size() < 65536) {
    f.push_back(char(0x80 | 126));
    f.push_back(char(payload.size() >> 8));
    f.push_back(char(payload.size() & 0xff));
  } else {
    f.push_back(char(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(char((uint64_t(payload.size()) >> (8 * i)) & 0xff));
  }
  f.append(4, '\0');
  f.append(payload);
  return f;
}

asio::awaitable<std::unique_ptr<RawClient>> openRaw(const Options& o, const Site& site, int n) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto endpoints = co_await resolver.async_resolve(o.host, std::to_string(o.port), asio::use_awaitable);
  auto c = std::make_unique<RawClient>(ex);
  co_await asio::async_connect(c->socket, endpoints, asio::use_awaitable);
  c->socket.set_option(tcp::no_delay(true));
  std::string upgrade = "GET / HTTP/1.1\r\nHost: " + o.host +
                        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  co_await asio::async_write(c->socket, asio::buffer(upgrade), asio::use_awaitable);
  for (;;) {  // up to the end of the response head; what follows stays in the buffer
    size_t n = co_await c->socket.async_read_some(asio::buffer(c->in.data() + c->end, c->in.size() - c->end),
                                                  asio::use_awaitable);
    c->end += n;
    std::string_view head(c->in.data(), c->end);
    size_t at = head.find("\r\n\r\n");
    if (at == std::string_view::npos) continue;
    if (head.find(" 101 ") == std::string_view::npos) throw std::runtime_error("upgrade refused");
    c->begin = at + 4;
    break;
  }
  co_await asio::async_write(c->socket, asio::buffer(clientFrame(joinPacket(site, n))), asio::use_awaitable);
  for (;;) {  // up to our own "users"
    beast::error_code ec;
    auto [op, payload] = co_await c->next(ec);
    if (ec) throw boost::system::system_error(ec);
    if (payload.find("\"actionType\":\"users\"") != std::string_view::npos) break;
  }
  co_return c;
}

asio::awaitable<void> receive(Site& site, std::unique_ptr<RawClient> ws, long expect,
                              std::atomic<int>& receiversLeft, int who) {
  std::vector<double> mine;
  std::vector<long> seqs;
  seqs.reserve(expect);
  mine.reserve(expect);
  long got = 0;
  while (got < expect) {
    beast::error_code ec;
    auto [op, payload] = co_await ws->next(ec);
    if (ec || op == 8) {
      std::fprintf(stderr, "receiver of %s: %s\n", site.domain.c_str(),
                   ec ? ec.message().c_str() : "closed");
      break;
    }
    auto now = Clock::now();
    long seq = sequenceOf(payload);
    if (seq < 0 || seq >= static_cast<long>(site.sentAt.size())) continue;
    ++got;
    mine.push_back(std::chrono::duration<double, std::micro>(now - site.sentAt[seq]).count());
    seqs.push_back(seq);
    if (site.pending[seq].fetch_sub(1) == 1) {
      asio::post(*site.strand, [&site] {
        site.completed.fetch_add(1);
        site.wake->cancel();
      });
    }
  }
  {
    std::scoped_lock guard(latencyLock);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
    if (std::getenv("BENCH_DUMP"))
      for (size_t i = 0; i < mine.size(); ++i) dump.emplace_back(who, seqs[i], mine[i]);
  }
  receiversLeft.fetch_sub(1);
  beast::error_code ignored;
  ws->socket.close(ignored);
}

asio::awaitable<void> send(const Options& o, Site& site, std::unique_ptr<RawClient> ws) {
  asio::steady_timer pace(co_await asio::this_coro::executor);
  auto begin = Clock::now();
  for (long seq = 0; seq < o.messages; ++seq) {
    if (o.rate > 0) {
      pace.expires_at(begin + std::chrono::nanoseconds(seq * 1000000000L / o.rate));
      co_await pace.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    while (seq - site.completed.load() >= o.window) {
      site.wake->expires_at(Clock::time_point::max());
      co_await site.wake->async_wait(asio::as_tuple(asio::use_awaitable));
    }
    std::string frame = clientFrame(benchPacket(site, seq, o.size));
    site.sentAt[seq] = Clock::now();
    auto [ec, n] = co_await asio::async_write(ws->socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      std::fprintf(stderr, "sender of %s: %s\n", site.domain.c_str(), ec.message().c_str());
      co_return;
    }
  }
  while (site.completed.load() < o.messages) {
    site.wake->expires_at(Clock::time_point::max());
    co_await site.wake->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  beast::error_code ignored;
  ws->socket.close(ignored);
}

int runBench(const Options& o) {
  // One event loop per thread, each connection pinned to one: the generator should cost as
  // little per delivery as it can, so that it is not what the figures measure.
  unsigned n = std::max(2u, std::min(8u, std::thread::hardware_concurrency()));
  if (const char* t = std::getenv("BENCH_THREADS")) n = std::max(1, std::atoi(t));
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    work.push_back(asio::make_work_guard(*loops.back()));
  }
  // BENCH_POLL=1: the loops never sleep, so a receiver's own wake-up is not part of what it
  // measures (each loop then takes a core; pair it with a small BENCH_THREADS).
  bool poll = envIsOne("BENCH_POLL");
  for (unsigned i = 0; i < n; ++i)
    threads.emplace_back([&loops, poll, i] {
      if (!poll) {
        loops[i]->run();
        return;
      }
      while (!loops[i]->stopped()) loops[i]->poll();
    });
  size_t nextLoop = 0;
  auto loop = [&]() -> asio::io_context& { return *loops[nextLoop++ % loops.size()]; };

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
    strands.push_back(std::make_unique<asio::strand<asio::io_context::executor_type>>(asio::make_strand(loop())));
    s->strand = strands.back().get();
    s->wake = std::make_unique<asio::steady_timer>(*s->strand);
    sites.push_back(std::move(s));
  }

  // Join everyone first: receivers, then the sender, so no receiver misses a packet.
  std::vector<std::vector<std::unique_ptr<RawClient>>> conns(o.sites);
  for (auto& s : sites) {
    for (int c = 0; c < o.clients; ++c) {
      auto ex = c == 0 ? asio::any_io_executor(*s->strand) : asio::any_io_executor(loop().get_executor());
      auto fut = asio::co_spawn(ex, openRaw(o, *s, c), asio::use_future);
      try {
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
      auto ex = list[c]->socket.get_executor();
      asio::co_spawn(ex, receive(*s, std::move(list[c]), o.messages, receiversLeft, c), asio::detached);
    }
  }
  for (auto& s : sites) asio::co_spawn(*s->strand, send(o, *s, std::move(conns[s->index][0])), asio::detached);
  while (receiversLeft.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  work.clear();
  for (auto& l : loops) l->stop();
  for (auto& t : threads) t.join();

  if (const char* path = std::getenv("BENCH_DUMP")) {
    if (FILE* f = std::fopen(path, "w")) {
      for (auto& [who, seq, us] : dump) std::fprintf(f, "%d %ld %.1f\n", who, seq, us);
      std::fclose(f);
    }
  }
  std::sort(latencies.begin(), latencies.end());
  auto pct = [](double p) {
    if (latencies.empty()) return 0.0;
    return latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))];
  };
  std::printf("%.0f %.0f %.0f\n", latencies.size() / seconds, pct(0.50), pct(0.99));
  return 0;
}

// Joins o.clients connections to the first website and holds them, idle, until stdin ends.
int holdIdle(const Options& o) {
  asio::io_context io;
  Site site;
  site.domain = "bench-0.test";
  site.loginHash = "bench-lh-0";
  std::vector<std::unique_ptr<websocket::stream<beast::tcp_stream>>> conns;
  for (int c = 0; c < o.clients; ++c) {
    auto fut = asio::co_spawn(io, openJoined(o, site, c), asio::use_future);
    io.restart();
    while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    try {
      conns.push_back(fut.get());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "join failed: %s\n", e.what());
      return 1;
    }
  }
  // Answer the "join" packets of the later clients so no server queue waits on us.
  for (auto& ws : conns) {
    auto* raw = ws.get();
    asio::co_spawn(io, [raw]() -> asio::awaitable<void> {
      beast::flat_buffer buf;
      for (;;) {
        buf.clear();
        auto [ec, n] = co_await raw->async_read(buf, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
      }
    }, asio::detached);
  }
  std::thread reader([&io] {
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
    }
    io.stop();
  });
  auto work = asio::make_work_guard(io);
  io.restart();
  io.run();
  reader.join();
  return 0;
}

}  // namespace tandem

int main(int argc, char** argv) {
  tandem::Options o;
  o.deflate = tandem::envIsOne("BENCH_DEFLATE");
  if (argc == 5 && std::string_view(argv[3]) == "idle") {
    o.host = argv[1];
    o.port = static_cast<unsigned short>(std::atoi(argv[2]));
    o.clients = std::atoi(argv[4]);
    return tandem::holdIdle(o);
  }
  if (argc != 8 && argc != 9) {
    std::fprintf(stderr,
                 "usage: %s HOST PORT SITES CLIENTS_PER_SITE MESSAGES SIZE WINDOW [RATE]\n"
                 "       %s HOST PORT idle CLIENTS\n",
                 argv[0], argv[0]);
    return 2;
  }
  o.host = argv[1];
  o.port = static_cast<unsigned short>(std::atoi(argv[2]));
  if (argc == 9) o.rate = std::atoi(argv[8]);
  o.sites = std::atoi(argv[3]);
  o.clients = std::atoi(argv[4]);
  o.messages = std::atoi(argv[5]);
  o.size = std::atoi(argv[6]);
  o.window = std::atoi(argv[7]);
  if (o.clients < 2 || o.sites < 1 || o.messages < 1 || o.window < 1) {
    std::fprintf(stderr, "need at least 2 clients, 1 site, 1 message, a window of 1\n");
    return 2;
  }
  return tandem::runBench(o);
}
