// Test-only HTTP server around the MCP layer alone, so MCP clients can be run against it.
// Usage: mcp_shim [port]  (0 or none: any free port); prints "listening on http://127.0.0.1:PORT/mcp".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "mcp_server/mcp_transport.hpp"

namespace tandem {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

void registerSamples(McpServer& server) {
  McpTool echo = mcpProtocolTool("sample.echo", {mcpDescription("Answers with the text it is given."),
                                                 mcpStringProperty("text", "The text to answer with.", true),
                                                 mcpHints({.readOnly = true, .idempotent = true})});
  server.addTool(echo, [](const McpCallContext&, const McpCallRequest& request) {
    auto it = request.arguments.find("text");
    if (it == request.arguments.end() || !it->is_string()) return mcpErrorResult("text must be a string");
    OrderedJson record = OrderedJson::object();
    record["text"] = it->get<std::string>();
    return mcpStructuredResult("Echoed.", record);
  });
  server.addResource({"sample://guide.md", "guide.md", "text/markdown", 7, ""},
                     [](const std::string& uri) -> Result<std::vector<McpResourceContents>> {
                       return std::vector<McpResourceContents>{{uri, "text/markdown", "# Guide", std::nullopt}};
                     });
}

void serveConnection(tcp::socket socket, McpStreamableHttp& transport) {
  beast::flat_buffer buffer;
  beast::error_code ec;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    auto& in = parser.get();

    HttpRequest request;
    request.method = std::string(in.method_string());
    request.target = std::string(in.target());
    request.path = request.target.substr(0, request.target.find('?'));
    for (const auto& field : in) request.headers.add(std::string(field.name_string()), std::string(field.value()));
    request.body = std::move(in.body());
    HttpResponse answer = transport.handle(request);

    http::response<http::string_body> out{static_cast<http::status>(answer.status), in.version()};
    for (const auto& [name, value] : answer.headers.fields()) out.set(name, value);
    out.body() = std::move(answer.body);
    out.keep_alive(in.keep_alive() && !answer.closeConnection);
    out.prepare_payload();
    http::write(socket, out, ec);
    if (ec || !out.keep_alive()) return;
  }
}

}  // namespace
}  // namespace tandem

int main(int argc, char** argv) {
  using namespace tandem;
  unsigned short port = argc > 1 ? static_cast<unsigned short>(std::atoi(argv[1])) : 0;
  McpServer server("Sample MCP Server", "0.0.1", "A sample server for protocol tests.", {});
  registerSamples(server);
  McpStreamableHttp transport(server, "/mcp", std::chrono::minutes(5));

  asio::io_context io;
  beast::error_code ec;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), true);
  std::printf("listening on http://127.0.0.1:%u/mcp\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(serveConnection, std::move(socket), std::ref(transport)).detach();
  }
}
