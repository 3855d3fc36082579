// A private throw-away MariaDB server for a test suite, started through scripts/lib.sh.
#pragma once
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// One row of the `auth` table.
struct MysqlLogin {
  std::string loginHash;
  std::string domain;
  std::string baseDomain;
};

// A suite whose tests share one server, started before the first test and stopped after the
// last; each test stops at its start when the server did not come up. A suite that needs logins
// declares its own SetUpTestSuite that calls startServer with them.
class MysqlSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startServer({}); }
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override { ASSERT_TRUE(server && startError.empty()) << "MariaDB did not start: " << startError; }

  // Starts the server and adds `logins`; the first failure is kept for SetUp to report.
  static void startServer(std::initializer_list<MysqlLogin> logins);

  static inline std::unique_ptr<MysqlServer> server;
  static inline std::string startError;
};

}  // namespace tandem
