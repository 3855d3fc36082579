#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "mcp/chain.hpp"
#include "mcp/endpoint.hpp"
#include "net/http_server.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/registry.hpp"
#include "test_util.hpp"

using namespace tandem;
using namespace std::chrono;

namespace {

HttpRequest requestWith(std::string method, std::string sessionId = "", std::string body = "") {
  HttpRequest r;
  r.method = std::move(method);
  r.target = r.path = "/mcp";
  r.remoteAddress = "192.0.2.7:40001";
  if (!sessionId.empty()) r.headers.set("Mcp-Session-Id", sessionId);
  r.body = std::move(body);
  return r;
}

// A clock that tests move by hand.
struct ManualClock {
  McpClock::time_point now = McpClock::time_point() + hours(100);
  McpSessionTracker::Clock fn() {
    return [this] { return now; };
  }
};

// The lines of a logger as written while alive; waitFor() waits for a line holding `text`.
struct LogCapture : testutil::LogLines {
  explicit LogCapture(LineLogger& logger) : LogLines(Form::asWritten, {&logger}) {}
  void waitFor(const std::string& text) {
    LogLines::waitFor([&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

}  // namespace

// ---- Token link ----------------------------------------------------------------------------

TEST(McpToken, ParsesBearerHeader) {
  struct Case {
    const char* header;
    const char* want;
  };
  const Case cases[] = {
      {"Bearer s3cret", "s3cret"},
      {"bearer s3cret", "s3cret"},
      {"BEARER s3cret", "s3cret"},
      {"  Bearer \t s3cret  ", "s3cret"},
      {"Bearer\xC2\xA0s3cret", "s3cret"},  // U+00A0 is white space too
      {"Bearer", ""},
      {"Bearer s3cret extra", ""},
      {"Basic s3cret", ""},
      {"s3cret", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    HttpRequest r = requestWith("POST");
    if (*c.header) r.headers.set("Authorization", c.header);
    EXPECT_EQ(mcpRequestToken(r), c.want) << c.header;
  }
}

TEST(McpToken, AuthorizesOnlyTheExactToken) {
  struct Case {
    const char* header;  // null: no Authorization header
    const char* configured;
    bool want;
  };
  const Case cases[] = {
      {"Bearer s3cret", "s3cret", true},
      {"bearer s3cret", "s3cret", true},
      {"Bearer s3creT", "s3cret", false},   // same length, one byte differs
      {"Bearer s3cre", "s3cret", false},    // a prefix
      {"Bearer s3crets", "s3cret", false},  // longer
      {nullptr, "s3cret", false},
      {"Bearer s3cret extra", "s3cret", false},
      {"Bearer s3cret", "", false},         // an empty configured token never matches
      {"Bearer", "", false},
  };
  for (const auto& c : cases) {
    HttpRequest r = requestWith("POST");
    if (c.header) r.headers.set("Authorization", c.header);
    EXPECT_EQ(mcpAuthorized(r, c.configured), c.want) << (c.header ? c.header : "(none)") << " / " << c.configured;
  }
}

TEST(McpToken, UnauthorizedAnswerAndLogLine) {
  HttpResponse direct;
  writeMcpUnauthorized(direct);
  EXPECT_EQ(direct.status, 401);
  EXPECT_EQ(direct.headers.get("WWW-Authenticate"), "Bearer realm=\"builder-tandem\"");
  EXPECT_EQ(direct.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(direct.body,
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32001,\"message\":\"unauthorized: a valid "
            "bearer token is required\"}}\n");

  int reached = 0;
  HttpHandler link = mcpAuthHandler("s3cret", [&](HttpRequest&) {
    ++reached;
    return HttpResponse{};
  });
  LogCapture log(infoLogger());
  HttpRequest wrong = requestWith("POST");
  wrong.headers.set("Authorization", "Bearer guessed-token");
  HttpResponse refused = link(wrong);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, direct.body);
  HttpRequest right = requestWith("POST");
  right.headers.set("Authorization", "Bearer s3cret");
  EXPECT_EQ(link(right).status, 200);
  EXPECT_EQ(reached, 1);

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // "<yyyy-mm-dd hh:mm:ss> MCP request rejected: unauthorized POST /mcp from 192.0.2.7:40001"
  EXPECT_EQ(lines[0].substr(19), " MCP request rejected: unauthorized POST /mcp from 192.0.2.7:40001\n");
  EXPECT_EQ(lines[0].find("guessed"), std::string::npos);
}

// ---- Session tracker and gate --------------------------------------------------------------

TEST(McpSessionTracker, StatesFollowTheClock) {
  ManualClock clock;
  McpSessionTracker tracker(clock.fn());
  const auto ttl = seconds(300);
  EXPECT_EQ(tracker.stateOf("s1", ttl), McpSessionState::unknown);
  tracker.touch("s1");
  EXPECT_EQ(tracker.stateOf("s1", ttl), McpSessionState::active);
  clock.now += ttl - nanoseconds(1);
  EXPECT_EQ(tracker.stateOf("s1", ttl), McpSessionState::active);
  clock.now += nanoseconds(1);  // quiet for exactly the time-to-live
  EXPECT_EQ(tracker.stateOf("s1", ttl), McpSessionState::idle);
  tracker.closeByIdle("s1");
  EXPECT_EQ(tracker.stateOf("s1", ttl), McpSessionState::closed);
  tracker.touch("s1");  // closed wins over a later record
  EXPECT_EQ(tracker.stateOf("s1", ttl), McpSessionState::closed);
  tracker.forget("s1");
  EXPECT_EQ(tracker.stateOf("s1", ttl), McpSessionState::unknown);
  tracker.touch("");
  EXPECT_EQ(tracker.stateOf("", ttl), McpSessionState::unknown);
}

TEST(McpSessionTracker, PrunesEntriesOlderThanAnHour) {
  ManualClock clock;
  McpSessionTracker tracker(clock.fn());
  const auto ttl = hours(2);  // longer than the prune age: the prune still drops them
  auto t0 = clock.now;
  tracker.touchAt("active", t0);
  tracker.touchAt("closed", t0);
  tracker.closeByIdle("closed");
  tracker.prune(t0 + hours(1));  // exactly one hour: kept
  EXPECT_EQ(tracker.stateOf("active", ttl), McpSessionState::active);
  EXPECT_EQ(tracker.stateOf("closed", ttl), McpSessionState::closed);
  tracker.prune(t0 + hours(1) + nanoseconds(1));
  EXPECT_EQ(tracker.stateOf("active", ttl), McpSessionState::unknown);
  EXPECT_EQ(tracker.stateOf("closed", ttl), McpSessionState::unknown);

  // Every 256th record prunes on its own, at the time it records.
  tracker.touchAt("old", t0);
  for (int i = 1; i < 256; ++i) tracker.touchAt("fresh", t0 + hours(2));
  EXPECT_EQ(tracker.stateOf("old", ttl), McpSessionState::unknown);
  EXPECT_NE(tracker.stateOf("fresh", ttl), McpSessionState::unknown);
}

TEST(McpSessionGate, SniffsInitializeRequests) {
  struct Case {
    std::string body;
    bool failed;
    bool want;
  };
  const Case cases[] = {
      {"", false, false},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", false, true},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", false, false},
      {"initialize without its quotes", false, false},
      {std::string(65536, 'x'), false, true},  // all 65536 bytes read: may be one
      {std::string(65535, 'x'), false, false},
      {std::string(70000, 'x') + "\"initialize\"", false, true},
      {"", true, true},  // the body could not be read
  };
  for (const auto& c : cases) {
    HttpRequest r = requestWith("POST", "", c.body);
    if (c.failed) r.bodyError = Error("http: request body too large");
    EXPECT_EQ(mcpIsInitializeRequest(r), c.want) << c.body.substr(0, 60);
  }
}

TEST(McpSessionGate, ExpiredAnswer) {
  HttpResponse r;
  writeMcpSessionExpired(r, seconds(300));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32002,\"message\":\"MCP session does not exist "
            "any more: this service closes a session that is idle for 5m0s. Reconnect (send a new initialize "
            "request) and open the project again.\"}}\n");
}

TEST(McpSessionGate, Decisions) {
  ManualClock clock;
  auto tracker = std::make_shared<McpSessionTracker>(clock.fn());
  const auto ttl = seconds(300);
  std::vector<std::string> gone;
  int reached = 0;
  std::string announce;  // the session id the transport's answer names
  HttpHandler gate = mcpSessionGate(
      tracker, ttl, [&](const std::string& id, std::string_view reason) { gone.push_back(id + "|" + std::string(reason)); },
      [&](HttpRequest&) {
        ++reached;
        HttpResponse r;
        if (!announce.empty()) r.headers.set("Mcp-Session-Id", announce);
        return r;
      });
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  const std::string list = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})";

