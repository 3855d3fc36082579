// Fuzzes the HTTP request reading of both servers on raw peer bytes: the MCP endpoint's
// keep-alive loop (header, then body, request after request) and the WebSocket port's upgrade
// request with the WebSocket handshake after it. Nothing may throw, and no buffer may pass its bound.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include "net/http_read.hpp"

namespace tandem {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using TestStream = beast::test::stream;

// The MCP endpoint's request body limit with the default media size.
constexpr uint64_t mcpBodyLimit = 33554432;
// Requests served on one connection before the input counts as read.
constexpr int maxRequests = 64;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "fuzz_http: %s\n", what);
  abort();
}

void checkBounds(const beast::flat_buffer& buffer, const RequestParser& parser) {
  if (buffer.size() > maxReadBufferBytes) die("read buffer over its bound");
  for (const auto& field : parser.get())
    if (field.name_string().size() > maxHeaderFieldBytes || field.value().size() > maxHeaderFieldBytes)
      die("header field over its bound");
}

// As the MCP server reads: each header, then its body, while the connection keeps alive.
asio::awaitable<void> readAsMcp(TestStream& stream) {
  beast::flat_buffer buffer = boundedReadBuffer();
  for (int i = 0; i < maxRequests; ++i) {
    RequestParser parser;
    parser.body_limit(mcpBodyLimit);
    auto ec = co_await readRequestHeader(stream, buffer, parser);
    checkBounds(buffer, parser);
    if (ec) co_return;
    ec = co_await readRequestRest(stream, buffer, parser);
    checkBounds(buffer, parser);
    if (ec || !parser.get().keep_alive()) co_return;
  }
}

// As the WebSocket port reads: one whole request, then the upgrade when it asks for one.
asio::awaitable<void> readAsWebSocket(websocket::stream<TestStream>& ws) {
  beast::flat_buffer buffer = boundedReadBuffer();
  RequestParser parser;
  auto ec = co_await readRequestRest(ws.next_layer(), buffer, parser);
  checkBounds(buffer, parser);
  if (ec) co_return;
  auto request = parser.release();
  if (!websocket::is_upgrade(request)) co_return;
  auto [aec] = co_await ws.async_accept(request, asio::as_tuple(asio::use_awaitable));
  (void)aec;
}

}  // namespace
}  // namespace tandem

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tandem;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    asio::io_context io;
    TestStream server(io);
    TestStream peer(io);
    server.connect(peer);
    peer.write_some(asio::buffer(input.data(), input.size()));
    peer.close();
    asio::co_spawn(io, readAsMcp(server), [](std::exception_ptr e) {
      if (e) die("exception out of the MCP request reading");
    });
    io.run();
  }
  {
    asio::io_context io;
    websocket::stream<TestStream> ws(io);
    TestStream peer(io);
    ws.next_layer().connect(peer);
    peer.write_some(asio::buffer(input.data(), input.size()));
    peer.close();
    asio::co_spawn(io, readAsWebSocket(ws), [](std::exception_ptr e) {
      if (e) die("exception out of the WebSocket request reading");
    });
    io.run();
  }
  return 0;
}
