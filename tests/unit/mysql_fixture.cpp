#include "mysql_fixture.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "db/db_manager.hpp"

extern char** environ;

namespace tandem {
namespace {

// Values in DIR/env are written in single quotes, a quote inside as '\''.
std::string unquote(std::string v) {
  if (v.size() < 2 || v.front() != '\'' || v.back() != '\'') return v;
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v.compare(i, 4, "'\\''") == 0) {
      out += '\'';
      i += 3;
    } else {
      out += v[i];
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<MysqlServer>> MysqlServer::create() {
  char tmpl[] = "/tmp/tandem-mysql.XXXXXX";
  if (!mkdtemp(tmpl)) return fail(Error::fromErrno(errno, "mkdtemp"));
  std::unique_ptr<MysqlServer> server(new MysqlServer(tmpl));
  if (auto st = server->start(); !st) return fail(st.error());
  return server;
}

MysqlServer::~MysqlServer() {
  (void)stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

Status MysqlServer::runLib(const std::string& function) {
  std::string lib = fmt::format("{}/scripts/lib.sh", TANDEM_SOURCE_DIR);
  const char* script = "source \"$1\" && \"$2\" \"$3\"";
  std::vector<std::string> args = {"bash", "-c", script, "bash", lib, function, dir_};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (int err = posix_spawn(&pid, "/bin/bash", nullptr, nullptr, argv.data(), environ); err != 0)
    return fail(Error::fromErrno(err, "posix_spawn"));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::fromErrno(errno, "waitpid"));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return failf("{} {} failed (status {})", function, dir_, status);
  return {};
}

Status MysqlServer::readEnv() {
  std::ifstream in(dir_ + "/env");
  if (!in) return failf("no env file in {}", dir_);
  std::map<std::string, std::string> env;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = unquote(line.substr(eq + 1));
  }
  socket_ = env["TANDEM_MYSQL_SOCKET"];
  port_ = std::atoi(env["TANDEM_MYSQL_PORT"].c_str());
  user_ = env["TANDEM_MYSQL_USER"];
  password_ = env["TANDEM_MYSQL_PASSWORD"];
  database_ = env["TANDEM_MYSQL_DATABASE"];
  if (socket_.empty() || port_ <= 0) return failf("incomplete env file in {}", dir_);
  return {};
}

Status MysqlServer::start() {
  if (auto st = runLib("tandem_mariadb_start"); !st) return st;
  return readEnv();
}

Status MysqlServer::stop() { return runLib("tandem_mariadb_stop"); }

Status MysqlServer::exec(const std::string& sql, const std::vector<std::string>& params) {
  // The service's own client, on a pool of its own whose connection closes with this call.
  MysqlPool pool(socketConfig());
  if (auto rows = pool.query(sql, params, 0); !rows) return fail(rows.error());
  return {};
}

Status MysqlServer::addLogin(const std::string& loginHash, const std::string& domain,
                             const std::string& baseDomain) {
  return exec("INSERT INTO `auth` (`login_hash`, `domain`, `base_domain`) VALUES (?, ?, ?)",
              {loginHash, domain, baseDomain});
}

DBConfig MysqlServer::socketConfig(const std::string& id) const {
  DBConfig c;
  c.id = id;
  c.driver = "mysql";
  c.socket = socket_;
  c.user = user_;
  c.password = password_;
  c.database = database_;
  return c;
}

DBConfig MysqlServer::tcpConfig(const std::string& host, const std::string& id) const {
  DBConfig c = socketConfig(id);
  c.socket.clear();
  c.host = host;
  c.port = port_;
  return c;
}

void MysqlSuite::startServer(std::initializer_list<MysqlLogin> logins) {
  startError.clear();
  auto made = MysqlServer::create();
  if (!made) {
    startError = made.error().text();
    return;
  }
  server = std::move(*made);
  for (const auto& l : logins) {
    if (auto st = server->addLogin(l.loginHash, l.domain, l.baseDomain); !st) {
      startError = st.error().text();
      return;
    }
  }
}

}  // namespace tandem
