// Tests of the MCP server layer through its HTTP handler, in process.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mcp_server/mcp_transport.hpp"

namespace tandem {
namespace {

using namespace std::chrono_literals;

std::string initializeBody(std::string_view version = "2025-06-18") {
  return fmt::format(
      R"({{"jsonrpc":"2.0","id":1,"method":"initialize","params":{{"protocolVersion":"{}",)"
      R"("capabilities":{{}},"clientInfo":{{"name":"test","version":"1"}}}}}})",
      version);
}

OrderedJson bodyOf(const HttpResponse& response) {
  auto parsed = parseJsonOrdered(response.body);
  EXPECT_TRUE(parsed.has_value()) << response.body;
  return parsed ? *parsed : OrderedJson();
}

class McpLayerTest : public ::testing::Test {
 protected:
  McpLayerTest()
      : server_("Test Server", "1.2.3", "Use the tools.", hooks()),
        transport_(server_, "/mcp", 300s, [this] { return now_; }) {}

  McpServerHooks hooks() {
    McpServerHooks h;
    h.beforeAny = [this](std::string_view method) { record(fmt::format("any {}", method)); };
    h.beforeInitialize = [this](const OrderedJson& params) { record("initialize " + writeJson(params["clientInfo"])); };
    h.sessionUnregistered = [this](const std::string& id) { record("gone " + id); };
    h.beforeAnyBlocks = [this] { return beforeAnyBlocks_.load(); };
    return h;
  }

  void record(std::string event) {
    std::scoped_lock guard(eventsLock_);
    events_.push_back(std::move(event));
  }

  std::vector<std::string> events() {
    std::scoped_lock guard(eventsLock_);
    return events_;
  }

  HttpResponse send(std::string method, std::string body, const std::string& sessionId = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequest request;
    request.method = std::move(method);
    request.target = "/mcp";
    request.path = "/mcp";
    request.headers.set("Content-Type", "application/json");
    request.headers.set("Accept", "application/json, text/event-stream");
    if (!sessionId.empty()) request.headers.set("Mcp-Session-Id", sessionId);
    for (auto& [name, value] : headers) request.headers.set(name, value);
    request.body = std::move(body);
    return transport_.handle(request);
  }

  HttpResponse post(std::string body, const std::string& sessionId = "") {
    return send("POST", std::move(body), sessionId);
  }

  std::string openSession() {
    HttpResponse response = post(initializeBody());
    EXPECT_EQ(response.status, 200);
    return response.headers.get("Mcp-Session-Id");
  }

  // The result (or error) of one request on a new session.
  OrderedJson call(std::string_view method, std::string_view params = "{}") {
    std::string session = openSession();
    return bodyOf(post(fmt::format(R"({{"jsonrpc":"2.0","id":7,"method":"{}","params":{}}})", method, params),
                       session));
  }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::atomic<bool> beforeAnyBlocks_{false};
  McpServer server_;
  McpStreamableHttp transport_;
  std::mutex eventsLock_;
  std::vector<std::string> events_;  // guarded by eventsLock_
};

TEST_F(McpLayerTest, InitializeOpensASessionAndAnswersTheIdentity) {
  HttpResponse response = post(initializeBody());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/json");
  std::string session = response.headers.get("Mcp-Session-Id");
  EXPECT_EQ(session.size(), 32u);
  EXPECT_EQ(session.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(response.body,
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18",)"
            R"("capabilities":{"tools":{"listChanged":true},"resources":{}},)"
            R"("serverInfo":{"name":"Test Server","version":"1.2.3"},"instructions":"Use the tools."}})");
  EXPECT_EQ(events(), (std::vector<std::string>{"any initialize", R"(initialize {"name":"test","version":"1"})"}));

  // Every initialize is a new session, even one sent with a session id.
  HttpResponse again = send("POST", initializeBody(), session);
  EXPECT_NE(again.headers.get("Mcp-Session-Id"), session);
  EXPECT_EQ(transport_.sessionCount(), 2u);
}

TEST_F(McpLayerTest, NegotiatesTheProtocolVersion) {
  const std::pair<std::string, std::string> cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"1999-01-01", "2025-11-25"},
  };
  for (const auto& [asked, answered] : cases)
    EXPECT_EQ(bodyOf(post(initializeBody(asked)))["result"]["protocolVersion"], answered) << asked;
  auto bare = bodyOf(post(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
  EXPECT_EQ(bare["result"]["protocolVersion"], "2025-11-25");
}

TEST_F(McpLayerTest, EchoesRequestIdsExactly) {
  std::string session = openSession();
  for (std::string id : {"0", "-7", R"("abc")", R"("")", "12345678901234567890", "2.5"}) {
    HttpResponse response = post(fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"ping"}})", id), session);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, fmt::format(R"({{"jsonrpc":"2.0","id":{},"result":{{}}}})", id));
  }
}

TEST_F(McpLayerTest, NotificationsAndResponsesAreAccepted) {
  std::string session = openSession();
  size_t before = events().size();
  for (std::string body : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":3}})",
                           R"({"jsonrpc":"2.0","id":5,"result":{}})"}) {
    HttpResponse response = post(body, session);
    EXPECT_EQ(response.status, 202) << body;
    EXPECT_EQ(response.body, "") << body;
  }
  EXPECT_EQ(events().size(), before);  // no before-any hook for notifications
}

