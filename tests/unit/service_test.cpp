#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "service/service.hpp"
#include "test_util.hpp"

namespace tandem {
namespace {

namespace fs = std::filesystem;

constexpr const char* name = "velmora-builder-tandem";

using testutil::readAll;
using testutil::writeText;

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A temp root with the three /etc folders and a systemctl script that records each call as one
// line and fails a verb when a file "fail-<verb>" exists (its content goes to standard error).
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldMask_ = ::umask(022);
    dir_ = fs::temp_directory_path() / fs::path("svc-test-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    root_ = dir_ / "root";
    for (const char* d : {"etc/systemd/system", "etc/rsyslog.d", "etc/logrotate.d"})
      fs::create_directories(root_ / d);
    script_ = dir_ / "systemctl";
    writeText(script_,
              "#!/bin/sh\n"
              "d=$(dirname \"$0\")\n"
              "echo \"$@\" >> \"$d/calls\"\n"
              "if [ -f \"$d/fail-$1\" ]; then cat \"$d/fail-$1\" >&2; exit 3; fi\n"
              "echo noise on stdout\n"
              "exit 0\n");
    fs::permissions(script_, fs::perms::owner_all);
    host_.root = root_.string();
    host_.systemctl = script_.string();
  }
  void TearDown() override {
    ::umask(oldMask_);
    fs::remove_all(dir_);
  }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void failVerb(const std::string& verb, const std::string& errOut) {
    writeText(dir_ / ("fail-" + verb), errOut);
  }
  fs::path unit() const { return root_ / "etc/systemd/system" / (std::string(name) + ".service"); }
  fs::path rsyslog() const { return root_ / "etc/rsyslog.d" / ("48-" + std::string(name) + ".conf"); }
  fs::path logrotate() const { return root_ / "etc/logrotate.d" / name; }

  Status registerDefault(const std::string& program = "/opt/tandem/builder-tandem-linux") {
    return registerService(name, "/opt/tandem", {program, "run"}, "www-data", "www-data",
                           "Velmora builder collaboration", host_);
  }

