#include "service/service.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <utility>

#include "base/paths.hpp"

extern char** environ;

namespace tandem {
namespace {

std::string unitPath(const ServiceHost& host, const std::string& name) {
  return pathJoin({host.root, "etc/systemd/system", name + ".service"});
}
std::string rsyslogPath(const ServiceHost& host, const std::string& name) {
  return pathJoin({host.root, "etc/rsyslog.d", "48-" + name + ".conf"});
}
std::string logrotatePath(const ServiceHost& host, const std::string& name) {
  return pathJoin({host.root, "etc/logrotate.d", name});
}
// Where rsyslog writes; always the machine's own path, whatever the root of the files.
std::string logPath(const std::string& name) { return "/var/log/" + name + ".log"; }

// A line break or another control character in a value would end its line in the file and let
// the rest be read as directives of its own.
Status checkValue(std::string_view what, std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f)
      return failf("invalid {}: it contains a line break or another control character", what);
  return {};
}

// As Go's os.WriteFile: created with `mode` (before the umask) or truncated, keeping an existing mode.
Status writeFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));
  Status result;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = fail(Error::fromErrno(errno, "write " + path));
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && result) result = fail(Error::fromErrno(errno, "close " + path));
  return result;
}

Status writeServiceFile(const std::string& path, std::string_view data) {
  if (auto w = writeFile(path, data, 0644); !w) return fail(wrapf(w.error(), "failed writing file '{}'", path));
  return {};
}

// A file that is already gone counts as removed; an empty folder in its place is removed as a
// file is (the removal takes either).
Status removeServiceFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return {};
  return failf("failed removing file '{}'", path);
}

