// Load generator for scripts/bench-mcp: MCP sessions over keep-alive HTTP connections, one
// thread and one blocking socket each, so the client adds no queueing of its own. Every session
// initializes, optionally opens a project, then sends one JSON-RPC request after the other for
// the given time and times each round trip.
//
//   bench_mcp HOST PORT TOKEN SESSIONS SECONDS METHOD PARAMS [OPEN_HASH]
//
// PARAMS is the JSON of the request's params ("" for none). With OPEN_HASH each session first
// calls project.open with that login hash. Prints one line: requests per second, p50 and p99
// latency in microseconds. Any answer other than 200 without "isError":true stops the run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace tandem {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string host;
  std::string port;
  std::string token;
  int sessions = 1;
  double seconds = 5;
  std::string method;
  std::string params;
  std::string openHash;
};

class Session {
 public:
  Session(asio::io_context& io, const Options& o) : options_(o), socket_(io) {
    tcp::resolver resolver(io);
    asio::connect(socket_, resolver.resolve(o.host, o.port));
    socket_.set_option(tcp::no_delay(true));
  }

  // One POST; returns the status and the body.
  std::pair<unsigned, std::string> post(const std::string& body) {
    http::request<http::string_body> req{http::verb::post, "/mcp", 11};
    req.set(http::field::host, options_.host);
    req.set(http::field::content_type, "application/json");
    req.set(http::field::accept, "application/json, text/event-stream");
    if (!options_.token.empty()) req.set(http::field::authorization, "Bearer " + options_.token);
    if (!sessionId_.empty()) {
      req.set("Mcp-Session-Id", sessionId_);
      req.set("Mcp-Protocol-Version", "2025-06-18");
    }
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    if (sessionId_.empty()) sessionId_ = std::string(res["Mcp-Session-Id"]);
    return {res.result_int(), std::move(res.body())};
  }

  void start() {
    auto [status, body] = post(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
    if (status != 200 || sessionId_.empty()) throw std::runtime_error("initialize: " + body);
    post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    if (!options_.openHash.empty()) {
      auto [s, b] = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"project.open",)"
                         R"("arguments":{"loginHashOrSharedLink":")" +
                         options_.openHash + R"("}}})");
      if (s != 200 || b.find("\"isError\":true") != std::string::npos) throw std::runtime_error("project.open: " + b);
    }
  }

 private:
  const Options& options_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  std::string sessionId_;
};

int run(const Options& o) {
  asio::io_context io;
  std::vector<std::unique_ptr<Session>> sessions;
  for (int i = 0; i < o.sessions; ++i) {
    sessions.push_back(std::make_unique<Session>(io, o));
    sessions.back()->start();
  }
  std::mutex lock;
  std::vector<double> latencies;  // guarded by lock
  std::atomic<bool> failed{false};
  std::string failure;  // guarded by lock
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  auto started = Clock::now();
  std::vector<std::thread> threads;
  for (auto& session : sessions) {
    threads.emplace_back([&, s = session.get()] {
      std::vector<double> mine;
      mine.reserve(1 << 16);
      long id = 2;
      try {
        while (!failed && Clock::now() < end) {
          std::string body = R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) + R"(,"method":")" + o.method + "\"" +
                             (o.params.empty() ? "" : ",\"params\":" + o.params) + "}";
          auto t0 = Clock::now();
          auto [status, answer] = s->post(body);
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
          if (status != 200 || answer.find("\"isError\":true") != std::string::npos)
            throw std::runtime_error(std::to_string(status) + " " + answer.substr(0, 300));
        }
      } catch (const std::exception& e) {
        std::scoped_lock l(lock);
        if (!failed.exchange(true)) failure = e.what();
      }
      std::scoped_lock l(lock);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  if (failed) {
    std::fprintf(stderr, "%s failed: %s\n", o.method.c_str(), failure.c_str());
    return 1;
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double p) {
    return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<size_t>(p * latencies.size()))];
  };
  std::printf("%.0f %.0f %.0f\n", latencies.size() / elapsed, at(0.50), at(0.99));
  return 0;
}

}  // namespace tandem

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr, "usage: bench_mcp HOST PORT TOKEN SESSIONS SECONDS METHOD PARAMS [OPEN_HASH]\n");
    return 2;
  }
  tandem::Options o;
  o.host = argv[1];
  o.port = argv[2];
  o.token = argv[3];
  o.sessions = std::atoi(argv[4]);
  o.seconds = std::atof(argv[5]);
  o.method = argv[6];
  o.params = argv[7];
  if (argc > 8) o.openHash = argv[8];
  try {
    return tandem::run(o);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_mcp: %s\n", e.what());
    return 1;
  }
}