  mode_t oldMask_ = 0;
  fs::path dir_, root_, script_;
  ServiceHost host_;
};

constexpr std::string_view expectedUnit =
    "[Unit]\n"
    "Description=Velmora builder collaboration\n"
    "After=syslog.target\n"
    "After=network.target\n"
    "StartLimitIntervalSec=0\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "Restart=always\n"
    "RestartSec=1\n"
    "User=www-data\n"
    "Group=www-data\n"
    "RuntimeDirectory=velmora-builder-tandem\n"
    "RuntimeDirectoryMode=0744\n"
    "WorkingDirectory=/opt/tandem\n"
    "ExecStart=/opt/tandem/builder-tandem-linux run\n"
    "StandardOutput=syslog\n"
    "StandardError=syslog\n"
    "SyslogIdentifier=velmora-builder-tandem\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

constexpr std::string_view expectedLogrotate =
    "/var/log/velmora-builder-tandem.log {\n"
    "\tdaily\n"
    "\trotate 52\n"
    "\tmissingok\n"
    "\tnotifempty\n"
    "\tcompress\n"
    "\tdelaycompress\n"
    "\tpostrotate\n"
    "\t\t/usr/lib/rsyslog/rsyslog-rotate\n"
    "\tendscript\n"
    "}";

TEST_F(ServiceTest, RegisterWritesFilesAndCallsSystemctlInOrder) {
  ASSERT_TRUE(registerDefault());
  EXPECT_EQ(readAll(unit()), expectedUnit);
  EXPECT_EQ(readAll(logrotate()), expectedLogrotate);
  std::string rule = readAll(rsyslog());
  auto firstBreak = rule.find('\n');
  ASSERT_NE(firstBreak, std::string::npos);
  EXPECT_EQ(rule[0], '#');
  EXPECT_EQ(rule.substr(firstBreak + 1),
            "if $programname startswith 'velmora-builder-tandem' then "
            "/var/log/velmora-builder-tandem.log\n& stop");
  for (const fs::path& p : {unit(), rsyslog(), logrotate()}) EXPECT_EQ(modeOf(p), 0644u) << p;
  EXPECT_EQ(calls(), (std::vector<std::string>{"enable velmora-builder-tandem",
                                               "start velmora-builder-tandem", "restart rsyslog"}));
}

TEST_F(ServiceTest, RegisterTwiceOverwritesAndKeepsAnExistingMode) {
  writeText(unit(), "old unit text that is longer than nothing\n");
  fs::permissions(unit(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(registerDefault());
  ASSERT_TRUE(registerDefault());
  EXPECT_EQ(readAll(unit()), expectedUnit);
  EXPECT_EQ(modeOf(unit()), 0600u);
  EXPECT_EQ(calls().size(), 6u);
}

TEST_F(ServiceTest, FailingSystemctlStopsRegistrationWithItsErrorOutput) {
  struct Case {
    std::string verb;
    std::string errOut;
    std::string message;
    size_t calls;
    bool rsyslogWritten;
  };
  const std::vector<Case> cases = {
      {"enable", "Unit file is masked.\n",
       "failed enabling service 'velmora-builder-tandem': exit status 3 - Unit file is masked.\n", 1,
       false},
      {"enable", "", "failed enabling service 'velmora-builder-tandem': exit status 3", 1, false},
      {"start", "Job failed.", "failed starting service 'velmora-builder-tandem': exit status 3 - Job failed.",
       2, false},
      {"restart", "no rsyslog", "failed restarting rsyslog: exit status 3 - no rsyslog", 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + "/" + c.errOut);
    fs::remove(dir_ / "calls");
    fs::remove(rsyslog());
    for (const char* v : {"enable", "start", "restart"}) fs::remove(dir_ / (std::string("fail-") + v));
    failVerb(c.verb, c.errOut);
    auto r = registerDefault();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.message);
    EXPECT_EQ(calls().size(), c.calls);
    EXPECT_TRUE(fs::exists(unit()));  // what was done before the failure stays
    EXPECT_EQ(fs::exists(rsyslog()), c.rsyslogWritten);
  }
}

TEST_F(ServiceTest, MissingProgramAndUnwritableFolderAreReported) {
  host_.systemctl = "no-such-systemctl-for-tandem-tests";
  auto r = registerDefault();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed enabling service 'velmora-builder-tandem': exec: "
            "\"no-such-systemctl-for-tandem-tests\": executable file not found in $PATH");

  // Found on PATH but unable to start (its interpreter is missing): a failed start, not a miss.
  fs::create_directories(dir_ / "bin");
  writeText(dir_ / "bin/broken-systemctl", "#!/no/such/interpreter\n");
  fs::permissions(dir_ / "bin/broken-systemctl", fs::perms::owner_all);
  std::string oldPath = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (dir_ / "nowhere").string().append(":").append((dir_ / "bin").string()).c_str(), 1);
  host_.systemctl = "broken-systemctl";
  r = registerDefault();
  ::setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed enabling service 'velmora-builder-tandem': fork/exec " +
                                  (dir_ / "bin/broken-systemctl").string() + ": no such file or directory");

  host_.systemctl = script_.string();
  fs::remove_all(root_ / "etc/systemd");
  r = registerDefault();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed writing file '" + unit().string() + "': open " + unit().string() +
                                  ": no such file or directory");
  EXPECT_TRUE(calls().empty());
}