TEST_F(McpLayerTest, RefusesMalformedMessages) {
  std::string session = openSession();
  struct Case {
    std::string body;
    int code;
  };
  const Case cases[] = {
      {"{not json", -32700},
      {"", -32700},
      {"[]", -32600},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},5])", -32600},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"id":2}])", -32600},
      {"5", -32600},
      {R"({"id":1,"method":"ping"})", -32600},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", -32600},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", -32600},
      {R"({"jsonrpc":"2.0","id":1,"method":3})", -32600},
      {R"({"jsonrpc":"2.0","id":1})", -32600},
      {std::string(20000, '['), -32700},
  };
  for (const auto& c : cases) {
    HttpResponse response = post(c.body, session);
    EXPECT_EQ(response.status, 400) << c.body;
    auto body = bodyOf(response);
    EXPECT_EQ(body["id"], nullptr) << c.body;
    EXPECT_EQ(body["error"]["code"], c.code) << c.body;
  }
}

TEST_F(McpLayerTest, RequiresAKnownSessionAndProtocolVersion) {
  std::string session = openSession();
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  EXPECT_EQ(post(ping).status, 400);
  EXPECT_EQ(post(ping, "0123").status, 404);
  EXPECT_EQ(bodyOf(post(ping, "0123"))["error"]["code"], -32001);
  EXPECT_EQ(send("POST", ping, session, {{"MCP-Protocol-Version", "2025-06-18"}}).status, 200);
  HttpResponse wrong = send("POST", ping, session, {{"mcp-protocol-version", "2099-01-01"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(bodyOf(wrong)["error"]["code"], -32000);
}

TEST_F(McpLayerTest, RefusesGetAndOtherMethods) {
  std::string session = openSession();
  for (std::string method : {"GET", "PUT", "OPTIONS"}) {
    HttpResponse response = send(method, "", session);
    EXPECT_EQ(response.status, 405) << method;
    EXPECT_EQ(response.headers.get("Allow"), "POST, DELETE") << method;
  }
  HttpRequest other;
  other.method = "POST";
  other.target = other.path = "/other";
  EXPECT_EQ(transport_.handle(other).status, 404);
}

TEST_F(McpLayerTest, DeleteEndsTheSessionOnce) {
  std::string session = openSession();
  EXPECT_EQ(send("DELETE", "").status, 400);
  HttpResponse wrong = send("DELETE", "", session, {{"MCP-Protocol-Version", "1999-01-01"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(bodyOf(wrong)["error"]["code"], -32000);
  EXPECT_EQ(transport_.sessionCount(), 1u);
  EXPECT_EQ(send("DELETE", "", session, {{"MCP-Protocol-Version", "2025-06-18"}}).status, 200);
  EXPECT_EQ(send("DELETE", "", session).status, 404);
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"ping"})", session).status, 404);
  auto all = events();
  EXPECT_EQ(std::count(all.begin(), all.end(), "gone " + session), 1);
  EXPECT_EQ(transport_.sessionCount(), 0u);
}

TEST_F(McpLayerTest, ASessionDeletedDuringACallEndsAgainWhenTheCallIsOver) {
  // The call may bind the session to a website after the DELETE's end ran: the end runs again.
  std::promise<void> started, release;
  auto released = release.get_future().share();
  server_.addTool(mcpProtocolTool("hold", {}), [&](auto&, auto&) {
    started.set_value();
    released.wait();
    return mcpTextResult("done");
  });
  std::string session = openSession();
  std::thread call([&] {
    post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"hold"}})", session);
  });
  started.get_future().wait();
  EXPECT_EQ(send("DELETE", "", session).status, 200);
  auto all = events();
  EXPECT_EQ(std::count(all.begin(), all.end(), "gone " + session), 1);
  release.set_value();
  call.join();
  all = events();
  EXPECT_EQ(std::count(all.begin(), all.end(), "gone " + session), 2);
}

TEST_F(McpLayerTest, IdleSessionsExpireOnce) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::string kept = openSession();
  std::string idle = openSession();
  now_ += 299s;
  EXPECT_EQ(post(ping, kept).status, 200);  // a request restarts the idle time
  now_ += 1s;
  transport_.expireIdle(now_);
  transport_.expireIdle(now_);
  auto all = events();
  EXPECT_EQ(std::count(all.begin(), all.end(), "gone " + idle), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "gone " + kept), 0);
  EXPECT_EQ(post(ping, idle).status, 404);

  // A request that finds its session idle for the TTL ends it itself, without waiting for a sweep.
  now_ += 300s;
  EXPECT_EQ(post(ping, kept).status, 404);
  transport_.expireIdle(now_);
  all = events();
  EXPECT_EQ(std::count(all.begin(), all.end(), "gone " + kept), 1);
}

