// SQL connection pools by configuration id, opened on first use and kept until exit.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/db_config.hpp"

namespace tandem {

using SqlRow = std::vector<std::optional<std::string>>;

// A NULL in a column read as text, in the words of Go's database/sql: "sql: Scan error on column
// index <column>, name "<name>": converting NULL to string is unsupported".
Error sqlNullTextError(size_t column, std::string_view name);

// A pool of MySQL connections: connections live at most 180 s, at most 20 open and 20 idle; a
// caller waits while 20 are in use. Statements run only as prepared statements with bound
// parameters; a statement that reads stays prepared on its connection for the next call of the
// same text. A connection found broken is dropped and the call retried once on a fresh one, so
// a server that was down is reached again by the next call.
// Safe for use by many threads; every call blocks, so callers run it on the blocking pool.
class MysqlPool {
 public:
  explicit MysqlPool(DBConfig config);
  ~MysqlPool();
  MysqlPool(const MysqlPool&) = delete;
  MysqlPool& operator=(const MysqlPool&) = delete;

  // Runs one prepared statement with the parameters bound as text; returns at most `maxRows`
  // rows, every column as text (NULL as nullopt).
  Result<std::vector<SqlRow>> query(std::string_view sql, const std::vector<std::string>& params,
                                    size_t maxRows = SIZE_MAX);
  // Runs one statement without parameters and without rows.
  Status exec(std::string_view sql);

  static constexpr int maxOpen = 20;
  static constexpr int maxIdle = 20;
  static constexpr std::chrono::seconds maxLifetime{180};
  // Not in the configuration: bounds how long a caller waits for a server that does not answer.
  static constexpr unsigned connectTimeoutSeconds = 5;

 private:
  struct Conn;
  Result<std::vector<SqlRow>> run(std::string_view sql, const std::vector<std::string>& params,
                                  size_t maxRows);
  // An idle connection, or a new one while fewer than maxOpen are open; else waits. `fresh`
  // drops the idle ones first (they are suspect once one was found broken).
  Result<std::unique_ptr<Conn>> acquire(bool fresh);
  void release(std::unique_ptr<Conn> conn, bool broken);
  Result<std::unique_ptr<Conn>> connect();

  const DBConfig config_;
  std::mutex lock_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;  // guarded by lock_
  int open_ = 0;                             // guarded by lock_
};

class DBManager {
 public:
  explicit DBManager(const std::vector<DBConfig>& entries);

  // Returns the pool for `id`, opening it on first use (the whole call under the manager's lock).
  Result<std::shared_ptr<MysqlPool>> getDb(const DBConnectionId& id);

 private:
  std::mutex lock_;
  std::map<DBConnectionId, std::shared_ptr<MysqlPool>> connections_;  // guarded by lock_
  std::map<DBConnectionId, DBConfig> config_;                         // guarded by lock_
};

}  // namespace tandem
