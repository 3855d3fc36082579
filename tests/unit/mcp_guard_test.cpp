/*
 * Tests the guard in front of the MCP endpoint, from the flood rule and the cap on open
 * connections up to the listener that joins them with the bans. The parts meet in McpConnections,
 * a registry by address: a tracked connection is entered when admitted, marked active by the
 * request handlers and taken out when closed. The rule tests pass made-up times in and need no
 * waiting, while the listener test uses real loopback sockets, where the order of the steps
 * decides which connection is dropped, admitted or refused.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.hpp"
#include "mcp/bans.hpp"
#include "mcp/chain.hpp"
#include "mcp/endpoint.hpp"
#include "mcp/guard.hpp"
#include "mcp/mcp_stores.hpp"
#include "net/http_server.hpp"

using namespace tandem;
using tandem::testutil::McpLines;
using namespace std::chrono;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Times counted from a fixed point are handed to the code under test, so the results don't depend
// on the machine's clock.
const McpClock::time_point t0 = McpClock::time_point{} + 1000h;

// The messages of mcpLog lines, without their time stamps.

// A real connection object over a socket that was never connected: enough to be tracked,
// touched and closed.
struct Conns {
  // Declared first so that it is destroyed last: the sockets inside the connections must not
  // outlive their io_context.
  asio::io_context io;
  std::vector<std::shared_ptr<HttpConnection>> http;
  std::vector<std::shared_ptr<McpTrackedConn>> tracked;

  // http and tracked grow together, so one index names the same connection in both. A tracked
  // connection reaches back into the registry when it closes, so the tests declare the registry
  // before Conns.
  std::shared_ptr<McpTrackedConn> add(McpConnections& registry, const std::string& address,
                                      McpClock::time_point activity) {
    http.push_back(std::make_shared<HttpConnection>(tcp::socket(io)));
    tracked.push_back(std::make_shared<McpTrackedConn>(http.back(), address, registry, activity));
    registry.add(address, tracked.back());
    return tracked.back();
  }
};

}  // namespace

TEST(McpGuard, HostPart) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:5000", "127.0.0.1"}, {"[::1]:443", "::1"}, {"example.com:80", "example.com"},
      {"10.0.0.1", "10.0.0.1"},        {"::1", "::1"},       {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpHostPart(c.in), c.want) << c.in;
}

// record is true for the connection that starts a lockdown: at rate N, when it and the N-1 before
// it span less than 60 s. At rate 3, connections at 0 s, 30 s and 60 s span exactly 60 s and pass,
// but 30 s, 60 s and 61 s span 31 s and start one.
TEST(McpGuard, FloodRule) {
  struct Case {
    std::string name;
    int64_t rate;
    std::vector<milliseconds> at;  // after t0
    std::vector<bool> lockdown;
  };
  const std::vector<Case> cases = {
      {"third within the window", 3, {0ms, 1s, 2s}, {false, false, true}},
      {"first of the last three exactly 60 s old", 3, {0ms, 30s, 60s}, {false, false, false}},
      {"after the old one dropped, the next within the window", 3, {0ms, 30s, 60s, 61s},
       {false, false, false, true}},
      {"counting starts anew after a lockdown", 2, {0ms, 1s, 2s, 3s}, {false, true, false, true}},
      {"rate 1: every connection", 1, {0ms, 1s, 2h}, {true, true, true}},
      {"rate 200 within 59.999 s", 200, {}, {}},
  };
  for (auto c : cases) {
    if (c.rate == 200) {
      // Spreads the connections up to 199 * 59999 / 199 = 59999 ms, one millisecond inside the
      // window. Dividing first would end at 301 * 199 = 59899 ms and miss the edge.
      for (int i = 0; i < 200; ++i) c.at.push_back(milliseconds(i * 59999 / 199));
      c.lockdown.assign(199, false);
      c.lockdown.push_back(true);
    }
    McpDDoSGuard guard;
    // The 10 s lockdown doesn't silence record: at rate 2 it starts at 1 s, yet the connections at
    // 2 s and 3 s are counted from zero and give false, then true.
    guard.setLimits(c.rate, 10s);
    for (size_t i = 0; i < c.at.size(); ++i)
      EXPECT_EQ(guard.record(t0 + c.at[i]), c.lockdown[i]) << c.name << ", connection " << i + 1;
  }
}

TEST(McpGuard, LockdownEndsByTime) {
  McpDDoSGuard guard;
  EXPECT_EQ(guard.rateLimit(), 200);
  EXPECT_EQ(guard.lockdownRemaining(t0), 0ns);
  guard.setLimits(1, 10s);
  EXPECT_EQ(guard.rateLimit(), 1);
  ASSERT_TRUE(guard.record(t0));
  // 10 s - 4 s = 6 s, and asking leaves the lockdown standing. Asking at its end erases it, so
  // these queries can't be reordered: the earlier time asked for last would otherwise give 5 s.
  EXPECT_EQ(guard.lockdownRemaining(t0 + 4s), 6s);
  EXPECT_EQ(guard.lockdownRemaining(t0 + 10s), 0ns);
  EXPECT_EQ(guard.lockdownRemaining(t0 + 5s), 0ns);  // cleared once it had passed
}

// evict closes as many connections as exceed the limit, by oldest activity, and spares the one
// passed in. With limit 2 and activities 10, 5, 20, 0 it closes index 1 and then 0, although the
// new one at 0 s is quieter than both.
TEST(McpGuard, EvictClosesTheQuietestButNeverTheNewOne) {
  struct Case {
    std::string name;
    int64_t limit;
    std::vector<int> activity;  // seconds after t0; the last one is the new connection
    std::vector<size_t> closed;  // indexes, quietest first
  };
  const std::vector<Case> cases = {
      {"one over the limit", 3, {10, 5, 20, 30}, {1}},
      {"the new one is the quietest", 2, {10, 5, 20, 0}, {1, 0}},
      {"at the limit", 4, {10, 5, 20, 30}, {}},
      {"no limit", 0, {10, 5, 20, 30}, {}},
      {"two addresses, three over", 2, {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    McpConnections registry;
    registry.setLimit(c.limit);
    Conns conns;
    // Addresses alternate to show that the limit counts over all of them: six connections with
    // limit 2 close four, where a limit per address would close one of each three.
    for (size_t i = 0; i < c.activity.size(); ++i)
      conns.add(registry, i % 2 ? "192.0.2.1" : "192.0.2.2", t0 + seconds(c.activity[i]));
    auto closed = registry.evict(*conns.tracked.back());
    std::vector<size_t> got;
    for (const auto& conn : closed)
      got.push_back(std::find(conns.tracked.begin(), conns.tracked.end(), conn) - conns.tracked.begin());
    EXPECT_EQ(got, c.closed) << c.name;
    for (size_t i = 0; i < conns.tracked.size(); ++i) {
      bool wantClosed = std::find(c.closed.begin(), c.closed.end(), i) != c.closed.end();
      EXPECT_EQ(conns.http[i]->isClosed(), wantClosed) << c.name << ", connection " << i;
      EXPECT_EQ(registry.find(conns.tracked[i]->address(), *conns.http[i]) != nullptr, !wantClosed)
          << c.name << ", connection " << i;
    }
  }
}

TEST(McpGuard, AddressLeavesWithItsLastConnection) {
  McpConnections registry;
  Conns conns;
  auto a = conns.add(registry, "192.0.2.1", t0);
  auto b = conns.add(registry, "192.0.2.1", t0);
  conns.add(registry, "", t0);  // ignored
  // Accepting each connection turns disconnect into a plain count of what is still registered for
  // the address.
  auto keepAll = [](const McpTrackedConn&) { return true; };
  EXPECT_EQ(registry.disconnect("192.0.2.1", keepAll).kept, 2);
  a->close();
  a->close();  // harmless
  EXPECT_EQ(registry.disconnect("192.0.2.1", keepAll).kept, 1);
  EXPECT_TRUE(conns.http[0]->isClosed());
  EXPECT_FALSE(conns.http[1]->isClosed());
  b->close();
  auto none = registry.disconnect("192.0.2.1", keepAll);
  EXPECT_EQ(none.kept + none.closed, 0);
  EXPECT_EQ(registry.disconnect("").closed, 0);
}

TEST(McpGuard, DisconnectKeepsWhatTheTestAccepts) {
  McpConnections registry;
  Conns conns;
  conns.add(registry, "192.0.2.1", t0);
  auto keep = conns.add(registry, "192.0.2.1", t0);
  conns.add(registry, "192.0.2.1", t0);
  conns.add(registry, "192.0.2.9", t0);
  // The one to keep is picked by identity, as the three share address and activity time. The later
  // call without a test closes what this one kept.
  auto counts = registry.disconnect("192.0.2.1", [&](const McpTrackedConn& c) { return &c == keep.get(); });
  EXPECT_EQ(counts.closed, 2);
  EXPECT_EQ(counts.kept, 1);
  EXPECT_EQ(registry.disconnect("192.0.2.1").closed, 1);
  EXPECT_FALSE(conns.http[3]->isClosed());
}

TEST(McpGuard, ConnectionLinkTouchesAndRemembersSessions) {
  McpConnections registry;
  Conns conns;
  const McpClock::time_point accepted{};
  auto tracked = conns.add(registry, "192.0.2.1", accepted);
  tracked->rememberSession("");
  EXPECT_TRUE(tracked->knownSessions().empty());

  conns.http[0]->context[std::string(mcpClientConnKey)] = tracked;
  std::string seenAddress;
  // By the time the lambda runs, the context yields the tracked connection and the address without
  // its port. Passing through the handlers also updates the last activity and records the
  // Mcp-Session-Id header, a repeated id just once.
  HttpHandler link = mcpClientAddressHandler(mcpClientConnHandler([&](HttpRequest& r) {
    seenAddress = mcpClientAddress(r.context);
    EXPECT_EQ(mcpClientConn(r.context), tracked);
    return HttpResponse{};
  }));
  for (std::string id : {"s-1", "s-2", "s-1", ""}) {
    HttpRequest request;
    request.method = "POST";
    request.remoteAddress = "192.0.2.1:4711";
    request.context = conns.http[0]->context;
    if (!id.empty()) request.headers.set("Mcp-Session-Id", id);
    link(request);
  }
  EXPECT_EQ(seenAddress, "192.0.2.1");
  EXPECT_GT(tracked->lastActivity(), accepted);
  auto ids = tracked->knownSessions();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"s-1", "s-2"}));
  // Ids a client makes up without end: the latest ones are kept, s-1 seen again among them.
  for (size_t i = 0; i < 10 * McpTrackedConn::maxSessionsPerConnection; ++i) {
    tracked->rememberSession(fmt::format("made-up-{}", i));
    // s-1 is refreshed in every eighth round, so at most seven made-up ids are newer than it at
    // the end and it outlives the cap. s-2 is never refreshed and gets pushed out.
    if (i % 8 == 0) tracked->rememberSession("s-1");
  }
  ids = tracked->knownSessions();
  EXPECT_EQ(ids.size(), McpTrackedConn::maxSessionsPerConnection);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "s-1"), ids.end());
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "s-2"), ids.end());

  EXPECT_EQ(mcpClientConn({}), nullptr);
  EXPECT_EQ(mcpClientAddress({}), "");
}

// The ban listener over a real TCP listener: a banned address is dropped with its line and
// accepting goes on; the admitted connection is tracked and the context hook finds it; with
// the rate 1 the next connection starts a lockdown.
TEST(McpGuard, BanListenerDropsBannedAddressesAndTracksTheOthers) {
  McpLines lines;
  asio::io_context io;
  // A port out of range fails before any address is resolved, as the listen step words it.
  auto outOfRange = listenTcp(asio::make_strand(io), "0.0.0.0:70000");
  ASSERT_FALSE(outOfRange);
  EXPECT_EQ(outOfRange.error().text(), "listen tcp: address 70000: invalid port");
  auto listener = listenTcp(asio::make_strand(io), "127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().text();
  auto port = static_cast<unsigned short>(std::stoi((*listener)->address().substr(10)));
  McpStores stores;
  auto guarded = mcpBanListener(*listener, stores.ddos, stores.failedAttempts, stores.trackedConns);

  const std::string banned = "127.0.0.2";
  stores.failedAttempts.setBanDuration(1h);
  for (int i = 0; i < 5; ++i) stores.failedAttempts.fail(banned, McpClock::now());
  ASSERT_GT(stores.failedAttempts.banOf(banned, McpClock::now()), 0ns);

  // Both connect before the listener accepts: the backlog hands them out in order.
  asio::io_context client;
  tcp::socket fromBanned(client), fromOther(client), third(client);
  fromBanned.open(tcp::v4());
  fromBanned.bind(tcp::endpoint(asio::ip::make_address(banned), 0));
  fromBanned.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  fromOther.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));

  std::shared_ptr<HttpConnection> admitted;
  std::optional<Error> lockdown;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // One accept call meets two connections here: it drops the banned one, goes on waiting and
        // returns the other.
        auto first = co_await guarded->accept();
        if (first) admitted = *first;
        // Lowered only now: with rate 1 set earlier, the connection meant to be admitted would
        // start the lockdown itself.
        stores.ddos.setLimits(1, 600s);
        third.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        auto second = co_await guarded->accept();
        if (!second) lockdown = second.error();
      },
      asio::detached);
  // Returns once the coroutine has finished both accepts, so the locals it captured by reference
  // outlive its use of them.
  io.run();

  ASSERT_TRUE(admitted);
  EXPECT_EQ(mcpHostPart(admitted->remoteAddress()), "127.0.0.1");
  mcpConnContext(stores.trackedConns, *admitted);
  auto tracked = mcpClientConn(admitted->context);
  ASSERT_TRUE(tracked);
  EXPECT_EQ(tracked->address(), "127.0.0.1");

  ASSERT_TRUE(lockdown);
  EXPECT_EQ(lockdown->text(), "the MCP endpoint is in lockdown");
  EXPECT_TRUE(isMcpLockdownError(*lockdown));
  EXPECT_GT(stores.ddos.lockdownRemaining(McpClock::now()), 599s);

  // The banned and the lockdown connections were closed by the service.
  for (tcp::socket* s : {&fromBanned, &third}) {
    char byte;
    boost::system::error_code ec;
    asio::read(*s, asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  // The lockdown is reported through the error of accept and adds no line here. Slightly less than
  // an hour is left when the ban line is written, so its text shows a rounded time.
  auto got = lines.lines();
  EXPECT_EQ(got, (std::vector<std::string>{"MCP connection dropped: address 127.0.0.2 is banned for another 1h0m0s"}));

  tracked->close();
  EXPECT_EQ(stores.trackedConns.find("127.0.0.1", *admitted), nullptr);
}