TEST_F(McpLayerTest, SessionsAreBoundedAndIdleOnesMakeRoom) {
  McpStreamableHttp small(server_, "/mcp", 300s, [this] { return now_; }, 2);
  auto initialize = [&](const std::string& session = "") {
    HttpRequest request;
    request.method = "POST";
    request.target = request.path = "/mcp";
    request.headers.set("Content-Type", "application/json");
    if (!session.empty()) request.headers.set("Mcp-Session-Id", session);
    request.body = initializeBody();
    return small.handle(request);
  };
  std::string first = initialize().headers.get("Mcp-Session-Id");
  now_ += 100s;
  std::string second = initialize().headers.get("Mcp-Session-Id");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  size_t initializes = events().size();

  HttpResponse full = initialize();
  EXPECT_EQ(full.status, 503);
  EXPECT_FALSE(full.headers.has("Mcp-Session-Id"));
  EXPECT_EQ(full.body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Service Unavailable: 2 MCP sessions )"
            R"(are open, the most this service keeps; end one (DELETE) or try again later"}})");
  EXPECT_EQ(events().size(), initializes);  // refused before the server saw it
  EXPECT_EQ(small.sessionCount(), 2u);

  // The first one idle for the TTL is swept to make room; the second is kept.
  now_ += 200s;
  HttpResponse third = initialize();
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(small.sessionCount(), 2u);
  auto all = events();
  EXPECT_EQ(std::count(all.begin(), all.end(), "gone " + first), 1);
  EXPECT_EQ(std::count(all.begin(), all.end(), "gone " + second), 0);
}

