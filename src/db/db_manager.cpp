#include "db/db_manager.hpp"

#include <errmsg.h>
#include <mysql.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"  // quoteGo

namespace tandem {

Error sqlNullTextError(size_t column, std::string_view name) {
  return Error(
      fmt::format("sql: Scan error on column index {}, name \"{}\": converting NULL to string is unsupported", column, name));
}

namespace {

using Clock = std::chrono::steady_clock;

// Client errors that mean the server went away or cannot be reached: the connection is dropped,
// and when it was a reused one, the call is tried again on a fresh connection.
constexpr std::array<unsigned, 5> lostConnectionCodes = {
    CR_CONNECTION_ERROR,     // 2002
    CR_CONN_HOST_ERROR,      // 2003
    CR_SERVER_GONE_ERROR,    // 2006
    CR_SERVER_LOST,          // 2013
    CR_SERVER_LOST_EXTENDED  // 2055
};

// Server errors after which the connection is of no further use.
constexpr std::array<unsigned, 2> deadSessionCodes = {
    1053,  // server shutdown in progress
    1927,  // connection was killed
};

bool isLostConnection(unsigned code) {
  return std::find(lostConnectionCodes.begin(), lostConnectionCodes.end(), code) !=
         lostConnectionCodes.end();
}

// Any client-side error leaves the protocol state unknown, so that connection is not reused.
bool isBrokenConnection(unsigned code) {
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) return true;
  if (code >= CR_ERR_NET_READ && code <= CR_ERR_NET_UNCOMPRESS) return true;
  return std::find(deadSessionCodes.begin(), deadSessionCodes.end(), code) !=
         deadSessionCodes.end();
}

// The texts read as the Go MySQL driver words a server error: "Error 1045 (28000): ...".
Error mysqlError(unsigned code, const char* sqlState, const char* message) {
  std::string text = sqlState && *sqlState
                         ? fmt::format("Error {} ({}): {}", code, sqlState, message ? message : "")
                         : fmt::format("Error {}: {}", code, message ? message : "");
  return Error(std::move(text), ErrorKind::mysql).withCode(static_cast<int>(code));
}

Error connError(MYSQL* m) { return mysqlError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }

Error stmtError(MYSQL_STMT* s) {
  return mysqlError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

void initLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// One statement's handle, closed on every path unless it is released to a connection's cache.
struct StmtHandle {
  MYSQL_STMT* stmt;
  ~StmtHandle() {
    if (stmt) mysql_stmt_close(stmt);
  }
  MYSQL_STMT* release() { return std::exchange(stmt, nullptr); }
};

// The statements that read rows, kept prepared on one connection by their text: the login
// look-ups run one statement again and again, and a kept one saves the prepare's round trip.
class PreparedStatements {
 public:
  static constexpr size_t maxKept = 16;

  PreparedStatements() = default;
  PreparedStatements(const PreparedStatements&) = delete;
  PreparedStatements& operator=(const PreparedStatements&) = delete;
  ~PreparedStatements() { clear(); }

  // The kept statement of this text, taken out of the cache (put back by keep once it is done).
  MYSQL_STMT* take(std::string_view sql) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (it->first != sql) continue;
      MYSQL_STMT* stmt = it->second;
      kept_.erase(it);
      return stmt;
    }
    return nullptr;
  }
  void keep(std::string_view sql, MYSQL_STMT* stmt) {
    if (kept_.size() >= maxKept) {
      mysql_stmt_close(kept_.front().second);
      kept_.erase(kept_.begin());
    }
    kept_.emplace_back(std::string(sql), stmt);
  }
  void clear() {
    for (auto& entry : kept_) mysql_stmt_close(entry.second);
    kept_.clear();
  }

 private:
  std::vector<std::pair<std::string, MYSQL_STMT*>> kept_;
};

}  // namespace