  // Without an id: passes, and the id the answer announces becomes active.
  announce = "fresh";
  auto req = requestWith("POST", "", init);
  EXPECT_EQ(gate(req).status, 200);
  EXPECT_EQ(tracker->stateOf("fresh", ttl), McpSessionState::active);

  // With an id the answer's header is not looked at; an unknown id passes only for a possible
  // initialize, and the carried id is recorded.
  announce = "other";
  req = requestWith("POST", "stale", list);
  EXPECT_EQ(gate(req).status, 404);
  req = requestWith("POST", "stale", init);
  EXPECT_EQ(gate(req).status, 200);
  EXPECT_EQ(tracker->stateOf("stale", ttl), McpSessionState::active);
  EXPECT_EQ(tracker->stateOf("other", ttl), McpSessionState::unknown);
  announce.clear();

  // Active passes; quiet for exactly the ttl: 404 and one unbinding; then 404 without another.
  req = requestWith("POST", "fresh", list);
  EXPECT_EQ(gate(req).status, 200);
  clock.now += ttl;
  req = requestWith("POST", "fresh", list);
  HttpResponse expired = gate(req);
  EXPECT_EQ(expired.status, 404);
  EXPECT_NE(expired.body.find("-32002"), std::string::npos);
  req = requestWith("POST", "fresh", init);
  EXPECT_EQ(gate(req).status, 404);
  EXPECT_EQ(gone, std::vector<std::string>{"fresh|MCP client session timed out"});
  EXPECT_EQ(tracker->stateOf("fresh", ttl), McpSessionState::closed);

