#include "server/admin_console.hpp"

#include <array>
#include "base/text.hpp"
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/log.hpp"
#include "net/listen.hpp"

namespace tandem {
namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view banner = "Builder collaboration (type 'help' to get more info)\r\n\r\n";
constexpr std::string_view prompt = "admin> ";
constexpr std::string_view helpText =
    "Builder collaboration admin for monitoring and debugging service.\r\n"
    "\r\n"
    "Commands:\r\n"
    "  help                     - show this help\r\n"
    "  exit                     - close connection\r\n"
    "  clear                    - clear screen\r\n"
    "  debug                    - run some debug code\r\n"
    "  num-clients [<website>]  - show number or connected clients\r\n"
    "  list-websites            - show list of websites that have clients\r\n"
    "  list-clients <website>   - show list of clients in website\r\n"
    "\r\n";
constexpr std::string_view clearScreen = "\x1b[2J\r\n";

// The console listens on IPv4 only, which Go's net package names "tcp4" in its errors.
constexpr std::string_view network = "tcp4";

// An error of the socket layer in the words Go's net package uses: "EOF" at the end of the
// stream, "<op> tcp4 <local>[-><remote>]: use of closed network connection" for a socket closed
// under the call, else "<op> tcp4 <local>[-><remote>]: <system call>: <system text>".
Error netError(const boost::system::error_code& ec, std::string_view op, std::string_view where) {
  if (ec == asio::error::eof) return Error("EOF", ErrorKind::eof);
  std::string prefix = fmt::format("{} {} {}", op, network, where);
  if (ec == asio::error::operation_aborted) return Error::wrap(prefix, Error("use of closed network connection"));
  if (ec.category() == boost::system::system_category())
    return Error::fromErrno(ec.value(), fmt::format("{}: {}", prefix, op == "accept" ? "accept4" : op));
  return Error::wrap(prefix, Error(ec.message()));
}


// The longest command line the console reads, line feed included.
constexpr size_t maxLineBytes = 64 * 1024;

// Go's strings.Split(s, " "): every single blank separates, so two in a row give an empty field.
std::vector<std::string_view> splitBlanks(std::string_view s) {
  std::vector<std::string_view> fields;
  for (;;) {
    size_t at = s.find(' ');
    fields.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return fields;
    s.remove_prefix(at + 1);
  }
}

struct Session {
  tcp::socket socket;
  State& state;
  std::string line;                     // the trimmed command line
  std::vector<std::string_view> fields;  // views into line