TEST_F(ServiceTest, ControlCharactersAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string program, user, group, description, what;
  };
  const std::vector<Case> cases = {
      {"/opt/x\n/bin", "www-data", "www-data", "d", "service command"},
      {"/opt/x", "www-data\nExecStartPre=/bin/evil", "www-data", "d", "service user"},
      {"/opt/x", "www-data", "g\r", "d", "service group"},
      {"/opt/x", "www-data", "www-data", "tab\there", "service description"},
      {"/opt/x", "www-data", "www-data", std::string("nul\0x", 5), "service description"},
  };
  auto dollar = registerService(name, "/opt", {"/opt/$HOME/x", "run"}, "u", "g", "d", host_);
  ASSERT_FALSE(dollar);
  EXPECT_EQ(dollar.error().text(),
            "invalid service command: the program path contains '$', which systemd would expand");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = registerService(name, "/opt", {c.program, "run"}, c.user, c.group, c.description, host_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "invalid " + c.what + ": it contains a line break or another control character");
  }
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_TRUE(calls().empty());
}

TEST(SystemdExecWord, QuotesOnlyWhenSystemdWouldChangeTheWord) {
  struct Case {
    std::string word;
    bool executable;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"/opt/tandem/builder-tandem-linux", true, "/opt/tandem/builder-tandem-linux"},
      {"/opt/tändem_1.2-x/a+b@c", true, "/opt/tändem_1.2-x/a+b@c"},
      {"run", false, "run"},
      {"/opt/my tandem/bin", true, "\"/opt/my tandem/bin\""},
      {"/opt/a\"b", true, "\"/opt/a\\\"b\""},
      {"/opt/it's", true, "\"/opt/it's\""},
      {"/opt/a\\b", true, "\"/opt/a\\\\b\""},
      {"/opt/100%/bin", true, "\"/opt/100%%/bin\""},
      {"/opt/$HOME/bin", true, "/opt/$HOME/bin"},
      {"$HOME", false, "\"$$HOME\""},
      {";", false, "\";\""},
      {"", false, "\"\""},
  };
  for (const Case& c : cases) EXPECT_EQ(systemdExecWord(c.word, c.executable), c.written) << c.word;
}

TEST_F(ServiceTest, ProgramPathWithBlankIsQuotedInTheUnit) {
  ASSERT_TRUE(registerDefault("/opt/my tandem/builder-tandem-linux"));
  EXPECT_NE(readAll(unit()).find("\nExecStart=\"/opt/my tandem/builder-tandem-linux\" run\n"),
            std::string::npos);
}

TEST_F(ServiceTest, UnregisterStopsDisablesRemovesAndRestartsRsyslog) {
  ASSERT_TRUE(registerDefault());
  fs::remove(dir_ / "calls");
  fs::remove(rsyslog());  // deleted by hand: the rest still goes
  fs::remove(logrotate());
  fs::create_directory(logrotate());  // an empty folder in its place goes as the file would
  ASSERT_TRUE(unregisterService(name, host_));
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop velmora-builder-tandem",
                                               "disable velmora-builder-tandem", "restart rsyslog"}));
  EXPECT_FALSE(fs::exists(unit()));
  EXPECT_FALSE(fs::exists(logrotate()));
}

TEST_F(ServiceTest, UnregisterFailuresEndTheCall) {
  ASSERT_TRUE(registerDefault());

  fs::remove(dir_ / "calls");
  failVerb("stop", "Unit velmora-builder-tandem.service not loaded.\n");
  auto r = unregisterService(name, host_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed stopping service 'velmora-builder-tandem': exit status 3 - Unit "
            "velmora-builder-tandem.service not loaded.\n");
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(fs::exists(unit()));  // nothing removed

  fs::remove(dir_ / "fail-stop");
  failVerb("disable", "");
  r = unregisterService(name, host_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed disabling service 'velmora-builder-tandem': exit status 3");
  EXPECT_TRUE(fs::exists(unit()));

  // A file that cannot be removed (a non-empty folder in its place) names the file.
  fs::remove(dir_ / "fail-disable");
  fs::remove(unit());
  fs::create_directories(unit() / "sub");
  r = unregisterService(name, host_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "failed removing file '" + unit().string() + "'");
}

}  // namespace
}  // namespace tandem
