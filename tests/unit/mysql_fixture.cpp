#include "mysql_fixture.hpp"

#include <mysql.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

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

Error clientError(MYSQL* m) {
  return Error(fmt::format("Error {}: {}", mysql_errno(m), mysql_error(m)), ErrorKind::mysql);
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
  MYSQL* m = mysql_init(nullptr);
  if (!m) return failf("mysql_init failed");
  std::unique_ptr<MYSQL, void (*)(MYSQL*)> guard(m, mysql_close);
  unsigned protocol = MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(m, "localhost", user_.c_str(), password_.c_str(), database_.c_str(), 0,
                          socket_.c_str(), 0))
    return fail(clientError(m));
  std::unique_ptr<MYSQL_STMT, my_bool (*)(MYSQL_STMT*)> stmt(mysql_stmt_init(m), mysql_stmt_close);
  if (!stmt || mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) return fail(clientError(m));
  std::vector<MYSQL_BIND> binds(params.size());
  std::vector<unsigned long> lengths(params.size());
  for (size_t i = 0; i < params.size(); ++i) {
    binds[i] = MYSQL_BIND{};
    lengths[i] = params[i].size();
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = const_cast<char*>(params[i].data());
    binds[i].buffer_length = params[i].size();
    binds[i].length = &lengths[i];
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt.get(), binds.data())) return fail(clientError(m));
  if (mysql_stmt_execute(stmt.get()) != 0)
    return failf("Error {}: {}", mysql_stmt_errno(stmt.get()), mysql_stmt_error(stmt.get()));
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

}  // namespace tandem
