// A private throw-away MariaDB server for a test suite, started through scripts/lib.sh.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "db/db_config.hpp"

namespace tandem {

class MysqlServer {
 public:
  // Makes a temp folder and starts a server there with the `tandem` database and `auth` table.
  static Result<std::unique_ptr<MysqlServer>> create();
  // Stops the server and removes its folder.
  ~MysqlServer();
  MysqlServer(const MysqlServer&) = delete;
  MysqlServer& operator=(const MysqlServer&) = delete;

  // Stops the server; start() brings it back with the same data, port and socket.
  Status stop();
  Status start();

  // Runs one statement in the test database; `params` are bound to its "?" as text.
  Status exec(const std::string& sql, const std::vector<std::string>& params = {});
  Status addLogin(const std::string& loginHash, const std::string& domain,
                  const std::string& baseDomain);
  Status clearLogins() { return exec("DELETE FROM `auth`"); }

  // A "mysql" entry that reaches this server over its socket.
  DBConfig socketConfig(const std::string& id = "local") const;
  // The same over TCP to `host` and the server's port.
  DBConfig tcpConfig(const std::string& host, const std::string& id = "local") const;

  const std::string& dir() const { return dir_; }
  const std::string& socket() const { return socket_; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& database() const { return database_; }

 private:
  explicit MysqlServer(std::string dir) : dir_(std::move(dir)) {}
  Status runLib(const std::string& function);
  Status readEnv();

  const std::string dir_;
  std::string socket_;
  int port_ = 0;
  std::string user_;
  std::string password_;
  std::string database_;
};

}  // namespace tandem