TEST_F(McpLayerTest, BatchesAreAnsweredRequestByRequest) {
  std::string session = openSession();
  HttpResponse mixed = post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"},)"
                            R"({"jsonrpc":"2.0","method":"notifications/initialized"},)"
                            R"({"jsonrpc":"2.0","id":"b","method":"no/such"},)"
                            R"({"jsonrpc":"2.0","id":9,"result":{}}])",
                            session);
  EXPECT_EQ(mixed.status, 200);
  EXPECT_EQ(mixed.body, R"([{"jsonrpc":"2.0","id":1,"result":{}},)"
                        R"({"jsonrpc":"2.0","id":"b","error":{"code":-32601,"message":"Method not found"}}])");
  // Notifications and responses alone answer nothing.
  HttpResponse quiet = post(R"([{"jsonrpc":"2.0","method":"notifications/initialized"},{"jsonrpc":"2.0","id":4,"error":{"code":1,"message":"x"}}])",
                            session);
  EXPECT_EQ(quiet.status, 202);
  EXPECT_EQ(quiet.body, "");
  // An initialize is never part of a batch; a batch needs a session like any request.
  HttpResponse init = post("[" + initializeBody() + "]");
  EXPECT_EQ(init.status, 400);
  EXPECT_EQ(bodyOf(init)["error"]["code"], -32600);
  EXPECT_EQ(transport_.sessionCount(), 1u);
  EXPECT_EQ(post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])").status, 400);
  EXPECT_EQ(post(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "0123").status, 404);
}

TEST_F(McpLayerTest, ABatchStopsRunningRequestsOnceItsAnswersPass32MiB) {
  int runs = 0;
  server_.addTool(mcpProtocolTool("big", {}), [&runs](auto&, auto&) {
    ++runs;
    return mcpTextResult(std::string(size_t{20} << 20, 'x'));
  });
  std::string session = openSession();
  const std::string big = R"({"jsonrpc":"2.0","id":%,"method":"tools/call","params":{"name":"big"}})";
  auto numbered = [&](int id) { return big.substr(0, big.find('%')) + std::to_string(id) + big.substr(big.find('%') + 1); };
  HttpResponse r = post("[" + numbered(1) + "," + numbered(2) + "," + numbered(3) + R"(,{"jsonrpc":"2.0","id":4,"method":"ping"}])",
                        session);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(runs, 2);
  OrderedJson answers = bodyOf(r);
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_TRUE(answers[1].contains("result"));
  const std::string refused = R"({"code":-32603,"message":"Internal error: the answers to this batch passed 33554432 )"
                              R"(bytes before this request, which was not run"})";
  EXPECT_EQ(writeJson(answers[2]), R"({"jsonrpc":"2.0","id":3,"error":)" + refused + "}");
  EXPECT_EQ(writeJson(answers[3]), R"({"jsonrpc":"2.0","id":4,"error":)" + refused + "}");
}

TEST_F(McpLayerTest, AMessageOfMoreThanAMillionValuesIsRefusedUnread) {
  std::string session = openSession();
  auto zeros = [](size_t n) {
    std::string params = "[0";
    for (size_t i = 1; i < n; ++i) params += ",0";
    return R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + params + "]}}";
  };
  // The root, the members (jsonrpc, id, method, params), "x" and its elements.
  HttpResponse over = post(zeros(1'000'000 - 6 + 1), session);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: the message holds )"
                       R"(more than 1000000 JSON values"}})");
  EXPECT_EQ(post(zeros(1'000'000 - 6), session).status, 200);
}

