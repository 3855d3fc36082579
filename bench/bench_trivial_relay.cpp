// A trivial relay for scripts/bench-relay (TRIVIAL=1): one thread, one Beast WebSocket stream
// per client, no database and no login check. A "join" is answered with a "users" packet; any
// other packet goes, as received, to every other client of its website, each with a queue of
// shared messages. It is the floor that tells what the load generator and the machine give
// before the service does any work of its own.
//
//   bench_trivial_relay PORT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct Client;
std::map<std::string, std::set<Client*>, std::less<>> sites;

struct Client : std::enable_shared_from_this<Client> {
  explicit Client(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  std::string site;
  std::deque<std::shared_ptr<const std::string>> queue;
  bool writing = false;

  void send(std::shared_ptr<const std::string> m) {
    queue.push_back(std::move(m));
    if (!writing) write();
  }
  void write() {
    writing = true;
    ws.async_write(asio::buffer(*queue.front()), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->queue.pop_front();
      if (ec || self->queue.empty()) {
        self->writing = false;
        return;
      }
      self->write();
    });
  }
};

std::string fieldOf(std::string_view text, std::string_view key) {
  std::string pattern = "\"" + std::string(key) + "\":\"";
  size_t at = text.find(pattern);
  if (at == std::string_view::npos) return {};
  at += pattern.size();
  size_t end = text.find('"', at);
  return std::string(text.substr(at, end == std::string_view::npos ? 0 : end - at));
}

asio::awaitable<void> serve(std::shared_ptr<Client> c) {
  try {
    // Receivers only read, so a read that waits long is no sign of a dead peer.
    c->ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    co_await c->ws.async_accept(asio::use_awaitable);
    c->ws.text(true);
    c->ws.read_message_max(64 << 20);
    beast::flat_buffer buf;
    for (;;) {
      buf.clear();
      co_await c->ws.async_read(buf, asio::use_awaitable);
      std::string_view text(static_cast<const char*>(buf.data().data()), buf.size());
      if (c->site.empty()) {
        c->site = fieldOf(text, "domain");
        if (c->site.empty()) co_return;
        sites[c->site].insert(c.get());
        c->send(std::make_shared<const std::string>(
            "{\"domain\":\"" + c->site + "\",\"lh\":\"\",\"pageId\":\"\",\"actionType\":\"users\",\"data\":\"[]\"}"));
        continue;
      }
      auto m = std::make_shared<const std::string>(text);
      for (Client* other : sites[c->site])
        if (other != c.get()) other->send(m);
    }
  } catch (const std::exception&) {
  }
  if (!c->site.empty()) sites[c->site].erase(c.get());
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto s = co_await acceptor.async_accept(asio::use_awaitable);
      s.set_option(tcp::no_delay(true));
      asio::co_spawn(io, serve(std::make_shared<Client>(std::move(s))), asio::detached);
    }
  }, asio::detached);
  io.run();
}