struct MysqlPool::Conn {
  MYSQL* mysql = nullptr;
  PreparedStatements statements;
  Clock::time_point born = Clock::now();
  bool reused = false;

  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    statements.clear();
    if (mysql) mysql_close(mysql);
  }
  bool expired(Clock::time_point now) const { return now - born >= maxLifetime; }
};

namespace {

// The outcome of one try on one connection.
struct Attempt {
  Result<std::vector<SqlRow>> result;
  bool broken = false;     // drop the connection
  bool retryable = false;  // nothing was executed: another connection may try again
  bool drained = false;    // every row was read: the statement may run again
};

Attempt failedAttempt(Error e, bool beforeExecute) {
  unsigned code = static_cast<unsigned>(e.code());
  Attempt a{fail(std::move(e))};
  a.broken = isBrokenConnection(code);
  a.retryable = beforeExecute && isLostConnection(code);
  return a;
}

// The parameters bound as text; the bindings point into `params` and into this object, so both
// must outlive the statement's execution.
struct TextParams {
  std::vector<MYSQL_BIND> binds;
  std::vector<unsigned long> lengths;

  explicit TextParams(const std::vector<std::string>& params) : binds(params.size()), lengths(params.size()) {
    for (size_t i = 0; i < params.size(); ++i) {
      binds[i] = MYSQL_BIND{};
      lengths[i] = params[i].size();
      binds[i].buffer_type = MYSQL_TYPE_STRING;
      binds[i].buffer = const_cast<char*>(params[i].data());
      binds[i].buffer_length = params[i].size();
      binds[i].length = &lengths[i];
    }
  }
};

// Every column of a result bound as text into a buffer of its own; a value longer than its
// buffer is read again whole.
class TextColumns {
 public:
  explicit TextColumns(unsigned count)
      : buffers_(count, std::vector<char>(initialBuffer)), binds_(count), lengths_(count), nulls_(count),
        truncated_(count) {
    for (unsigned i = 0; i < count; ++i) {
      binds_[i] = MYSQL_BIND{};
      binds_[i].buffer_type = MYSQL_TYPE_STRING;
      binds_[i].buffer = buffers_[i].data();
      binds_[i].buffer_length = buffers_[i].size();
      binds_[i].length = &lengths_[i];
      binds_[i].is_null = &nulls_[i];
      binds_[i].error = &truncated_[i];
    }
  }
  TextColumns(const TextColumns&) = delete;
  TextColumns& operator=(const TextColumns&) = delete;

  // Binds the buffers as the statement's result; false when the client refuses.
  bool bind(MYSQL_STMT* stmt) { return binds_.empty() || !mysql_stmt_bind_result(stmt, binds_.data()); }

  // The row just fetched; false when a long value could not be read again.
  bool row(MYSQL_STMT* stmt, SqlRow& out) {
    out.assign(binds_.size(), std::nullopt);
    for (unsigned i = 0; i < binds_.size(); ++i) {
      if (nulls_[i]) continue;
      if (lengths_[i] <= buffers_[i].size()) {
        out[i] = std::string(buffers_[i].data(), lengths_[i]);
        continue;
      }
      // Longer than the buffer: read the whole value of this column again.
      std::string whole(lengths_[i], '\0');
      unsigned long got = 0;
      MYSQL_BIND one{};
      one.buffer_type = MYSQL_TYPE_STRING;
      one.buffer = whole.data();
      one.buffer_length = whole.size();
      one.length = &got;
      if (mysql_stmt_fetch_column(stmt, &one, i, 0) != 0) return false;
      whole.resize(std::min<unsigned long>(got, whole.size()));
      out[i] = std::move(whole);
    }
    return true;
  }