  // DELETE goes on whatever the state and leaves no trace of the id.
  int before = reached;
  req = requestWith("DELETE", "fresh");
  EXPECT_EQ(gate(req).status, 200);
  req = requestWith("DELETE", "stale");  // idle by now
  EXPECT_EQ(gate(req).status, 200);
  EXPECT_EQ(reached, before + 2);
  EXPECT_EQ(tracker->stateOf("fresh", ttl), McpSessionState::unknown);
  EXPECT_EQ(tracker->stateOf("stale", ttl), McpSessionState::unknown);
  EXPECT_EQ(gone.size(), 1u);
}

TEST(McpSessionGate, IdleCountsFromTheEndOfTheLastRequest) {
  ManualClock clock;
  auto tracker = std::make_shared<McpSessionTracker>(clock.fn());
  const auto ttl = seconds(300);
  tracker->touch("s1");
  // One call that runs longer than the time-to-live.
  HttpHandler gate = mcpSessionGate(tracker, ttl, {}, [&](HttpRequest&) {
    clock.now += ttl + seconds(5);
    return HttpResponse{};
  });
  auto req = requestWith("POST", "s1", "{}");
  EXPECT_EQ(gate(req).status, 200);
  EXPECT_EQ(tracker->stateOf("s1", ttl), McpSessionState::active);
  clock.now += ttl - seconds(1);
  EXPECT_EQ(tracker->stateOf("s1", ttl), McpSessionState::active);

  // A DELETE of the session answered while a long call of it runs: the call's end does not
  // bring the session back.
  tracker->touch("s2");
  HttpHandler deletedMeanwhile = mcpSessionGate(tracker, ttl, {}, [&](HttpRequest&) {
    tracker->forget("s2");
    return HttpResponse{};
  });
  auto call = requestWith("POST", "s2", "{}");
  EXPECT_EQ(deletedMeanwhile(call).status, 200);
  EXPECT_EQ(tracker->stateOf("s2", ttl), McpSessionState::unknown);
}

TEST(McpSessionGate, IdsNoSessionCanHaveAreRefusedUntracked) {
  ManualClock clock;
  auto tracker = std::make_shared<McpSessionTracker>(clock.fn());
  int reached = 0;
  HttpHandler gate = mcpSessionGate(tracker, seconds(300), {}, [&](HttpRequest&) {
    ++reached;
    return HttpResponse{};
  });
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  for (const std::string& id : {std::string(129, 'a'), std::string(60000, 'a'), std::string("a b"),
                                std::string("a\x7f"), std::string("caf\xc3\xa9"), std::string("\t")}) {
    EXPECT_FALSE(mcpValidSessionId(id));
    for (const char* method : {"POST", "DELETE"}) {
      auto req = requestWith(method, id, init);
      EXPECT_EQ(gate(req).status, 404) << method << " " << id.size();
      EXPECT_EQ(tracker->stateOf(id, seconds(300)), McpSessionState::unknown);
    }
  }
  EXPECT_EQ(reached, 0);
  const std::string longest(128, '~');
  EXPECT_TRUE(mcpValidSessionId(longest));
  EXPECT_TRUE(mcpValidSessionId("!"));
  auto req = requestWith("POST", longest, init);
  EXPECT_EQ(gate(req).status, 200);
  EXPECT_EQ(tracker->stateOf(longest, seconds(300)), McpSessionState::active);
}

TEST(McpSessionGate, CarriedIdsAreBoundedButAnnouncedOnesAlwaysRecorded) {
  ManualClock clock;
  auto tracker = std::make_shared<McpSessionTracker>(clock.fn());
  const auto ttl = seconds(300);
  int reached = 0;
  std::string announce;
  HttpHandler gate = mcpSessionGate(tracker, ttl, {}, [&](HttpRequest&) {
    ++reached;
    HttpResponse r;
    if (!announce.empty()) r.headers.set("Mcp-Session-Id", announce);
    return r;
  });
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  auto t0 = clock.now;
  for (size_t i = 0; i < McpSessionTracker::maxCarriedIds; ++i)
    ASSERT_TRUE(tracker->touchCarried("carried-" + std::to_string(i)));

  // Full: a further carried id still passes to the transport, but is not kept.
  auto req = requestWith("POST", "one-more", init);
  EXPECT_EQ(gate(req).status, 200);
  EXPECT_EQ(reached, 1);
  EXPECT_EQ(tracker->stateOf("one-more", ttl), McpSessionState::unknown);
  // A session the transport announces is recorded all the same, and a kept id is refreshed.
  announce = "announced";
  req = requestWith("POST", "", init);
  EXPECT_EQ(gate(req).status, 200);
  EXPECT_EQ(tracker->stateOf("announced", ttl), McpSessionState::active);
  EXPECT_TRUE(tracker->touchCarried("carried-7"));

  // Once the old entries are over an hour old, there is room again.
  clock.now = t0 + hours(1) + seconds(1);
  announce.clear();
  req = requestWith("POST", "one-more", init);
  EXPECT_EQ(gate(req).status, 200);
  EXPECT_EQ(tracker->stateOf("one-more", ttl), McpSessionState::active);
  EXPECT_EQ(tracker->stateOf("carried-8", ttl), McpSessionState::unknown);

  // Closing ids makes no room: the closed ones are kept for their hour as well.
  auto t1 = clock.now;
  for (size_t i = 1; i < McpSessionTracker::maxCarriedIds; ++i)
    ASSERT_TRUE(tracker->touchCarried("again-" + std::to_string(i)));
  EXPECT_FALSE(tracker->touchCarried("past-the-bound"));
  for (size_t i = 1; i < 100; ++i) tracker->closeByIdle("again-" + std::to_string(i));
  EXPECT_FALSE(tracker->touchCarried("past-the-bound"));
  clock.now = t1 + hours(1) + seconds(1);
  EXPECT_TRUE(tracker->touchCarried("past-the-bound"));
}

// ---- Checks on the header alone ------------------------------------------------------------

TEST(McpHeaderCheck, OriginsOfThisHostAndLoopbackOnly) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost", true},        {"http://LOCALHOST:3000", true},
      {"https://127.0.0.1:8443", true},  {"http://127.9.9.9", true},
      {"http://[::1]:80", true},         {"https://builder.example.org", true},
      {"https://Builder.Example.org:444/x", true},
      {"http://evil.example", false},    {"null", false},
      {"", false},                       {"http://builder.example.org.evil.example", false},
      {"http://localhost.evil.example", false}, {"http://[::2]", false},
      {"http://user@evil.example", false}, {"file://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpOriginAllowed(c.origin, "builder.example.org"), c.allowed) << c.origin;
}

TEST(McpHeaderCheck, PathTokenAndOriginBeforeTheBody) {
  auto withHeaders = [](std::string path, std::vector<std::pair<std::string, std::string>> headers) {
    HttpRequest r = requestWith("POST");
    r.path = r.target = std::move(path);
    for (auto& [k, v] : headers) r.headers.set(k, v);
    return r;
  };
  auto open = mcpHeaderCheck("/mcp", "", "builder.example.org");
  EXPECT_EQ(open(withHeaders("/mcp/", {}))->status, 404);
  EXPECT_FALSE(open(withHeaders("/mcp", {})));
  EXPECT_FALSE(open(withHeaders("/mcp", {{"Origin", "http://localhost:5173"}})));
  auto refused = open(withHeaders("/mcp", {{"Origin", "http://evil.example"}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"forbidden: Origin not allowed"}})" "\n");

  LogCapture log(infoLogger());
  auto guarded = mcpHeaderCheck("/mcp", "s3cret", "builder.example.org");
  // With a token the Origin plays no part; without it the answer is 401. The connection stays
  // open unless a body is left unread, which the HTTP server decides.
  EXPECT_FALSE(guarded(withHeaders("/mcp", {{"Authorization", "Bearer s3cret"}, {"Origin", "http://evil.example"}})));
  auto unauthorized = guarded(withHeaders("/mcp", {{"Authorization", "Bearer wrong!"}}));
  ASSERT_TRUE(unauthorized);
  EXPECT_EQ(unauthorized->status, 401);
  EXPECT_FALSE(unauthorized->closeConnection);
  log.waitFor(" MCP request rejected: unauthorized POST /mcp from 192.0.2.7:40001\n");
}

TEST(McpLinks, BodyLimitAndClientAddress) {
  std::string seenAddress;
  std::optional<std::string> seenError;
  HttpHandler chain = mcpClientAddressHandler(mcpRequestBodyHandler(10, [&](HttpRequest& r) {
    seenAddress = std::any_cast<std::string>(r.context.at(std::string(mcpClientAddressKey)));
    seenError = r.bodyError ? std::optional(r.bodyError->text()) : std::nullopt;
    return HttpResponse{};
  }));
  auto fits = requestWith("POST", "", "0123456789");
  EXPECT_FALSE(chain(fits).closeConnection);
  EXPECT_EQ(seenAddress, "192.0.2.7:40001");
  EXPECT_FALSE(seenError);
  auto over = requestWith("POST", "", "0123456789A");
  EXPECT_TRUE(chain(over).closeConnection);
  EXPECT_EQ(seenError, "http: request body too large");
  auto failedEarlier = requestWith("POST", "", "");
  failedEarlier.bodyError = Error("http: request body too large");
  EXPECT_TRUE(chain(failedEarlier).closeConnection);
}

// ---- Log texts -----------------------------------------------------------------------------

TEST(McpLog, InitializeLine) {
  EXPECT_EQ(mcpInitializeLine(OrderedJson()), "MCP client initialize: empty");
  auto params = parseJsonOrdered(
      R"({"protocolVersion":"2025-06-18","capabilities":{"roots":{"listChanged":true},"elicitation":{}},)"
      R"("clientInfo":{"name":"agent<1>","version":"0.9"}})");
  ASSERT_TRUE(params);
  EXPECT_EQ(mcpInitializeLine(*params),
            "MCP client initialize: name=agent<1> version=0.9 protocol=2025-06-18 elicitation=true "
            "capabilities={\"roots\":{\"listChanged\":true},\"elicitation\":{}}");
  auto bare = parseJsonOrdered(R"({"protocolVersion":"2025-03-26","clientInfo":{"name":"x"}})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(mcpInitializeLine(*bare),
            "MCP client initialize: name=x version= protocol=2025-03-26 elicitation=false capabilities={}");
}

TEST(McpLog, SessionIdOfACall) {
  McpCallContext ctx;
  auto none = mcpSessionId(ctx);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no MCP session");
  ctx.sessionId = "abc";
  EXPECT_EQ(mcpSessionId(ctx).value(), "abc");
}

// ---- Tool builder --------------------------------------------------------------------------

TEST(McpRegistry, CommonArgumentsAndShapes) {
  McpTool close = mcpNewTool("project.close", {mcpDescription("Closes a project."),
                                               mcpHints({.readOnly = true, .idempotent = true})});
  EXPECT_EQ(close.description, mcpCommonArgumentsNote() + "Closes a project.");
  EXPECT_TRUE(close.description.starts_with("Pass `loginHashOrSharedLink` when you have the shared link."));
  EXPECT_EQ(writeJson(close.inputSchema["required"]), "[]");
  std::vector<std::string> names;
  for (const auto& [k, v] : close.inputSchema["properties"].items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"loginHashOrSharedLink", "collaboratorName"}));

  McpTool open = mcpNewTool("project.open", {mcpDescription("Opens a website."),
                                             mcpStringProperty("loginHashOrSharedLink", "Login hash.", true)});
  EXPECT_EQ(open.description, "Opens a website.");
  EXPECT_EQ(open.inputSchema["properties"].size(), 1u);
  EXPECT_EQ(writeJson(open.inputSchema["required"]), "[\"loginHashOrSharedLink\"]");

  McpTool pages = mcpNewTool("pages.create", {mcpDescription(mcpBlankCanvasNote() + "Creates a page."),
                                              mcpPageTextArgument("name", "Name.", true),
                                              mcpValuesArgument("tags", "Tags.")});
  EXPECT_EQ(writeJson(pages.inputSchema["required"]), "[\"name\"]");
  const auto& props = pages.inputSchema["properties"];
  EXPECT_EQ(writeJson(props["name"]["type"]), "[\"string\",\"object\"]");
  EXPECT_EQ(writeJson(props["name"]["additionalProperties"]), "{\"type\":\"string\"}");
  EXPECT_EQ(writeJson(props["tags"]["type"]), "[\"string\",\"array\"]");
  EXPECT_EQ(writeJson(props["tags"]["items"]), "{\"type\":\"string\"}");
  EXPECT_EQ(props["tags"]["description"], "Tags.");
  EXPECT_TRUE(pages.description.starts_with(mcpCommonArgumentsNote() +
                                            "A new website is only the blank canvas: header, body and footer."));
}

