/*
 * Runs the WebSocket service on a small thread pool and filters the error lines of the HTTP
 * servers. The calling thread stays in the serve call while the pool runs asynchronous handlers,
 * among them the signal handler that closes the server. A flag set by that handler tells a
 * requested stop, reported as success, from a failure, whose error goes back to the caller. The
 * filter stands apart: it tests a line against fixed phrases and prints what it does not
 * recognise.
 */
#include "server/run.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "base/log.hpp"
#include "server/state.hpp"
#include "server/websocket_server.hpp"

namespace tandem {
namespace {

struct NoisePhrase {
  std::string_view text;
  bool contains;  // else: the line ends with it
};

constexpr std::array<NoisePhrase, 19> noisePhrases = {{
    {": EOF", false},
    {": unexpected EOF", false},
    {": unexpected message", false},
    {": user canceled", false},
    {": no route to host", false},
    {": first record does not look like a TLS handshake", false},
    {": bad record MAC", false},
    {": unknown certificate", false},
    {": use of closed network connection", false},
    {": unsupported SSLv2 handshake received", false},
    {": no cipher suite supported by both client and server", true},
    {": received record with version 301 when expecting version 303", false},
    {": bogus greeting ", true},
    {": received unexpected handshake message ", true},
    {": client requested unsupported application protocols ", true},
    {": client offered only unsupported versions: ", true},
    {": client sent an HTTP request to an HTTPS server", false},
    {": connection reset by peer", false},
    {": connection timed out", false},
}};

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool FilteredStderr::drops(std::string_view line) const {
  if (fullLog_) return false;
  // The newline that usually ends a log line would defeat the ends_with tests, so it is trimmed
  // here; write() still prints the line as it came.
  std::string_view text = trimSpace(line);
  bool candidate = text.starts_with("http: TLS handshake error") ||
                   text.find("server: error reading preface from client") != std::string_view::npos;
  // The phrases count only in these two kinds of line: a different message that happens to end in
  // ": EOF" is kept.
  if (!candidate) return false;
  return std::any_of(noisePhrases.begin(), noisePhrases.end(), [&](const NoisePhrase& p) {
    return p.contains ? text.find(p.text) != std::string_view::npos : text.ends_with(p.text);
  });
}

void FilteredStderr::write(std::string_view line) const {
  if (!drops(line)) errorLogger().print(line);
}

Status run(const Config& config, const std::string& programDir) {
  State state(config);
  // Template drafts are loaded here once the draft store exists.

  boost::asio::io_context io;
  // The threads start before the server and the signal set give them anything to do; without the
  // guard run() would find no work and return at once.
  auto work = boost::asio::make_work_guard(io);
  // hardware_concurrency() may return 0, which gives 2 threads here; 64 gives 16.
  unsigned threads = std::max(2u, std::min(16u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&io] { io.run(); });

  WebSocketServer ws(io, state, config);
  std::atomic<bool> stopping{false};

  // The stop watcher: the first signal closes what exists; later ones are caught and ignored.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // A wait fires once, so the handler has to arm the next one itself, which takes a named
  // std::function that it can capture by reference. A cancelled wait arrives with an error and
  // ends the chain.
  std::function<void(const boost::system::error_code&, int)> ignoreMore =
      [&](const boost::system::error_code& ec, int) {
        if (!ec) signals.async_wait(ignoreMore);
      };
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    infoLogger().print("Shutting down service...");
    // Set before the close, so that when serve() returns because of it, the check at the end
    // already sees true.
    stopping = true;
    // The admin console and the MCP endpoint are closed here once they exist.
    ws.close();
    signals.async_wait(ignoreMore);
  });

  infoLogger().printf("Listening on {}://0.0.0.0:{} ...", config.tls() ? "wss" : "ws", config.port);
  Status served = ws.serve();
  // Once a stop was requested, an error from serve() counts as a consequence of the close and is
  // not reported.
  if (stopping) return {};
  return served;
}

}  // namespace tandem
