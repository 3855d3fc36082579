// Fuzzes the MCP layer in process: each input is one POST body on an open session.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mcp_server/mcp_transport.hpp"

namespace tandem {
namespace {

using namespace std::chrono_literals;

// Inputs that are themselves initialize requests open sessions; past this many the fake clock
// jumps ahead so they expire and memory stays flat.
constexpr size_t maxSessions = 256;

struct Endpoint {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  McpServer server{"Fuzz Server", "1.0.0", "Use the tool.", McpServerHooks{}};
  McpStreamableHttp transport{server, "/mcp", 300s, [this] { return now; }};
  std::string sessionId;

  Endpoint() {
    server.addTool(mcpProtocolTool("echo", {mcpDescription("Echoes its text."),
                                            mcpStringProperty("text", "What to echo.", true)}),
                   [](const McpCallContext&, const McpCallRequest& request) {
                     auto text = request.arguments.find("text");
                     if (text == request.arguments.end() || !text->is_string())
                       return mcpErrorResult("text is required");
                     return mcpTextResult(text->get<std::string>());
                   });
    openSession();
  }

  HttpResponse post(std::string body) {
    HttpRequest request;
    request.method = "POST";
    request.target = "/mcp";
    request.path = "/mcp";
    request.headers.set("Content-Type", "application/json");
    request.headers.set("Accept", "application/json, text/event-stream");
    if (!sessionId.empty()) request.headers.set("Mcp-Session-Id", sessionId);
    request.body = std::move(body);
    return transport.handle(request);
  }

  void openSession() {
    sessionId.clear();
    HttpResponse response = post(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
        R"("capabilities":{},"clientInfo":{"name":"fuzz","version":"1"}}})");
    sessionId = response.headers.get("Mcp-Session-Id");
    if (response.status != 200 || sessionId.empty()) abort();
  }

  void renewIfCrowded() {
    if (transport.sessionCount() <= maxSessions) return;
    now += 1h;
    transport.expireIdle();
    openSession();
  }
};

}  // namespace
}  // namespace tandem

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tandem::Endpoint endpoint;
  tandem::HttpResponse response =
      endpoint.post(std::string(reinterpret_cast<const char*>(data), size));
  if (response.status < 100 || response.status > 599) abort();
  endpoint.renewIfCrowded();
  return 0;
}