std::string signalText(int sig) {
  const char* text = ::strsignal(sig);
  std::string s = text ? text : fmt::format("signal {}", sig);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The file a program name without "/" runs: the first regular file with an execute bit in the
// folders of PATH (an empty entry is the working folder), as Go's exec package looks it up; a
// file found that then cannot run is reported as a failed start, not as missing.
Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* env = ::getenv("PATH");
  std::string_view path = env ? env : "";
  for (size_t from = 0;;) {
    size_t end = path.find(':', from);
    std::string dir(path.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
      if (candidate[0] != '/')
        return failf("exec: \"{}\": cannot run executable found relative to current directory", program);
      return candidate;
    }
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  return failf("exec: \"{}\": executable file not found in $PATH", program);
}

// Runs the program with its arguments, standard input and output on /dev/null, standard error
// captured into `errOut`; the error reads as Go's exec package words it.
Status runCommand(const std::string& program, const std::vector<std::string>& args,
                  std::string& errOut) {
  auto file = lookPath(program);
  if (!file) return fail(file.error());
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail(Error::fromErrno(errno, "pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The service ignores SIGPIPE; the child gets the default back, and no blocked signals.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, file->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  if (rc != 0) {
    ::close(pipeFds[0]);
    return fail(Error::fromErrno(rc, "fork/exec " + *file));
  }

  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n > 0) {
      errOut.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipeFds[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(Error::fromErrno(errno, "wait"));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return failf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return failf("signal: {}", signalText(WTERMSIG(status)));
  return failf("exit status {}", status);
}

std::string unitFile(const std::string& name, const std::string& programDir,
                     const std::vector<std::string>& command, const std::string& user,
                     const std::string& group, const std::string& description) {
  std::string exec;
  for (size_t i = 0; i < command.size(); ++i) {
    if (i > 0) exec += ' ';
    exec += systemdExecWord(command[i], i == 0);
  }
  return fmt::format(
      "[Unit]\n"
      "Description={}\n"
      "After=syslog.target\n"
      "After=network.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "Restart=always\n"
      "RestartSec=1\n"
      "User={}\n"
      "Group={}\n"
      "RuntimeDirectory={}\n"
      "RuntimeDirectoryMode=0744\n"
      "WorkingDirectory={}\n"
      "ExecStart={}\n"
      "StandardOutput=syslog\n"
      "StandardError=syslog\n"
      "SyslogIdentifier={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      description, user, group, name, programDir, exec, name);
}

std::string rsyslogRule(const std::string& name) {
  return fmt::format(
      "# Messages of {} go to a log file of their own\n"
      "if $programname startswith '{}' then {}\n"
      "& stop",
      name, name, logPath(name));
}

std::string logrotateRule(const std::string& name) {
  return fmt::format(
      "{} {{\n"
      "\tdaily\n"
      "\trotate 52\n"
      "\tmissingok\n"
      "\tnotifempty\n"
      "\tcompress\n"
      "\tdelaycompress\n"
      "\tpostrotate\n"
      "\t\t/usr/lib/rsyslog/rsyslog-rotate\n"
      "\tendscript\n"
      "}}",
      logPath(name));
}

}  // namespace

std::string systemdExecWord(std::string_view word, bool executable) {
  // Blanks split words; quotes and backslashes are undone by the parser; "%" starts a specifier
  // everywhere and "$" a variable in the arguments (the executable itself is never expanded).
  bool plain = !word.empty() &&
               word.find_first_of(executable ? " \t\"'\\%" : " \t\"'\\%$") == std::string_view::npos &&
               word != ";";
  if (plain) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '$': out += executable ? "$" : "$$"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

Status runSystemctl(const ServiceHost& host, std::string_view verb, std::string_view unit,
                    std::string_view what) {
  std::string errOut;
  auto r = runCommand(host.systemctl, {std::string(verb), std::string(unit)}, errOut);
  if (r) return {};
  if (errOut.empty()) return fail(Error::wrap(std::string(what), r.error()));
  return fail(Error::wrap(std::string(what), Error(fmt::format("{} - {}", r.error().text(), errOut))));
}

Status registerService(const std::string& name, const std::string& programDir,
                       const std::vector<std::string>& command, const std::string& user,
                       const std::string& group, const std::string& description,
                       const ServiceHost& host) {
  if (auto c = checkValue("service name", name); !c) return c;
  if (auto c = checkValue("program directory", programDir); !c) return c;
  for (const std::string& word : command)
    if (auto c = checkValue("service command", word); !c) return c;
  // systemd runs the executable path as written but expands "$" in the argv[0] it passes, from
  // which the program finds its folder; no escape serves both, so such a path is refused.
  if (!command.empty() && command[0].find('$') != std::string::npos)
    return failf("invalid service command: the program path contains '$', which systemd would expand");
  if (auto c = checkValue("service user", user); !c) return c;
  if (auto c = checkValue("service group", group); !c) return c;
  if (auto c = checkValue("service description", description); !c) return c;

  if (auto w = writeServiceFile(unitPath(host, name),
                                unitFile(name, programDir, command, user, group, description));
      !w)
    return w;
  if (auto r = runSystemctl(host, "enable", name, fmt::format("failed enabling service '{}'", name)); !r)
    return r;
  if (auto r = runSystemctl(host, "start", name, fmt::format("failed starting service '{}'", name)); !r)
    return r;
  return registerRSysLog(name, host);
}

Status registerRSysLog(const std::string& name, const ServiceHost& host) {
  if (auto c = checkValue("service name", name); !c) return c;
  if (auto w = writeServiceFile(rsyslogPath(host, name), rsyslogRule(name)); !w) return w;
  if (auto w = writeServiceFile(logrotatePath(host, name), logrotateRule(name)); !w) return w;
  return runSystemctl(host, "restart", "rsyslog", "failed restarting rsyslog");
}

Status unregisterService(const std::string& name, const ServiceHost& host) {
  if (auto r = runSystemctl(host, "stop", name, fmt::format("failed stopping service '{}'", name)); !r)
    return r;
  if (auto r = runSystemctl(host, "disable", name, fmt::format("failed disabling service '{}'", name)); !r)
    return r;
  for (const std::string& path : {unitPath(host, name), rsyslogPath(host, name), logrotatePath(host, name)})
    if (auto r = removeServiceFile(path); !r) return r;
  return runSystemctl(host, "restart", "rsyslog", "failed restarting rsyslog");
}

}  // namespace tandem
