/*
 * Screens each accepted connection and keeps a registry of the admitted ones by client host.
 * Accepting runs in a fixed order: the flood guard counts the connection, the ban store is asked,
 * then the connection is wrapped, filed and weighed against the limit. Later the context hook
 * finds the wrapper again and hands it to the request's context, where handlers read it. Tracked
 * connection, registry and flood guard each have their own mutex. The registry closes connections
 * only after releasing its lock, because closing one calls back into remove().
 */
#include "mcp/guard.hpp"

#include <algorithm>
#include <utility>

#include "base/duration.hpp"
#include "mcp/ban_store.hpp"
#include "mcp/lockdown.hpp"
#include "net/http_server.hpp"
#include "mcp/mcp_log.hpp"

namespace tandem {

std::string mcpHostPart(std::string_view hostPort) {
  if (hostPort.starts_with('[')) {
    auto close = hostPort.find("]:");
    if (close == std::string_view::npos) return std::string(hostPort);
    return std::string(hostPort.substr(1, close - 1));
  }
  auto colon = hostPort.find(':');
  // No colon means there is no port, and a second colon means a bare v6 address such as "::1",
  // where cutting at the first colon would leave nothing.
  if (colon == std::string_view::npos || hostPort.find(':', colon + 1) != std::string_view::npos)
    return std::string(hostPort);
  return std::string(hostPort.substr(0, colon));
}

// ---- Tracked connection --------------------------------------------------------------------

McpTrackedConn::McpTrackedConn(std::weak_ptr<HttpConnection> conn, std::string address, McpConnections& connections,
                               McpClock::time_point accepted)
    : conn_(std::move(conn)),
      connId_(conn_.lock().get()),
      address_(std::move(address)),
      connections_(connections),
      activity_(accepted) {}

void McpTrackedConn::close() {
  // Taken first: leaving the registry may drop the last reference to this object.
  auto conn = conn_.lock();
  // No member may be used after this call, as the object may be gone; only the local conn is. A
  // repeated close finds no entry here and changes nothing in the registry.
  connections_.remove(address_, *this);
  // HttpConnection::close runs the socket's close on the connection's own executor (its strand
  // or its one-thread loop), so a task that is still reading or writing there never sees its
  // descriptor closed or reused under it.
  if (conn) conn->close();
}

void McpTrackedConn::touch(McpClock::time_point time) {
  std::scoped_lock l(lock_);
  activity_ = time;
}

McpClock::time_point McpTrackedConn::lastActivity() const {
  std::scoped_lock l(lock_);
  return activity_;
}

// Keeps the ids in order of last sighting: with a, b, c held, seeing a again gives b, c, a. When a
// 65th id comes in, the front one, unseen for longest, is dropped.
void McpTrackedConn::rememberSession(const std::string& id) {
  if (id.empty()) return;
  std::scoped_lock l(lock_);
  if (auto known = std::find(sessions_.begin(), sessions_.end(), id); known != sessions_.end()) {
    if (known + 1 == sessions_.end()) return;
    sessions_.erase(known);
  }
  sessions_.push_back(id);
  if (sessions_.size() > maxSessionsPerConnection) sessions_.pop_front();
}

std::vector<std::string> McpTrackedConn::knownSessions() const {
  std::scoped_lock l(lock_);
  return {sessions_.begin(), sessions_.end()};
}

// Compares the pointer taken at construction without following it, so neither lock_ nor a live
// connection is needed.
bool McpTrackedConn::tracks(const HttpConnection& conn) const { return connId_ == &conn; }

// ---- Registry ------------------------------------------------------------------------------

void McpConnections::setLimit(int64_t limit) {
  // A lower limit closes nothing by itself; it takes effect at the next evict().
  std::scoped_lock l(lock_);
  limit_ = limit;
}

int64_t McpConnections::connectionLimit() const {
  std::scoped_lock l(lock_);
  return limit_;
}

void McpConnections::add(const std::string& address, std::shared_ptr<McpTrackedConn> conn) {
  if (address.empty() || !conn) return;
  std::scoped_lock l(lock_);
  // Read before conn is handed over by move, which would leave it null.
  const McpTrackedConn* key = conn.get();
  conns_[address].emplace(key, std::move(conn));
}

void McpConnections::remove(const std::string& address, const McpTrackedConn& conn) {
  if (address.empty()) return;
  // Locals are destroyed in reverse order, so declaring this before the lock means the mutex is
  // free by the time a last reference is dropped.
  std::shared_ptr<McpTrackedConn> leaving;  // released after the lock
  std::scoped_lock l(lock_);
  auto it = conns_.find(address);
  if (it == conns_.end()) return;
  auto entry = it->second.find(&conn);
  if (entry != it->second.end()) {
    leaving = std::move(entry->second);
    it->second.erase(entry);
  }
  if (it->second.empty()) conns_.erase(it);
}

// Works on a copy of the registry, since close() goes through remove(), which takes the same
// non-recursive mutex.
std::vector<std::shared_ptr<McpTrackedConn>> McpConnections::evict(const McpTrackedConn& fresh) {
  int64_t limit;
  std::vector<std::shared_ptr<McpTrackedConn>> all;
  {
    std::scoped_lock l(lock_);
    limit = limit_;
    for (const auto& [address, set] : conns_)
      for (const auto& [key, conn] : set) all.push_back(conn);
  }
  std::vector<std::shared_ptr<McpTrackedConn>> closed;
  if (limit <= 0 || static_cast<int64_t>(all.size()) <= limit) return closed;
  // With a limit of 100 and 103 open, the excess is 3. A limit of at least 1 leaves enough others
  // to close without `fresh`.
  auto excess = static_cast<size_t>(static_cast<int64_t>(all.size()) - limit);
  // Activities are read once: requests go on touching them while we sort.
  std::vector<std::pair<McpClock::time_point, std::shared_ptr<McpTrackedConn>>> byActivity;
  byActivity.reserve(all.size());
  for (auto& conn : all) byActivity.emplace_back(conn->lastActivity(), std::move(conn));
  // std::sort needs a stable ordering, which live activity times could not give. A connection
  // touched after the copy may therefore still be closed.
  std::sort(byActivity.begin(), byActivity.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [activity, conn] : byActivity) {
    if (closed.size() >= excess) break;
    if (conn.get() == &fresh) continue;
    conn->close();
    closed.push_back(std::move(conn));
  }
  return closed;
}

// `keep` runs without the registry lock, so it may call the registry itself. The address must be
// in the form mcpHostPart returns, without a port, or nothing matches.
McpConnections::Counts McpConnections::disconnect(const std::string& address, const KeepTest& keep) {
  std::vector<std::shared_ptr<McpTrackedConn>> copied;
  {
    std::scoped_lock l(lock_);
    auto it = conns_.find(address);
    if (it != conns_.end())
      for (const auto& [key, conn] : it->second) copied.push_back(conn);
  }
  Counts counts;
  for (const auto& conn : copied) {
    if (keep && keep(*conn)) {
      ++counts.kept;
    } else {
      conn->close();
      ++counts.closed;
    }
  }
  return counts;
}

// The inner map is keyed by the tracked object, not by the network connection, so the address
// picks the client and its entries are then scanned one by one.
std::shared_ptr<McpTrackedConn> McpConnections::find(const std::string& address, const HttpConnection& conn) const {
  std::scoped_lock l(lock_);
  auto it = conns_.find(address);
  if (it == conns_.end()) return nullptr;
  for (const auto& [key, tracked] : it->second)
    if (tracked->tracks(conn)) return tracked;
  return nullptr;
}

// ---- Flood guard ---------------------------------------------------------------------------

void McpDDoSGuard::setLimits(int64_t rate, std::chrono::nanoseconds lockdown) {
  // A lockdown already running keeps its end time, which was fixed when it began.
  std::scoped_lock l(lock_);
  rate_ = rate;
  lockdown_ = lockdown;
}

int64_t McpDDoSGuard::rateLimit() const {
  std::scoped_lock l(lock_);
  return rate_;
}

// At a rate of 200, the 200th connection starts a lockdown if the first came less than 60 seconds
// before it. If the first is exactly 60 seconds old it is erased, 199 remain and counting goes on.
bool McpDDoSGuard::record(McpClock::time_point time) {
  std::scoped_lock l(lock_);
  times_.push_back(time);
  // Old times are not pruned below the rate, which keeps this path cheap.
  if (static_cast<int64_t>(times_.size()) < rate_) return false;
  size_t before = times_.size();
  std::erase_if(times_, [&](McpClock::time_point t) { return time - t >= window; });
  if (times_.size() != before) return false;
  // Counting starts from nothing after the lockdown, so the same connections cannot trigger a
  // second one.
  times_.clear();
  until_ = time + lockdown_;
  return true;
}

std::chrono::nanoseconds McpDDoSGuard::lockdownRemaining(McpClock::time_point time) {
  std::scoped_lock l(lock_);
  if (!until_) return std::chrono::nanoseconds(0);
  // At exactly the end time the lockdown is over and is cleared below.
  if (time < *until_) return *until_ - time;
  until_.reset();
  return std::chrono::nanoseconds(0);
}

// ---- Ban listener --------------------------------------------------------------------------

namespace {

// Holds plain references to the guard, the ban store and the registry, so all three must outlive
// the listener.
class McpBanListener final : public HttpListener {
 public:
  McpBanListener(std::shared_ptr<HttpListener> inner, McpDDoSGuard& ddos, McpFailedAttemptStore& bans,
                 McpConnections& conns)
      : inner_(std::move(inner)), ddos_(ddos), bans_(bans), conns_(conns) {}