TEST_F(McpLayerTest, ABusySessionDoesNotExpire) {
  // The call outlasts the TTL; the sweep during it must leave the session alone.
  server_.addTool(mcpProtocolTool("slow", {}), [this](auto&, auto&) {
    now_ += 400s;
    transport_.expireIdle(now_);
    return mcpTextResult("done");
  });
  std::string session = openSession();
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})", session).status, 200);
  EXPECT_EQ(transport_.sessionCount(), 1u);
  now_ += 299s;  // the idle time counts from the end of the call
  EXPECT_EQ(post(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", session).status, 200);
  auto all = events();
  EXPECT_EQ(std::count(all.begin(), all.end(), "gone " + session), 0);
}

TEST_F(McpLayerTest, ListsToolsInRegistrationOrderWithTheirSchemas) {
  McpTool bare = mcpProtocolTool("project.close",
                                 {mcpDescription("first"), mcpHints({.readOnly = true, .idempotent = true})});
  bare.description = "Closes. " + bare.description;
  OrderedJson values = {{"type", {"string", "array"}}, {"items", {{"type", "string"}}}};
  McpTool full = mcpProtocolTool(
      "a.full", {mcpDescription("second"), mcpStringProperty("s", "a text", true), mcpNumberProperty("n", "a number"),
                 mcpBooleanProperty("b", "a flag", true), mcpObjectProperty("o", "an object"),
                 mcpStringArrayProperty("l", "a list"), mcpSchemaProperty("v", "values", values),
                 mcpHints({.destructive = true, .openWorld = true})});
  server_.addTool(bare, [](auto&, auto&) { return mcpTextResult("x"); });
  server_.addTool(full, [](auto&, auto&) { return mcpTextResult("x"); });

  EXPECT_EQ(writeJson(call("tools/list")["result"]),
            R"({"tools":[{"name":"project.close","description":"Closes. first",)"
            R"("inputSchema":{"type":"object","properties":{},"required":[]},)"
            R"("annotations":{"readOnlyHint":true,"destructiveHint":false,"idempotentHint":true,"openWorldHint":false}},)"
            R"({"name":"a.full","description":"second","inputSchema":{"type":"object","properties":{)"
            R"("s":{"type":"string","description":"a text"},"n":{"type":"number","description":"a number"},)"
            R"("b":{"type":"boolean","description":"a flag"},)"
            R"("o":{"type":"object","properties":{},"description":"an object"},)"
            R"("l":{"type":"array","items":{"type":"string"},"description":"a list"},)"
            R"("v":{"type":["string","array"],"items":{"type":"string"},"description":"values"}},)"
            R"("required":["s","b"]},)"
            R"("annotations":{"readOnlyHint":false,"destructiveHint":true,"idempotentHint":false,"openWorldHint":true}}]})");
}

TEST(McpLayerResults, BuildTheContentForms) {
  Error cause = Error::wrap("no such page", Error("sql: no rows in result set"));
  OrderedJson record = OrderedJson::object();
  record["b"] = 2;
  record["a"] = "<x>";
  McpResourceContents blob{"media://site/a%20b.ogg", "video/ogg", std::nullopt, "AAEC"};
  const std::pair<McpCallResult, std::string> cases[] = {
      {mcpTextResult("done"), R"({"content":[{"type":"text","text":"done"}]})"},
      {mcpStructuredResult("Listed.", record),
       R"({"content":[{"type":"text","text":"Listed."}],"structuredContent":{"b":2,"a":"\u003cx\u003e"}})"},
      {mcpStructuredOnlyResult(record),
       R"({"content":[{"type":"text","text":"{\"b\":2,\"a\":\"\\u003cx\\u003e\"}"}],)"
       R"("structuredContent":{"b":2,"a":"\u003cx\u003e"}})"},
      {mcpStructuredOnlyResultOfText(R"({"b":2,"a":"\u003cx\u003e"})"),
       R"({"content":[{"type":"text","text":"{\"b\":2,\"a\":\"\\u003cx\\u003e\"}"}],)"
       R"("structuredContent":{"b":2,"a":"\u003cx\u003e"}})"},
      {mcpStructuredResult("Not an object.", OrderedJson::array()),
       R"({"content":[{"type":"text","text":"Not an object."}]})"},
      {mcpErrorResult("bad id"), R"({"content":[{"type":"text","text":"bad id"}],"isError":true})"},
      {mcpErrorFromStep("failed creating page", &cause),
       R"({"content":[{"type":"text","text":"failed creating page: no such page: sql: no rows in result set"}],"isError":true})"},
      {mcpErrorFromStep("failed creating page", nullptr),
       R"({"content":[{"type":"text","text":"failed creating page"}],"isError":true})"},
      {mcpImageResult("A picture.", "iVBO", "image/png"),
       R"({"content":[{"type":"text","text":"A picture."},{"type":"image","data":"iVBO","mimeType":"image/png"}]})"},
      {mcpAudioResult("A song.", "SUQz", "audio/mpeg"),
       R"({"content":[{"type":"text","text":"A song."},{"type":"audio","data":"SUQz","mimeType":"audio/mpeg"}]})"},
      {mcpEmbeddedResourceResult("A clip.", blob),
       R"({"content":[{"type":"text","text":"A clip."},{"type":"resource","resource":)"
       R"({"uri":"media://site/a%20b.ogg","mimeType":"video/ogg","blob":"AAEC"}}]})"},
  };
  for (const auto& [result, expected] : cases) {
    EXPECT_EQ(writeJson(mcpCallResultJson(result)), expected);
    std::string written = "[";
    appendMcpCallResultJson(written, result);
    EXPECT_EQ(written, "[" + expected) << "written straight";
  }
}