  // Write errors are ignored: the next read fails and ends the session.
  asio::awaitable<void> write(std::string_view text) {
    co_await asio::async_write(socket, asio::buffer(text.data(), text.size()), asTuple);
  }
  const std::string* argument() {
    if (fields.size() < 2) return nullptr;
    argumentText = std::string(fields[1]);
    return &argumentText;
  }
  std::string argumentText;
};

std::string numClients(const std::map<std::string, Website>& websites, const std::string* domain) {
  if (domain) {
    auto it = websites.find(*domain);
    if (it == websites.end()) return fmt::format("Website '{}' not found\r\n", *domain);
    size_t ws = it->second.clients.size();
    size_t mcp = it->second.mcpClients.size();
    return fmt::format("Result: {} clients ({} WebSocket, {} MCP) in website '{}'\r\n", ws + mcp,
                       ws, mcp, *domain);
  }
  size_t ws = 0;
  size_t mcp = 0;
  for (const auto& [name, site] : websites) {
    ws += site.clients.size();
    mcp += site.mcpClients.size();
  }
  return fmt::format("Result: {} clients ({} WebSocket, {} MCP) in {} websites\r\n", ws + mcp, ws,
                     mcp, websites.size());
}

std::string listWebsites(const std::map<std::string, Website>& websites) {
  if (websites.empty()) return "No websites\r\n";
  std::string out;
  size_t n = 0;
  for (const auto& [name, site] : websites) {
    size_t mcp = site.mcpClients.size();
    out += fmt::format("  {:4}. {} ({} clients, {} of them MCP, last id: {})\r\n", ++n, site.domain,
                       site.clients.size() + mcp, mcp, site.lastId);
  }
  return out;
}

std::string listClients(const std::map<std::string, Website>& websites, const std::string& domain) {
  auto it = websites.find(domain);
  if (it == websites.end()) return fmt::format("Website '{}' not found\r\n", domain);
  const Website& site = it->second;
  if (site.isEmpty()) return "No clients\r\n";
  std::string out;
  size_t n = 0;
  for (const auto& [id, c] : site.clients)
    out += fmt::format("  {:4}. {} (id: {}, lh: {}, color: {}, admin: {})\r\n", ++n, c.name, c.id,
                       maskLoginHash(c.lh), c.color, c.isAdmin);
  for (const auto& [id, c] : site.mcpClients)
    out += fmt::format("  {:4}. {} (id: {}, MCP client, color: {})\r\n", ++n, c.name, c.id, c.color);
  return out;
}

// Each command returns whether the session goes on.
asio::awaitable<bool> cmdHelp(Session& s) {
  co_await s.write(helpText);
  co_return true;
}

asio::awaitable<bool> cmdExit(Session&) { co_return false; }

asio::awaitable<bool> cmdClear(Session& s) {
  co_await s.write(clearScreen);
  co_return true;
}

// Kept for its two lines only: it never touches the State lock, since releasing a mutex that
// another task holds is undefined behaviour.
asio::awaitable<bool> cmdDebug(Session& s) {
  co_await s.write("[Debug] try unlock\r\n");
  co_await s.write("[Debug] unlock done\r\n");
  co_return true;
}

// The listing commands build their text under the State lock, so the figures are one picture,
// and write after releasing it, so a console that stops reading holds up nobody else.
asio::awaitable<bool> cmdNumClients(Session& s) {
  co_await s.write("[Debug] before lock\r\n");
  const std::string* domain = s.argument();
  std::string reply;
  s.state.withWebsites([&](const std::map<std::string, Website>& websites) {
    reply = "[Debug] after lock\r\n" + numClients(websites, domain);
  });
  co_await s.write(reply);
  co_return true;
}

asio::awaitable<bool> cmdListWebsites(Session& s) {
  std::string reply;
  s.state.withWebsites(
      [&](const std::map<std::string, Website>& websites) { reply = listWebsites(websites); });
  co_await s.write(reply);
  co_return true;
}

asio::awaitable<bool> cmdListClients(Session& s) {
  const std::string* domain = s.argument();
  if (!domain) {
    co_await s.write("Usage: list-clients <website>\r\n");
    co_return true;
  }
  std::string reply;
  s.state.withWebsites(
      [&](const std::map<std::string, Website>& websites) { reply = listClients(websites, *domain); });
  co_await s.write(reply);
  co_return true;
}

struct Command {
  std::string_view name;
  asio::awaitable<bool> (*run)(Session&);
};

constexpr std::array<Command, 7> commands = {{
    {"help", &cmdHelp},
    {"exit", &cmdExit},
    {"clear", &cmdClear},
    {"debug", &cmdDebug},
    {"num-clients", &cmdNumClients},
    {"list-websites", &cmdListWebsites},
    {"list-clients", &cmdListClients},
}};

// Runs one command line; false ends the session.
asio::awaitable<bool> dispatch(Session& s, std::string_view raw) {
  s.line = std::string(trimSpace(raw));
  if (s.line.empty()) co_return true;
  s.fields = splitBlanks(s.line);
  for (const Command& c : commands)
    if (c.name == s.fields[0]) co_return co_await c.run(s);
  co_await s.write(fmt::format("Unknown command: {}\r\n", s.line));
  co_return true;
}

}  // namespace