TEST(McpRegistry, CallsWithoutALinkRunInline) {
  McpTool tool = mcpNewTool("layouts.list", {mcpDescription("Lists."), mcpRunsInlineWithoutLink()});
  ASSERT_TRUE(tool.runsInline);
  // A link is looked up in the database; without one the session's project is in memory.
  for (const char* arguments : {"null", "{}", R"({"collaboratorName":"Bob"})", R"({"loginHashOrSharedLink":null})", "[1]"})
    EXPECT_TRUE(tool.runsInline(*parseJsonOrdered(arguments))) << arguments;
  for (const char* arguments : {R"({"loginHashOrSharedLink":"abc"})", R"({"loginHashOrSharedLink":""})",
                                R"({"loginHashOrSharedLink":7})"})
    EXPECT_FALSE(tool.runsInline(*parseJsonOrdered(arguments))) << arguments;
  EXPECT_FALSE(mcpNewTool("pages.list", {mcpDescription("Lists.")}).runsInline);
}

TEST(McpRegistry, GuidanceTexts) {
  const std::string& text = mcpServerInstructions();
  for (const char* quoted : {
           "templates.apply does not show the template.",
           "That reload is the first thing the user sees.",
           "Do not call layouts.apply: it draws the same frame on every site.",
           "Each piece of the page is its own element, the class that edits that piece.",
           "the builder cannot edit that block.",
           "Set width to 100% and height to auto.",
           "Do not place elements with x and y: that is a floating block.",
           "The page is not done while it would look like every other site, the menu is one line of names, or "
           "the phone does not reflow.",
           "Do not invent a price, an address, or a review the user did not give you.",
           "The builder is described only by the MCP resources tandem://composition.md and tandem://SKILL.md "
           "(resources/read).",
       })
    EXPECT_NE(text.find(quoted), std::string::npos) << quoted;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_TRUE(mcpBlankCanvasNote().ends_with(". "));
  EXPECT_NE(mcpMediaFileNote().find("`media.put` has no `url` argument and no `path` argument."), std::string::npos);
  EXPECT_TRUE(mcpMediaFileNote().ends_with(". "));
}

