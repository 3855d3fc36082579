/*
 * Runs the admin console on a loopback port inside the test process, talks to it over real TCP and
 * compares both the replies and the log lines. Console owns the server side and its two threads,
 * ConsoleClient cuts the reply stream at each prompt, and LogCapture lets a test wait for what the
 * server side has done. Tests that start a console declare the log capture and the State before
 * it, so destruction ends the accept task while both still exist.
 */
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "mysql_fixture.hpp"
#include "server/admin_console.hpp"
#include "server/state.hpp"
#include "test_util.hpp"

namespace tandem {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr std::string_view banner = "Builder collaboration (type 'help' to get more info)\r\n\r\n";
// No line end follows the prompt, so its seven bytes at the end of the buffer are the only sign
// that a reply is complete.
constexpr std::string_view prompt = "admin> ";
constexpr std::string_view helpText =
    "Builder collaboration admin for monitoring and debugging service.\r\n\r\nCommands:\r\n"
    "  help                     - show this help\r\n"
    "  exit                     - close connection\r\n"
    "  clear                    - clear screen\r\n"
    "  debug                    - run some debug code\r\n"
    "  num-clients [<website>]  - show number or connected clients\r\n"
    "  list-websites            - show list of websites that have clients\r\n"
    "  list-clients <website>   - show list of clients in website\r\n\r\n";

// The lines of both loggers as written, so that tests can wait for one.
struct LogCapture : testutil::LogLines {
  LogCapture() : LogLines(Form::asWritten, {&infoLogger(), &errorLogger()}) {}
  void waitFor(const std::string& line) {
    // Compares the whole line, so the argument must carry its final line feed.
    LogLines::waitFor([&](const std::string& l) { return l == line; });
  }
  // Looks only at lines captured so far and does not wait. Call it after something that proves the
  // line would already be there, such as waitFor on a later line or Console::stop.
  bool has(std::string_view prefix) {
    return any([&](const std::string& l) { return l.starts_with(prefix); });
  }
};

// A running console: an io_context with threads, a listener on a free port and its accept task.
class Console {
 public:
  // The work guard keeps run() from returning while there is nothing to do. Port 0 lets the system
  // choose a free port, so tests can run side by side.
  explicit Console(State& state) : work_(asio::make_work_guard(io_)) {
    auto l = AdminListener::listen(io_.get_executor(), 0);
    EXPECT_TRUE(l) << (l ? "" : l.error().text());
    listener_ = *l;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // The completion handler runs whether the task returns or throws. The exception is dropped,
    // since stop() only needs to know that the task is over.
    asio::co_spawn(listener_->executor(),
                   acceptAdminConnections(listener_->address(), listener_, stopping_, state),
                   [this](std::exception_ptr) { ended_.set_value(); });
  }
  ~Console() {
    // Does nothing if the test has already stopped the console. The io_context is stopped only
    // after the accept task has ended, because that task needs a running thread to finish; the
    // joins must come before the vector goes, as destroying a joinable thread terminates the
    // process.
    stop(true);
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Closes the listener and waits for the accept task to end.
  void stop(bool markStopping) {
    // A second pass would call get_future() again, which throws, so the destructor relies on this
    // check after an explicit stop.
    if (stopped_) return;
    stopped_ = true;
    // Set before the close, so that the accept task woken by it already sees whether this is an
    // orderly stop.
    stopping_ = markStopping;
    listener_->close();
    ended_.get_future().wait();
  }
  uint16_t port() const { return listener_->port(); }
  const std::string& address() const { return listener_->address(); }

 private:
  // Declared first and so destroyed last: the work guard and the listener both use it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<AdminListener> listener_;
  // Written by the test thread while the accept task may read it on one of the io threads.
  std::atomic<bool> stopping_{false};
  std::promise<void> ended_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// A blocking console client.
class ConsoleClient {
 public:
  // The client's own io_context is never run, since it uses only synchronous calls.
  explicit ConsoleClient(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
    // Only so that a broken server fails the test instead of hanging it.
    timeval tv{60, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Everything up to and including the next prompt, the prompt cut off.
  std::string untilPrompt() {
    boost::system::error_code ec;
    // Tested before reading, so a prompt already in the buffer is enough. It must be the last
    // thing received, which holds as long as one command is sent at a time.
    while (!std::string_view(buf_).ends_with(prompt)) {
      char c[4096];
      size_t n = socket_.read_some(asio::buffer(c), ec);
      // A failed read puts its message in angle brackets after the partial text, so the caller's
      // comparison fails and shows the reason.
      if (ec) return buf_ + "<" + ec.message() + ">";
      buf_.append(c, n);
    }
    std::string out = buf_.substr(0, buf_.size() - prompt.size());
    buf_.clear();
    return out;
  }
  // Sends a line and returns the reply before the next prompt.
  std::string command(const std::string& line) {
    send(line);
    return untilPrompt();
  }
  // Adds no line feed. Callers supply it, or leave it out to send an unfinished line.
  void send(const std::string& text) { asio::write(socket_, asio::buffer(text)); }
  // Reads to the end of the stream; what came before it.
  std::string rest() {
    boost::system::error_code ec;
    std::string out = buf_;
    char c[4096];
    for (;;) {
      size_t n = socket_.read_some(asio::buffer(c), ec);
      // Only an orderly end gives the bare text; a reset or a timeout is appended, so comparing
      // with "" also proves a clean close.
      if (ec) return ec == asio::error::eof ? out : out + "<" + ec.message() + ">";
      out.append(c, n);
    }
  }
  void close() { socket_.close(); }
  // Closes with a reset instead of an orderly end.
  void reset() {
    // Lingering for zero seconds makes close() drop the connection with a reset.
    linger l{1, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    socket_.close();
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  std::string buf_;
};

class AdminConsoleTest : public MysqlSuite {
 protected:
  static void SetUpTestSuite() {
    // The first column holds the login hashes that Alice and Bob present below, both for
    // a.example.
    startServer({
        {"0123456789abcdef0123456789abcdef", "a.example", "a.example"},
        {"fedcba9876543210fedcba9876543210", "a.example", "a.example"},
    });
  }
  static Config config() {
    Config c;
    c.host = "localhost";
    c.port = 1;
    c.db.push_back(server->socketConfig());
    return c;
  }
};

TEST_F(AdminConsoleTest, EveryCommandOverTcp) {
  LogCapture logs;
  State state(config());
  Client alice;
  alice.website = "a.example";
  alice.lh = "0123456789abcdef0123456789abcdef";
  alice.name = "Alice";
  alice.isAdmin = true;
  Client bob = alice;
  bob.lh = "fedcba9876543210fedcba9876543210";
  bob.name = "Bob";
  bob.isAdmin = false;
  auto a = state.addClient(alice);
  ASSERT_TRUE(a) << a.error().text();
  auto b = state.addClient(bob);
  ASSERT_TRUE(b) << b.error().text();
  Client ai = state.addMcpClient("a.example", "Agent Smith");
  // b.example has no other client, so it shows up in the lists through an MCP client alone.
  Client ai2 = state.addMcpClient("b.example", "Agent Jones");

  Console console(state);
  logs.waitFor(fmt::format("Admin listening on tcp://127.0.0.1:{} ...\n", console.port()));
  ConsoleClient client(console.port());
  EXPECT_EQ(client.untilPrompt(), banner);
  // The banner can reach the client before this line is logged, hence the wait.
  logs.waitFor("Connected to admin\n");
  EXPECT_EQ(banner.size(), 56u);
  EXPECT_EQ(helpText.size(), 462u);

  // Ids and colors are taken from the clients the state returned, while login hashes are expected
  // only in masked form.
  const std::string listA = fmt::format(
      "     1. Alice (id: {}, lh: {}, color: {}, admin: true)\r\n"
      "     2. Bob (id: {}, lh: {}, color: {}, admin: false)\r\n"
      "     3. Agent Smith (id: {}, MCP client, color: {})\r\n",
      a->id, maskLoginHash(alice.lh), a->color, b->id, maskLoginHash(bob.lh), b->color, ai.id,
      ai.color);
  struct Case {
    std::string line;
    std::string reply;
  };
  // All cases run in order over one connection and none changes the registry. Outer blanks are
  // trimmed but inner ones count: two spaces after num-clients make the website name empty, and
  // the unknown command keeps its double space. Words after the website in list-clients are
  // ignored. The last id counts per website: 3 for a.example, 1 for b.example.
  const std::vector<Case> cases = {
      {"help\n", std::string(helpText)},
      {"help me\r\n", std::string(helpText)},
      {"HELP\n", "Unknown command: HELP\r\n"},
      {" \t \r\n", ""},
      {"clear\r\n", "\x1b[2J\r\n"},
      {"debug\n", "[Debug] try unlock\r\n[Debug] unlock done\r\n"},
      {"num-clients\n",
       "[Debug] before lock\r\n[Debug] after lock\r\n"
       "Result: 4 clients (2 WebSocket, 2 MCP) in 2 websites\r\n"},
      {"num-clients a.example\n",
       "[Debug] before lock\r\n[Debug] after lock\r\n"
       "Result: 3 clients (2 WebSocket, 1 MCP) in website 'a.example'\r\n"},
      {"num-clients  a.example\n",
       "[Debug] before lock\r\n[Debug] after lock\r\nWebsite '' not found\r\n"},
      {"num-clients nowhere.example\n",
       "[Debug] before lock\r\n[Debug] after lock\r\nWebsite 'nowhere.example' not found\r\n"},
      {"list-websites\n",
       fmt::format("     1. a.example (3 clients, 1 of them MCP, last id: 3)\r\n"
                   "     2. b.example (1 clients, 1 of them MCP, last id: 1)\r\n")},
      {"list-clients\n", "Usage: list-clients <website>\r\n"},
      {"list-clients nowhere.example\n", "Website 'nowhere.example' not found\r\n"},
      {"list-clients a.example\n", listA},
      {"list-clients b.example extra\n",
       fmt::format("     1. Agent Jones (id: {}, MCP client, color: {})\r\n", ai2.id, ai2.color)},
      {"  frobnicate  now please \n", "Unknown command: frobnicate  now please\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(client.command(c.line), c.reply) << c.line;

  // The extra word does not stop exit from working, and nothing is sent before the close.
  client.send("exit now\n");
  EXPECT_EQ(client.rest(), "");
  logs.waitFor("Closed connection to admin\n");
  EXPECT_FALSE(logs.has("Admin command read error"));
}

TEST(MaskLoginHash, ShowsLengthAndShortDigestOnly) {
  const std::string lh = "0123456789abcdef0123456789abcdef";
  std::string masked = maskLoginHash(lh);
  // The first four bytes of the SHA-256 of the hash, and its length.
  EXPECT_EQ(masked, "[32 bytes, sha256 3eb1bd43]");
  EXPECT_EQ(masked.find("0123"), std::string::npos);
  // Differs from the first hash in its last character only, which must be enough to change the
  // digest.
  EXPECT_NE(maskLoginHash("0123456789abcdef0123456789abcdee"), masked);
  EXPECT_EQ(maskLoginHash(lh), masked);
}

TEST(AdminConsole, EmptyRegistryAndClientThatDisconnects) {
  LogCapture logs;
  Config c;
  State state(c);
  Console console(state);
  {
    ConsoleClient client(console.port());
    EXPECT_EQ(client.untilPrompt(), banner);
    EXPECT_EQ(client.command("num-clients\n"),
              "[Debug] before lock\r\n[Debug] after lock\r\n"
              "Result: 0 clients (0 WebSocket, 0 MCP) in 0 websites\r\n");
    EXPECT_EQ(client.command("list-websites\n"), "No websites\r\n");
    client.send("list-websites");  // no line feed: never run
    client.close();
  }
  // Hanging up is reported as a read error, unlike exit, and the unfinished line is dropped.
  logs.waitFor("Admin command read error: EOF\n");
  logs.waitFor("Closed connection to admin\n");
  // An orderly stop ends the accept task without a line.
  console.stop(true);
  // Reliable without waiting, because stop() returned only after the accept task had ended.
  EXPECT_FALSE(logs.has("Failed accepting Admin connections"));
}

TEST(AdminConsole, AResetIsLoggedWithTheSystemCall) {
  LogCapture logs;
  Config c;
  State state(c);
  Console console(state);
  {
    ConsoleClient client(console.port());
    EXPECT_EQ(client.untilPrompt(), banner);
    client.reset();
  }
  // The read error is logged before this line, so it can be looked up at once afterwards.
  logs.waitFor("Closed connection to admin\n");
  EXPECT_TRUE(logs.any([](const std::string& l) {
    // The text between prefix and suffix holds the client's port, which differs from run to run.
    return l.starts_with("Admin command read error: read tcp4 127.0.0.1:") &&
           l.ends_with(": read: connection reset by peer\n");
  }));
}

TEST(AdminConsole, ALineOver64KiBClosesTheConsole) {
  LogCapture logs;
  Config c;
  State state(c);
  Console console(state);
  {
    ConsoleClient client(console.port());
    EXPECT_EQ(client.untilPrompt(), banner);
    // A line of exactly 64 KiB with its line feed is still a command.
    EXPECT_EQ(client.command(std::string(65535, 'x') + "\n"),
              fmt::format("Unknown command: {}\r\n", std::string(65535, 'x')));
    client.send(std::string(65536, 'y'));
    // Waits while the client is still open, so the close can only come from the server.
    logs.waitFor("Closed connection to admin\n");
  }
  EXPECT_TRUE(logs.any([](const std::string& l) {
    return l.starts_with("Admin command read error: read tcp4 127.0.0.1:") &&
           l.ends_with(": line longer than 65536 bytes\n");
  }));
}

TEST(AdminConsole, ListenAndAcceptFailures) {
  LogCapture logs;
  Config c;
  State state(c);
  Console console(state);
  asio::io_context io;
  // This io_context is never run: binding fails within the call itself.
  auto second = AdminListener::listen(io.get_executor(), console.port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            fmt::format("listen tcp4 127.0.0.1:{}: bind: address already in use", console.port()));
  // Ports end at 65535, so this fails before any bind.
  auto invalid = AdminListener::listen(io.get_executor(), 70000);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "listen tcp4: address 70000: invalid port");

  // A listener closed while not stopping is a failure worth a line.
  console.stop(false);
  EXPECT_TRUE(logs.has(fmt::format("Failed accepting Admin connections: accept tcp4 {}: use of closed network connection\n",
                                   console.address())));
}

}  // namespace
}  // namespace tandem