TEST_F(McpLayerTest, CallsToolsWithTheSessionAndGenericArguments) {
  std::string seen;
  server_.addTool(mcpProtocolTool("echo", {}), [&](const McpCallContext& ctx, const McpCallRequest& request) {
    seen = ctx.sessionId + " " + (ctx.http ? ctx.http->path : "") + " " + writeJson(request.arguments);
    return mcpTextResult(request.name);
  });
  server_.addTool(mcpProtocolTool("boom", {}), [](auto&, auto&) -> McpCallResult {
    throw std::runtime_error("kaput");
  });
  std::string session = openSession();
  auto callTool = [&](std::string params) {
    return bodyOf(post(fmt::format(R"({{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{}}})", params),
                       session));
  };

  auto answer = callTool(R"({"name":"echo","arguments":{"z":1,"a":[2,2.5],"n":null}})");
  EXPECT_EQ(writeJson(answer["result"]), R"({"content":[{"type":"text","text":"echo"}]})");
  EXPECT_EQ(seen, session + R"( /mcp {"a":[2,2.5],"n":null,"z":1})");
  callTool(R"({"name":"echo"})");
  EXPECT_EQ(seen, session + " /mcp {}");

  EXPECT_EQ(writeJson(callTool(R"({"name":"boom","arguments":{}})")["result"]),
            R"({"content":[{"type":"text","text":"tool boom failed: kaput"}],"isError":true})");
  EXPECT_EQ(callTool(R"({"name":"nope"})")["error"]["code"], -32602);
  // Nothing is checked against the schema: arguments that are no object reach the handler.
  for (const char* args : {"[1]", "\"text\"", "3"}) {
    answer = callTool(fmt::format(R"({{"name":"echo","arguments":{}}})", args));
    EXPECT_EQ(writeJson(answer["result"]), R"({"content":[{"type":"text","text":"echo"}]})") << args;
    EXPECT_EQ(seen, session + " /mcp " + args);
  }
  EXPECT_EQ(callTool(R"({"arguments":{}})")["error"]["code"], -32602);
}