  boost::asio::awaitable<Result<std::shared_ptr<HttpConnection>>> accept() override {
    // Banned connections are dropped inside the loop; the caller sees only an admitted connection,
    // an error of the inner listener or the lockdown error.
    for (;;) {
      auto accepted = co_await inner_->accept();
      if (!accepted) co_return accepted;
      std::shared_ptr<HttpConnection> conn = *accepted;
      auto now = McpClock::now();
      // Banned addresses count too: the flood guard comes first.
      if (ddos_.record(now)) {
        // The connection that reaches the rate is dropped too; those admitted earlier are not
        // closed here.
        conn->close();
        co_return fail(mcpLockdownError());
      }
      std::string address = mcpHostPart(conn->remoteAddress());
      auto banned = bans_.banOf(address, now);
      if (banned > std::chrono::nanoseconds(0)) {
        mcpLog("MCP connection dropped: address {} is banned for another {}", address,
               formatDurationSeconds(banned));
        conn->close();
        continue;
      }
      // The close callback below owns this object, which holds only a weak pointer back, so the
      // two do not keep each other alive.
      auto tracked = std::make_shared<McpTrackedConn>(conn, address, conns_, now);
      // Whoever ends the connection, it leaves the registry.
      conn->setOnClosed([tracked] { tracked->close(); });
      // Filed before evict() so that the new connection counts towards the limit.
      conns_.add(address, tracked);
      int64_t limit = conns_.connectionLimit();
      for (const auto& closed : conns_.evict(*tracked))
        mcpLog("MCP connection closed: address {}, quiet for {}, the endpoint serves {} connections at once",
               closed->address(), formatDurationSeconds(now - closed->lastActivity()), limit);
      co_return conn;
    }
  }