std::string maskLoginHash(std::string_view lh) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(lh.data(), lh.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size < 4)
    return fmt::format("[{} bytes]", lh.size());
  return fmt::format("[{} bytes, sha256 {:02x}{:02x}{:02x}{:02x}]", lh.size(), digest[0], digest[1],
                     digest[2], digest[3]);
}

AdminListener::AdminListener(asio::strand<asio::any_io_executor> strand, tcp::acceptor acceptor,
                             std::string address, uint16_t port)
    : strand_(std::move(strand)),
      acceptor_(std::move(acceptor)),
      address_(std::move(address)),
      port_(port) {}

Result<std::shared_ptr<AdminListener>> AdminListener::listen(const asio::any_io_executor& ex,
                                                             uint64_t port) {
  std::string address = fmt::format("127.0.0.1:{}", port);
  if (port > 65535) return failf("listen {}: address {}: invalid port", network, port);
  auto strand = asio::make_strand(ex);
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
  auto opened = openAcceptor(strand, ep, address, network);
  if (!opened) return fail(opened.error());
  tcp::acceptor acceptor = std::move(*opened);
  boost::system::error_code ec;
  uint16_t bound = acceptor.local_endpoint(ec).port();
  if (ec) bound = static_cast<uint16_t>(port);
  return std::make_shared<AdminListener>(strand, std::move(acceptor),
                                         fmt::format("127.0.0.1:{}", bound), bound);
}

void AdminListener::close() {
  asio::dispatch(strand_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
}

asio::awaitable<void> acceptAdminConnections(std::string address,
                                             std::shared_ptr<AdminListener> listener,
                                             const std::atomic<bool>& stopping, State& state) {
  infoLogger().printf("Admin listening on tcp://{} ...", address);
  for (;;) {
    // Each session runs on a strand of its own, beside the listener's.
    auto sessionStrand = asio::make_strand(listener->executor().get_inner_executor());
    auto [ec, socket] = co_await listener->acceptor().async_accept(sessionStrand, asTuple);
    if (ec) {
      // Once stopping, the error is the stop watcher closing the listener.
      if (stopping) co_return;
      errorLogger().printf("Failed accepting Admin connections: {}\n",
                           netError(ec, "accept", address));
      co_return;
    }
    asio::co_spawn(sessionStrand, handleAdminConnection(std::move(socket), state), asio::detached);
  }
}

asio::awaitable<void> handleAdminConnection(tcp::socket socket, State& state) {
  infoLogger().print("Connected to admin\n");
  boost::system::error_code ignored;
  std::string where = endpointText(socket.local_endpoint(ignored)) + "->" +
                      endpointText(socket.remote_endpoint(ignored));
  Session s{std::move(socket), state, {}, {}, {}};
  try {
    co_await s.write(banner);
    std::string buffer;
    buffer.reserve(4096);
    for (;;) {
      co_await s.write(prompt);
      auto [ec, n] = co_await asio::async_read_until(s.socket, asio::dynamic_buffer(buffer, maxLineBytes), '\n',
                                                     asTuple);
      if (ec == asio::error::not_found) {
        // A line that fills the whole buffer: the console ends rather than grow without bound.
        errorLogger().printf("Admin command read error: read {} {}: line longer than {} bytes\n", network, where,
                             maxLineBytes);
        break;
      }
      if (ec) {
        errorLogger().printf("Admin command read error: {}\n", netError(ec, "read", where));
        break;
      }
      std::string raw = buffer.substr(0, n);
      buffer.erase(0, n);
      if (!co_await dispatch(s, raw)) break;
    }
  } catch (const std::exception& e) {
    // Only allocation failures can get here; the session ends like after a read error.
    errorLogger().printf("Admin command read error: {}\n", e.what());
  }
  infoLogger().print("Closed connection to admin\n");
  s.socket.shutdown(tcp::socket::shutdown_both, ignored);
  s.socket.close(ignored);
}

}  // namespace tandem