 private:
  static constexpr size_t initialBuffer = 256;
  std::vector<std::vector<char>> buffers_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> truncated_;
};

// The rows of an executed statement, at most `maxRows` of them.
Attempt readRows(MYSQL_STMT* stmt, size_t maxRows) {
  std::vector<SqlRow> rows;
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (!meta) {
    if (mysql_stmt_errno(stmt) != 0) return failedAttempt(stmtError(stmt), false);
    return Attempt{std::move(rows)};  // a statement without a result set
  }
  unsigned count = mysql_num_fields(meta);
  mysql_free_result(meta);
  TextColumns columns(count);
  if (!columns.bind(stmt)) return failedAttempt(stmtError(stmt), false);
  bool drained = false;
  while (rows.size() < maxRows) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) {
      drained = true;
      break;
    }
    if (rc == 1) return failedAttempt(stmtError(stmt), false);
    SqlRow row;
    if (!columns.row(stmt, row)) return failedAttempt(stmtError(stmt), false);
    rows.push_back(std::move(row));
  }
  // A few rows past maxRows are read and dropped so that the statement can be kept; past those
  // the statement is closed, which discards the rest and leaves the connection ready.
  for (int extra = 0; !drained && extra < 8; ++extra) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) drained = true;
    if (rc == 1) break;
  }
  Attempt a{std::move(rows)};
  a.drained = drained;
  return a;
}

// One statement on one connection: prepare (or take the kept statement), bind the parameters,
// execute, read the rows. A failure before the execution may be tried again elsewhere; so may a
// kept statement whose execution finds the connection lost, since it only reads.
Attempt runOn(MYSQL* m, PreparedStatements& kept, std::string_view sql, const std::vector<std::string>& params,
              size_t maxRows) {
  StmtHandle h{kept.take(sql)};
  const bool wasKept = h.stmt != nullptr;
  if (!wasKept) {
    h.stmt = mysql_stmt_init(m);
    if (!h.stmt) return failedAttempt(connError(m), true);
    if (mysql_stmt_prepare(h.stmt, sql.data(), sql.size()) != 0) return failedAttempt(stmtError(h.stmt), true);
  }

  unsigned long wanted = mysql_stmt_param_count(h.stmt);
  if (wanted != params.size()) return Attempt{failf("sql: expected {} arguments, got {}", wanted, params.size())};
  TextParams in(params);
  if (!in.binds.empty() && mysql_stmt_bind_param(h.stmt, in.binds.data()))
    return failedAttempt(stmtError(h.stmt), true);

  if (mysql_stmt_execute(h.stmt) != 0) return failedAttempt(stmtError(h.stmt), wasKept);
  Attempt a = readRows(h.stmt, maxRows);
  // Only a statement that reads rows is kept: one that writes is never run twice by a retry.
  if (a.result && a.drained && mysql_stmt_field_count(h.stmt) > 0) kept.keep(sql, h.release());
  return a;
}

}  // namespace

MysqlPool::MysqlPool(DBConfig config) : config_(std::move(config)) { initLibraryOnce(); }

MysqlPool::~MysqlPool() = default;

Result<std::unique_ptr<MysqlPool::Conn>> MysqlPool::connect() {
  auto conn = std::make_unique<Conn>();
  conn->mysql = mysql_init(nullptr);
  if (!conn->mysql) return failf("failed making a MySQL connection: out of memory");
  MYSQL* m = conn->mysql;
  const bool viaSocket = !config_.socket.empty();
  // An explicit protocol keeps "localhost" on TCP instead of the client's implicit socket.
  unsigned protocol = viaSocket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
  unsigned timeout = connectTimeoutSeconds;
  unsigned localInfile = 0;  // a server never reads our files
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &localInfile);

  std::string host = viaSocket ? "localhost" : (config_.host.empty() ? "127.0.0.1" : config_.host);
  unsigned port = 0;
  if (!viaSocket) {
    if (config_.port > 65535) return failf("invalid port {}", config_.port);
    port = config_.port > 0 ? static_cast<unsigned>(config_.port) : 3306;
  }
  const char* database = config_.database.empty() ? nullptr : config_.database.c_str();
  const char* socket = viaSocket ? config_.socket.c_str() : nullptr;
  if (!mysql_real_connect(m, host.c_str(), config_.user.c_str(), config_.password.c_str(), database,
                          port, socket, 0))
    return fail(connError(m));
  return conn;
}