// ---- Listen loop ---------------------------------------------------------------------------

namespace {

// Fails its first accept with the lockdown error while `trips` lasts, then accepts as the TCP
// listener does.
class LockdownOnce final : public HttpListener {
 public:
  LockdownOnce(std::shared_ptr<HttpListener> inner, std::atomic<int>& trips) : inner_(std::move(inner)), trips_(trips) {}
  boost::asio::awaitable<Result<std::shared_ptr<HttpConnection>>> accept() override {
    if (!tripped_ && trips_-- > 0) {
      tripped_ = true;
      co_return fail(mcpLockdownError());
    }
    co_return co_await inner_->accept();
  }
  void close() override { inner_->close(); }
  std::string address() const override { return inner_->address(); }

 private:
  std::shared_ptr<HttpListener> inner_;
  std::atomic<int>& trips_;
  bool tripped_ = false;
};

// The whole answer up to the server's close; "" when the port is not open.
std::string roundTrip(boost::asio::io_context& io, unsigned short port, const std::string& request) {
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  boost::asio::write(s, boost::asio::buffer(request), ec);
  std::string out;
  boost::asio::read(s, boost::asio::dynamic_buffer(out), ec);  // until the server closes
  return out;
}

unsigned short freePort(boost::asio::io_context& io) {
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The listening MCP chain on a free loopback port: an io_context with its threads, the server
// made for a handler, and its listen loop; the destructor closes the server and stops the threads.
class ListeningMcp {
 public:
  explicit ListeningMcp(int threads) : work_(boost::asio::make_work_guard(io_)), port_(freePort(io_)) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~ListeningMcp() {
    if (listening_ && !ended_) (void)stop();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  ListeningMcp(const ListeningMcp&) = delete;
  ListeningMcp& operator=(const ListeningMcp&) = delete;

  // Makes the server with `handler` and `bodyLimit`; its guard may be set before listen().
  McpHttpServer& make(McpHandler handler, int64_t bodyLimit) {
    server_ = std::make_shared<McpHttpServer>(io_, "127.0.0.1:" + std::to_string(port_), std::move(handler),
                                              std::make_shared<const FilteredStderr>(false), bodyLimit, seconds(30));
    return *server_;
  }
  // Runs the listen loop until stop().
  void listen() {
    listening_ = true;
    boost::asio::co_spawn(
        server_->executor(),
        [this]() -> boost::asio::awaitable<void> { loopEnd_.set_value(co_await mcpListenAndServe(server_, config_)); },
        boost::asio::detached);
  }
  // Closes the server; how the listen loop ended.
  Status stop() {
    server_->close();
    ended_ = true;
    return loopEnd_.get_future().get();
  }

  // The answer to `request` on a connection of its own; "" when the port is not open.
  std::string send(const std::string& request) { return roundTrip(io_, port_, request); }
  // The answer to a POST of `body` to /mcp, tried again while the port is not open (a
  // connection may also land on a listener that is about to close).
  std::string post(std::string_view body) {
    std::string request = fmt::format(
        "POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", body.size(), body);
    std::string answer;
    for (int i = 0; i < 500 && answer.empty(); ++i) {
      answer = send(request);
      if (answer.empty()) std::this_thread::sleep_for(milliseconds(20));
    }
    return answer;
  }
  std::thread::id ioThread(size_t i) const { return threads_.at(i).get_id(); }
  unsigned short port() const { return port_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  const unsigned short port_;
  std::vector<std::thread> threads_;
  Config config_;
  std::shared_ptr<McpHttpServer> server_;
  std::promise<Status> loopEnd_;
  bool listening_ = false;
  bool ended_ = false;
};

}  // namespace

TEST(McpListenLoop, WaitsOutALockdownThenListensAgain) {
  ListeningMcp mcp(2);
  McpHandler handler;
  handler.root = [](HttpRequest& r) {
    if (r.path != "/mcp") return httpNotFound();
    HttpResponse ok;
    ok.body = "ok:" + r.body;
    return ok;
  };
  McpHttpServer& server = mcp.make(handler, 16);
  int lockdowns = 0;
  std::mutex lock;
  std::atomic<int> trips{2};
  server.guard.wrap = [&](std::shared_ptr<HttpListener> l) {
    return std::make_shared<LockdownOnce>(std::move(l), trips);
  };
  server.guard.lockdownRemaining = [&](system_clock::time_point) -> nanoseconds {
    std::scoped_lock l(lock);
    // The first lockdown lasts a moment; the second has run out by the time serving returns.
    return ++lockdowns == 1 ? milliseconds(300) : nanoseconds(0);
  };
  server.guard.rate = [] { return int64_t{200}; };

  LogCapture log(infoLogger());
  mcp.listen();

  log.waitFor("MCP lockdown over: listening again on 127.0.0.1:" + std::to_string(mcp.port()));
  auto lines = log.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(19), " MCP endpoint under attack: 200 connections within 1m0s, not listening for 0s\n");
  // Listening again, and the run-out lockdown after it did not end the loop either.
  std::string answer = mcp.post("hi");
  EXPECT_NE(answer.find("HTTP/1.1 200 OK"), std::string::npos) << answer;
  EXPECT_NE(answer.find("ok:hi"), std::string::npos);

  // Other paths get the plain 404; a body over the limit reaches the handler with its error and
  // the connection closes after the answer.
  std::string missing = mcp.send("GET /mcp/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(missing.find("HTTP/1.1 404 Not Found"), std::string::npos);
  EXPECT_NE(missing.find("404 page not found\n"), std::string::npos);
  std::string big = mcp.send("POST /mcp HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\n\r\n" + std::string(40, 'y'));
  EXPECT_NE(big.find("Connection: close"), std::string::npos) << big;

  auto status = mcp.stop();
  ASSERT_FALSE(status);
  EXPECT_TRUE(isHttpServerClosed(status.error())) << status.error().text();
  EXPECT_GE(lockdowns, 2);
}

TEST(McpListenLoop, HandlesRequestsThatCannotBlockOnTheIoThread) {
  ListeningMcp mcp(1);
  McpHandler handler;
  handler.root = [ioThread = mcp.ioThread(0)](HttpRequest&) {
    HttpResponse answer;
    answer.body = std::this_thread::get_id() == ioThread ? "on io" : "on pool";
    return answer;
  };
  handler.runsInline = [](const HttpRequest& r) { return r.body == "quick"; };
  mcp.make(handler, 0);
  mcp.listen();

  auto bodyOf = [](const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); };
  EXPECT_EQ(bodyOf(mcp.post("quick")), "on io");
  EXPECT_EQ(bodyOf(mcp.post("slow")), "on pool");
  (void)mcp.stop();
}