TEST_F(McpLayerTest, RunsInlineOnlyWhatCannotBlock) {
  server_.addTool(mcpProtocolTool("quick", {mcpRunsInline([](const OrderedJson& arguments) {
                    return !arguments.is_object() || !arguments.contains("slow");
                  })}),
                  [](auto&, auto&) { return mcpTextResult("quick"); });
  server_.addTool(mcpProtocolTool("plain", {}), [](auto&, auto&) { return mcpTextResult("plain"); });
  auto request = [](std::string method, std::string body, std::string path = "/mcp") {
    HttpRequest r;
    r.method = std::move(method);
    r.target = r.path = std::move(path);
    r.body = std::move(body);
    return r;
  };
  auto rpc = [](std::string_view method, std::string_view params) {
    return fmt::format(R"({{"jsonrpc":"2.0","id":5,"method":"{}","params":{}}})", method, params);
  };
  struct Case {
    HttpRequest request;
    bool inline_;
  };
  HttpRequest cutOff = request("POST", rpc("ping", "{}"));
  cutOff.bodyError = Error("http: request body too large");
  std::vector<Case> cases = {
      {request("POST", rpc("ping", "{}")), true},
      {request("POST", R"({"jsonrpc":"2.0","id":"a","method":"ping"})"), true},
      {request("POST", rpc("tools/call", R"({"name":"quick","arguments":{"fast":1}})")), true},
      {request("POST", rpc("tools/call", R"({"name":"quick"})")), true},
      {request("POST", rpc("tools/call", R"({"name":"quick","arguments":{"slow":1}})")), false},
      {request("POST", rpc("tools/call", R"({"name":"plain","arguments":{}})")), false},
      {request("POST", rpc("tools/call", R"({"name":"nope"})")), false},
      {request("POST", rpc("tools/call", R"({"name":7})")), false},
      {request("POST", rpc("tools/list", "{}")), false},
      {request("POST", initializeBody()), false},
      {request("POST", R"({"jsonrpc":"2.0","method":"ping"})"), false},
      {request("POST", "[" + rpc("ping", "{}") + "]"), false},
      {request("POST", "{\"jsonrpc\":"), false},
      {request("DELETE", rpc("ping", "{}")), false},
      {request("POST", rpc("ping", "{}"), "/other"), false},
      {cutOff, false},
  };
  for (const auto& c : cases) EXPECT_EQ(transport_.runsInline(c.request), c.inline_) << c.request.body;

  // A hook with blocking work due sends everything to the blocking pool.
  beforeAnyBlocks_ = true;
  EXPECT_FALSE(transport_.runsInline(cases[0].request));
  EXPECT_FALSE(transport_.runsInline(cases[2].request));
}