Result<std::unique_ptr<MysqlPool::Conn>> MysqlPool::acquire(bool fresh) {
  std::vector<std::unique_ptr<Conn>> stale;  // closed after the lock is released
  std::unique_ptr<Conn> taken;
  {
    std::unique_lock guard(lock_);
    for (;;) {
      auto now = Clock::now();
      auto keep = std::partition(idle_.begin(), idle_.end(),
                                 [&](const auto& c) { return !fresh && !c->expired(now); });
      if (keep != idle_.end()) {
        for (auto it = keep; it != idle_.end(); ++it) stale.push_back(std::move(*it));
        open_ -= static_cast<int>(idle_.end() - keep);
        idle_.erase(keep, idle_.end());
        freed_.notify_all();
      }
      fresh = false;
      if (!idle_.empty()) {
        taken = std::move(idle_.back());
        idle_.pop_back();
        break;
      }
      if (open_ < maxOpen) {
        ++open_;
        break;
      }
      freed_.wait(guard);
    }
  }
  stale.clear();
  if (taken) {
    taken->reused = true;
    return taken;
  }
  auto made = connect();
  if (!made) {
    {
      std::scoped_lock guard(lock_);
      --open_;
    }
    freed_.notify_one();
  }
  return made;
}

void MysqlPool::release(std::unique_ptr<Conn> conn, bool broken) {
  std::unique_ptr<Conn> dropped;  // closed after the lock is released
  {
    std::scoped_lock guard(lock_);
    if (broken || conn->expired(Clock::now()) || idle_.size() >= static_cast<size_t>(maxIdle)) {
      dropped = std::move(conn);
      --open_;
    } else {
      idle_.push_back(std::move(conn));
    }
  }
  freed_.notify_one();
}

Result<std::vector<SqlRow>> MysqlPool::run(std::string_view sql,
                                           const std::vector<std::string>& params,
                                           size_t maxRows) {
  for (int attempt = 0;; ++attempt) {
    auto conn = acquire(attempt > 0);
    if (!conn) return fail(conn.error());
    bool reused = (*conn)->reused;
    Attempt a = runOn((*conn)->mysql, (*conn)->statements, sql, params, maxRows);
    release(std::move(*conn), a.broken);
    // Only a reused connection is suspect; a fresh one that fails reports the cause at once.
    if (!a.result && a.retryable && reused && attempt == 0) continue;
    return std::move(a.result);
  }
}

Result<std::vector<SqlRow>> MysqlPool::query(std::string_view sql,
                                             const std::vector<std::string>& params,
                                             size_t maxRows) {
  return run(sql, params, maxRows);
}

Status MysqlPool::exec(std::string_view sql) {
  auto r = run(sql, {}, 0);
  if (!r) return fail(r.error());
  return {};
}

DBManager::DBManager(const std::vector<DBConfig>& entries) {
  for (const auto& e : entries) config_[e.id] = e;
}

Result<std::shared_ptr<MysqlPool>> DBManager::getDb(const DBConnectionId& id) {
  std::scoped_lock guard(lock_);
  if (auto it = connections_.find(id); it != connections_.end()) return it->second;
  auto cfg = config_.find(id);
  if (cfg == config_.end()) return failf("no '{}' DB config", id);
  if (cfg->second.driver != "mysql")
    return failf("failed opening DB connection '{}': sql: unknown driver {} (forgotten import?)",
                 id, quoteGo(cfg->second.driver));
  auto pool = std::make_shared<MysqlPool>(cfg->second);
  connections_[id] = pool;
  // The first contact with the server; the pool stays filed when it fails, and later
  // statements report their own cause.
  if (auto st = pool->exec("SET NAMES utf8mb4 COLLATE utf8mb4_general_ci"); !st)
    return failf("failed setting encoding for DB connection '{}': {}", id, st.error());
  return pool;
}

}  // namespace tandem