  void close() override { inner_->close(); }
  std::string address() const override { return inner_->address(); }

 private:
  const std::shared_ptr<HttpListener> inner_;
  McpDDoSGuard& ddos_;
  McpFailedAttemptStore& bans_;
  McpConnections& conns_;
};

}  // namespace

std::shared_ptr<HttpListener> mcpBanListener(std::shared_ptr<HttpListener> inner, McpDDoSGuard& ddos,
                                             McpFailedAttemptStore& bans, McpConnections& conns) {
  return std::make_shared<McpBanListener>(std::move(inner), ddos, bans, conns);
}

// ---- Context -------------------------------------------------------------------------------

void mcpConnContext(McpConnections& conns, HttpConnection& conn) {
  // The same host form as in accept() is needed here, or the lookup would miss the entry.
  auto tracked = conns.find(mcpHostPart(conn.remoteAddress()), conn);
  if (tracked) conn.context[std::string(mcpClientConnKey)] = std::move(tracked);
}

std::shared_ptr<McpTrackedConn> mcpClientConn(const std::map<std::string, std::any>& context) {
  auto it = context.find(std::string(mcpClientConnKey));
  if (it == context.end()) return nullptr;
  // The pointer form of any_cast gives null for a value of another type instead of throwing. The
  // stored type must match exactly.
  const auto* conn = std::any_cast<std::shared_ptr<McpTrackedConn>>(&it->second);
  return conn ? *conn : nullptr;
}

// Gives the same host form the registry uses as its key, so the result can be passed to
// disconnect().
std::string mcpClientAddress(const std::map<std::string, std::any>& context) {
  auto it = context.find(std::string(mcpClientAddressKey));
  if (it == context.end()) return {};
  const auto* text = std::any_cast<std::string>(&it->second);
  return text ? mcpHostPart(*text) : std::string();
}

}  // namespace tandem
