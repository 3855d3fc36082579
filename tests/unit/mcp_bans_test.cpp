/*
 * Checks how failed attempts to open a project lead from counting, to a ban on the address, to
 * closed connections. The store tests pass explicit times, so hours go by without waiting. The
 * fixture tests run on the real clock and feed failures through a call context that names an
 * address and perhaps a connection; the outcome is read from the log lines and from which
 * connections are closed. Those connections wrap sockets that are never opened, so no network
 * traffic takes place.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/log.hpp"
#include "mcp/bans.hpp"
#include "mcp/guard.hpp"
#include "net/http_server.hpp"
#include "mcp/projects.hpp"
#include "mcp/mcp_stores.hpp"
#include "server/state.hpp"

using namespace tandem;
using tandem::testutil::McpLines;
using namespace std::chrono;
namespace asio = boost::asio;

namespace {

// An arbitrary fixed start; the store is handed each time as an argument, so offsets from here
// replace waiting.
const McpClock::time_point t0 = McpClock::time_point{} + 1000h;


}  // namespace

TEST(McpBans, FailCountsBansAndExtends) {
  struct Step {
    nanoseconds at;  // after t0
    std::string address;
    // Failures counted towards a ban; 0 while the address is banned, when `guesses` counts
    // instead.
    int64_t count;
    bool banStarted;
    int64_t guesses;
    // Turns true at the third guess of a ban and stays true for later ones.
    bool reached;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::string a = "192.0.2.1";
  // The gap is measured from the previous failure, not the first: at 118min the count is 3 because
  // 59min was the last one. A guess restarts the hour of the ban: begun at 0, it would end at
  // 60min, the guess at 59min moves that to 119min and the one at 118min to 178min, so 119min and
  // 120min are still guesses. A ban is over at exactly its end, so a failure at 1h counts as 1.
  const std::vector<Case> cases = {
      {"five in a row ban",
       {{0s, a, 1, false, 0, false},
        {1min, a, 2, false, 0, false},
        {2min, a, 3, false, 0, false},
        {3min, a, 4, false, 0, false},
        {4min, a, 5, true, 0, false}}},
      {"59 minutes apart keep counting", {{0s, a, 1, false, 0, false}, {59min, a, 2, false, 0, false}, {118min, a, 3, false, 0, false}}},
      {"a gap of exactly one hour starts again", {{0s, a, 1, false, 0, false}, {1h, a, 1, false, 0, false}}},
      {"addresses count apart", {{0s, a, 1, false, 0, false}, {1s, "192.0.2.2", 1, false, 0, false}, {2s, a, 2, false, 0, false}}},
      {"failures while banned are guesses",
       {{0s, a, 1, false, 0, false},
        {0s, a, 2, false, 0, false},
        {0s, a, 3, false, 0, false},
        {0s, a, 4, false, 0, false},
        {0s, a, 5, true, 0, false},
        {59min, a, 0, false, 1, false},
        {118min, a, 0, false, 2, false},  // the first guess extended the ban
        {119min, a, 0, false, 3, true},
        {120min, a, 0, false, 4, true}}},
      {"once the ban ends counting starts anew",
       {{0s, a, 1, false, 0, false},
        {0s, a, 2, false, 0, false},
        {0s, a, 3, false, 0, false},
        {0s, a, 4, false, 0, false},
        {0s, a, 5, true, 0, false},
        {1h, a, 1, false, 0, false}}},
      {"an empty address records nothing", {{0s, "", 0, false, 0, false}, {1s, "", 0, false, 0, false}}},
  };
  for (const auto& c : cases) {
    // A fresh store for each case, as the cases reuse the same address.
    McpFailedAttemptStore store;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      auto got = store.fail(s.address, t0 + s.at);
      std::string where = c.name + ", failure " + std::to_string(i + 1);
      EXPECT_EQ(got.count, s.count) << where;
      EXPECT_EQ(got.banStarted, s.banStarted) << where;
      EXPECT_EQ(got.guesses, s.guesses) << where;
      EXPECT_EQ(got.guessesReached, s.reached) << where;
      if (!s.address.empty()) {
        // No duration was set on this store, so this also pins the default of one hour.
        EXPECT_EQ(got.banDuration, 1h) << where;
      }
    }
  }
}

TEST(McpBans, BanOfAndPrune) {
  McpFailedAttemptStore store;
  // The counting window follows this value too: below, a counter is forgotten after 10 minutes and
  // not after an hour.
  store.setBanDuration(10min);
  const std::string a = "192.0.2.1", b = "192.0.2.2";
  EXPECT_EQ(store.banOf("", t0), 0ns);
  EXPECT_EQ(store.banOf(a, t0), 0ns);
  for (int i = 0; i < 5; ++i) store.fail(a, t0);
  // Five failures at t0 ban until t0 + 10min, so 6 minutes are left after 4, and none at exactly
  // 10.
  EXPECT_EQ(store.banOf(a, t0 + 4min), 6min);
  EXPECT_EQ(store.banOf(a, t0 + 10min), 0ns);
  // The ended ban was deleted: the next failure counts from 1.
  EXPECT_EQ(store.fail(a, t0 + 10min).count, 1);

  for (int i = 0; i < 5; ++i) store.fail(b, t0);
  // One minute before b's ban ends, so this prune must leave it in place.
  store.prune(t0 + 9min);
  EXPECT_EQ(store.banOf(b, t0 + 9min), 1min);
  // This failure also sets the counter's time to t0 + 9min, from which the 10 minutes of the next
  // prune are reckoned.
  EXPECT_EQ(store.fail(a, t0 + 9min).count, 2);  // the counter outlived the prune
  store.prune(t0 + 19min);                          // a's counter is 10 minutes old now
  EXPECT_EQ(store.fail(a, t0 + 19min).count, 1);
  // Asked for t0, when a stored ban would still have time left, so 0 can only mean that the entry
  // is gone.
  EXPECT_EQ(store.banOf(b, t0), 0ns);  // b's ended ban went with that prune
}

class McpFailedLinkTest : public ::testing::Test {
 protected:
  McpFailedLinkTest() : state(Config{}) { stores.failedAttempts.setBanDuration(1h); }
  // Runs before the members are destroyed, so the stores are still there. Some connections were
  // already closed by the test, so closing one again has to be harmless.
  ~McpFailedLinkTest() override {
    for (auto& t : tracked) t->close();
    for (const auto& id : sessions) stores.projects.remove(id);
  }

  // A tracked connection of `address` in the fixture's registry; with `project`, a session
  // seen on it is bound to a website.
  std::shared_ptr<McpTrackedConn> connect(const std::string& address, bool project) {
    // `http` and `tracked` grow together, so http[i] belongs to the i-th call of connect, counted
    // from 0. The tests rely on that order.
    http.push_back(std::make_shared<HttpConnection>(asio::ip::tcp::socket(io)));
    tracked.push_back(std::make_shared<McpTrackedConn>(http.back(), address, stores.trackedConns, McpClock::now()));
    stores.trackedConns.add(address, tracked.back());
    if (project) {
      // The running number keeps ids distinct when one address has several connections, so each
      // gets a project binding of its own.
      std::string id = "session-" + std::to_string(tracked.size()) + "-" + address;
      McpProject p;
      p.domain = "example.com";
      stores.projects.set(id, p);
      sessions.push_back(id);
      tracked.back()->rememberSession(id);
    }
    return tracked.back();
  }

  // The context of a tool call carried by `conn` from `address`.
  McpCallContext call(const std::string& address, const std::shared_ptr<McpTrackedConn>& conn) {
    // The context holds only a raw pointer, so the fixture owns the request. Holding it by
    // unique_ptr keeps its address fixed when the vector grows.
    auto& r = requests.emplace_back(std::make_unique<HttpRequest>());
    // A port is added as on a real peer address; the expected log lines name the address without
    // it.
    r->remoteAddress = address.empty() ? "" : address + ":40000";
    r->context[std::string(mcpClientAddressKey)] = r->remoteAddress;
    // Without a connection the key is left out, so the failure has no carrier that could be
    // closed.
    if (conn) r->context[std::string(mcpClientConnKey)] = conn;
    return McpCallContext{"s", r.get()};
  }

  // Destruction runs in reverse order: requests and connections go before the io_context their
  // sockets use and before the stores that the tracked connections were registered in. Keep new
  // members in that order.
  State state;
  McpStores stores;
  asio::io_context io;
  McpLines lines;
  std::vector<std::shared_ptr<HttpConnection>> http;
  std::vector<std::shared_ptr<McpTrackedConn>> tracked;
  std::vector<std::string> sessions;
  std::vector<std::unique_ptr<HttpRequest>> requests;
};

TEST_F(McpFailedLinkTest, FromCountingToBanToEveryConnection) {
  const std::string a = "198.51.100.7";
  auto plain1 = connect(a, false);
  auto kept1 = connect(a, true);
  auto plain2 = connect(a, false);
  auto kept2 = connect(a, true);
  auto kept3 = connect(a, true);
  auto other = connect("198.51.100.8", false);

  for (int i = 1; i <= 4; ++i) {
    mcpRecordFailedLink(state, stores, call(a, kept1));
    EXPECT_EQ(lines.take(), (std::vector<std::string>{fmt::format(
                                "MCP project.open failed: address {}, {} of 5 attempts", a, i)}));
  }
  // The fifth failure starts the ban. Connections 0 and 2 have no project and are closed; 1, 3 and
  // 4 are kept, even though 1 carried the failure.
  mcpRecordFailedLink(state, stores, call(a, kept1));
  EXPECT_EQ(lines.take(), (std::vector<std::string>{
                              "MCP address banned: 198.51.100.7, after 5 failed attempts to open a project, for 1h0m0s",
                              "MCP connections closed: 2 of address 198.51.100.7, 3 with a project open were kept"}));
  EXPECT_TRUE(http[0]->isClosed());
  EXPECT_TRUE(http[2]->isClosed());
  EXPECT_FALSE(http[1]->isClosed());
  EXPECT_FALSE(http[5]->isClosed());

  // The first two failures while banned close the connection that carried them.
  mcpRecordFailedLink(state, stores, call(a, kept1));
  mcpRecordFailedLink(state, stores, call(a, kept2));
  EXPECT_EQ(lines.take(), (std::vector<std::string>{
                              "MCP address ban extended: 198.51.100.7, after 1 of 3 failed attempts while banned, for 1h0m0s",
                              "MCP connection closed: 198.51.100.7, its attempt failed while its address was banned",
                              "MCP address ban extended: 198.51.100.7, after 2 of 3 failed attempts while banned, for 1h0m0s",
                              "MCP connection closed: 198.51.100.7, its attempt failed while its address was banned"}));
  EXPECT_TRUE(http[1]->isClosed());
  EXPECT_TRUE(http[3]->isClosed());
  EXPECT_FALSE(http[4]->isClosed());
  // Compared loosely because the real clock runs on: the last guess set a full hour, of which a
  // moment has passed.
  EXPECT_GT(stores.failedAttempts.banOf(a, McpClock::now()), 59min);

  // From the third on, every connection of the address goes, open project or not.
  connect(a, true);
  // With no carrier the effect on the whole address stands alone. Connections 4 and 6 are the ones
  // still open, hence "2 of address" in the line.
  mcpRecordFailedLink(state, stores, call(a, nullptr));
  EXPECT_EQ(lines.take(), (std::vector<std::string>{
                              "MCP address ban extended: 198.51.100.7, after 3 of 3 failed attempts while banned, for 1h0m0s",
                              "MCP connections closed: 2 of address 198.51.100.7, every connection of it"}));
  EXPECT_TRUE(http[4]->isClosed());
  EXPECT_TRUE(http[6]->isClosed());
  // The guess count runs on past the limit, and with nothing left to close only the extension is
  // logged.
  mcpRecordFailedLink(state, stores, call(a, kept3));
  EXPECT_EQ(lines.take(), (std::vector<std::string>{
                              "MCP address ban extended: 198.51.100.7, after 4 of 3 failed attempts while banned, for 1h0m0s"}));
  EXPECT_FALSE(http[5]->isClosed());
  (void)plain1, (void)plain2, (void)other;
}

TEST_F(McpFailedLinkTest, NoAddressRecordsNothing) {
  mcpRecordFailedLink(state, stores, call("", nullptr));
  // A context without a request has no address to look up, and must be treated like an empty one.
  mcpRecordFailedLink(state, stores, McpCallContext{"s", nullptr});
  EXPECT_TRUE(lines.take().empty());
}

TEST_F(McpFailedLinkTest, LinesAfterANewBan) {
  struct Case {
    int withProject, without;
    std::vector<std::string> want;  // {address} stands for the address
  };
  // The wording depends on which of the two groups is empty: both present gives the count closed
  // and the count kept, one alone gives its own line, and an address without connections logs
  // nothing.
  const std::vector<Case> cases = {
      {1, 2, {"MCP connections closed: 2 of address {}, 1 with a project open were kept"}},
      {0, 3, {"MCP connections closed: 3 of address {}"}},
      {2, 0, {"MCP connections kept: 2 of address {}, they have a project open"}},
      {0, 0, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string address = "203.0.113." + std::to_string(++n);
    for (int i = 0; i < c.withProject; ++i) connect(address, true);
    for (int i = 0; i < c.without; ++i) connect(address, false);
    // Called directly, without any recorded failure, so no counting or ban lines mix with the
    // expected ones.
    disconnectMcpClients(state, stores, address);
    std::vector<std::string> want;
    // The pattern is only known at run time, so fmt needs fmt::runtime to skip its compile-time
    // check.
    for (const auto& w : c.want) want.push_back(fmt::format(fmt::runtime(w), address));
    EXPECT_EQ(lines.take(), want) << address;
  }
}

TEST_F(McpFailedLinkTest, OpenProjectNeedsABoundDomain) {
  auto conn = connect("203.0.113.50", false);
  EXPECT_FALSE(mcpConnHasOpenProject(state, stores, *conn));
  // A stored project with an empty domain does not count as open.
  stores.projects.set("no-domain", McpProject{});
  sessions.push_back("no-domain");
  conn->rememberSession("no-domain");
  EXPECT_FALSE(mcpConnHasOpenProject(state, stores, *conn));
  // This id was never put into the project store, so the session is known to the connection only.
  conn->rememberSession("unbound");
  EXPECT_FALSE(mcpConnHasOpenProject(state, stores, *conn));
  McpProject p;
  p.domain = "example.org";
  stores.projects.set("bound", p);
  sessions.push_back("bound");
  conn->rememberSession("bound");
  // One bound session is enough; the two remembered earlier do not hold it back.
  EXPECT_TRUE(mcpConnHasOpenProject(state, stores, *conn));
}