TEST(McpLayerArguments, ReadsBooleans) {
  Json args = {{"yes", true}, {"no", false}, {"one", 1.0}, {"zero", 0.0}, {"half", 0.5}, {"null", nullptr},
               {"list", Json::array()}, {"word", "yes"}, {"empty", ""}};
  for (std::string_view text : {"1", "t", "T", "TRUE", "true", "True"}) args[fmt::format("s{}", text)] = text;
  for (std::string_view text : {"0", "f", "F", "FALSE", "false", "False"}) args[fmt::format("s{}", text)] = text;
  struct Case {
    std::string name;
    bool fallback;
    bool expected;
  };
  const Case cases[] = {
      {"yes", false, true},   {"no", true, false},     {"one", false, true},    {"zero", true, false},
      {"half", false, true},  {"null", true, true},    {"list", false, false},  {"word", true, true},
      {"word", false, false}, {"empty", true, true},   {"missing", true, true}, {"missing", false, false},
      {"s1", false, true},    {"st", false, true},     {"sT", false, true},     {"sTRUE", false, true},
      {"strue", false, true}, {"sTrue", false, true},  {"s0", true, false},     {"sf", true, false},
      {"sF", true, false},    {"sFALSE", true, false}, {"sfalse", true, false}, {"sFalse", true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpBoolArgument(args, c.name, c.fallback), c.expected) << c.name;
  EXPECT_TRUE(mcpBoolArgument(Json::array(), "x", true));
  args["tRuE"] = "tRuE";
  EXPECT_FALSE(mcpBoolArgument(args, "tRuE", false));
}

TEST_F(McpLayerTest, ListsReadsAndReplacesResources) {
  auto text = [](std::string body) {
    return [body](const std::string& uri) -> Result<std::vector<McpResourceContents>> {
      return std::vector<McpResourceContents>{{uri, "text/markdown", body, std::nullopt}};
    };
  };
  server_.addResource({"tandem://SKILL.md", "SKILL.md", "text/markdown", 12}, text("old"));
  server_.addResource({"tandem://logo.png", "logo.png", "image/png", -1},
                      [](const std::string& uri) -> Result<std::vector<McpResourceContents>> {
                        return std::vector<McpResourceContents>{{"", "image/png", std::nullopt, "iVBO"}};
                      });
  server_.addResource({"tandem://SKILL.md", "SKILL.md", "text/markdown", 3}, text("new"));
  server_.addResource({"tandem://broken", "broken", "", 0}, [](const std::string&) -> Result<std::vector<McpResourceContents>> {
    return failf("failed reading resource 'broken' of '/x': no such file or directory");
  });

  EXPECT_EQ(writeJson(call("resources/list")["result"]),
            R"({"resources":[{"uri":"tandem://SKILL.md","name":"SKILL.md","mimeType":"text/markdown","size":3},)"
            R"({"uri":"tandem://logo.png","name":"logo.png","mimeType":"image/png"},)"
            R"({"uri":"tandem://broken","name":"broken","size":0}]})");
  EXPECT_EQ(writeJson(call("resources/read", R"({"uri":"tandem://SKILL.md"})")["result"]),
            R"({"contents":[{"uri":"tandem://SKILL.md","mimeType":"text/markdown","text":"new"}]})");
  EXPECT_EQ(writeJson(call("resources/read", R"({"uri":"tandem://logo.png"})")["result"]),
            R"({"contents":[{"uri":"tandem://logo.png","mimeType":"image/png","blob":"iVBO"}]})");
  EXPECT_EQ(writeJson(call("resources/read", R"({"uri":"tandem://nothing"})")["error"]),
            R"({"code":-32002,"message":"Resource not found","data":{"uri":"tandem://nothing"}})");
  EXPECT_EQ(writeJson(call("resources/read", R"({"uri":"tandem://broken"})")["error"]),
            R"({"code":-32603,"message":"failed reading resource 'broken' of '/x': no such file or directory"})");
  EXPECT_EQ(writeJson(call("resources/templates/list")["result"]), R"({"resourceTemplates":[]})");

  server_.replaceResources({{{"tandem://a", "a", "text/plain", 1}, text("a")},
                            {{"tandem://b", "b", "text/plain", 1}, text("b")},
                            {{"tandem://a", "a", "text/plain", 2}, text("a2")}});
  auto listed = server_.resources();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].uri, "tandem://a");
  EXPECT_EQ(listed[0].size, 2);
  EXPECT_EQ(listed[1].uri, "tandem://b");
  EXPECT_EQ(call("resources/read", R"({"uri":"tandem://SKILL.md"})")["error"]["code"], -32002);
}

TEST_F(McpLayerTest, AnswersUnknownMethodsAndOddParams) {
  EXPECT_EQ(writeJson(call("logging/setLevel", R"({"level":"info"})")["error"]),
            R"({"code":-32601,"message":"Method not found"})");
  EXPECT_EQ(call("ping", "[1]")["error"]["code"], -32602);
  EXPECT_TRUE(call("ping", "null")["result"].is_object());
}

TEST_F(McpLayerTest, RefusesAnUnreadableBody) {
  std::string session = openSession();
  HttpRequest request;
  request.method = "POST";
  request.target = request.path = "/mcp";
  request.headers.set("Mcp-Session-Id", session);
  request.body = R"({"jsonrpc":"2.0","id":1,"me)";
  request.bodyError = Error("http: request body too large");
  HttpResponse response = transport_.handle(request);
  EXPECT_EQ(response.status, 400);
  EXPECT_TRUE(response.closeConnection);
  EXPECT_EQ(response.body,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,)"
            R"("message":"read request body error: http: request body too large"}})");
}

TEST_F(McpLayerTest, ServesManyRequestsAtOnce) {
  std::atomic<int> calls{0};
  server_.addTool(mcpProtocolTool("count", {}), [&](auto&, auto&) {
    ++calls;
    return mcpTextResult("ok");
  });
  std::string session = openSession();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        HttpResponse r = (i % 5 == 0)
                             ? post(initializeBody())
                             : post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"count"}})",
                                    session);
        if (r.status == 200) ++ok;
        if (i % 10 == 0) transport_.expireIdle();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ok.load(), 400);
  EXPECT_EQ(calls.load(), 320);
  EXPECT_EQ(transport_.sessionCount(), 81u);
}

}  // namespace
}  // namespace tandem
