/*
 * Pins the exact text that the base helpers give for durations, local timestamps, paths and
 * errors, mostly through tables of inputs and expected strings. The expected forms are Go's, down
 * to units, rounding and error wording. Some results depend on process-wide state, so the
 * timestamp tests set a time zone first, and the absolute path test changes the working folder and
 * $PWD and then puts both back.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/timefmt.hpp"
#include "test_util.hpp"

using namespace tandem;
using namespace std::chrono;

TEST(Duration, PrintsAsGo) {
  struct Case {
    nanoseconds d;
    const char* want;
  };
  // From a minute up the smaller units are written even when zero, so 300 s gives 5m0s; below a
  // second a single unit carries the fraction, so 250 ms stays 250ms.
  const Case cases[] = {
      {seconds(0), "0s"},          {seconds(45), "45s"},           {seconds(60), "1m0s"},
      {seconds(300), "5m0s"},      {hours(1), "1h0m0s"},           {minutes(90), "1h30m0s"},
      {milliseconds(250), "250ms"}, {microseconds(1500), "1.5ms"},  {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(7), "7ns"},     {milliseconds(1500), "1.5s"},    {-seconds(61), "-1m1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(Duration, RoundsHalfAwayFromZero) {
  EXPECT_EQ(formatDurationSeconds(milliseconds(1500)), "2s");
  EXPECT_EQ(formatDurationSeconds(milliseconds(1499)), "1s");
  // Rounding comes before the split into units: 599.5 s becomes 600 s and so 10m0s, not 9m60s.
  EXPECT_EQ(formatDurationSeconds(milliseconds(599500)), "10m0s");
  EXPECT_EQ(roundDuration(-milliseconds(1500), seconds(1)), -seconds(2));
}

TEST(Timestamp, RoundsDownBeforeAndAfter1970) {
  testutil::TimeZone utc("UTC0");
  struct Case {
    nanoseconds sinceEpoch;
    const char* want;
  };
  // Seconds are floored, not truncated: -500 ms lies in second -1, while cutting towards zero
  // would give second 0 and print 1970.
  const Case cases[] = {
      {-milliseconds(500), "1969-12-31 23:59:59"},
      {-nanoseconds(1), "1969-12-31 23:59:59"},
      {-seconds(1), "1969-12-31 23:59:59"},
      {-seconds(1) - nanoseconds(1), "1969-12-31 23:59:58"},
      {-seconds(2), "1969-12-31 23:59:58"},
      {-seconds(2208988800) - milliseconds(250), "1899-12-31 23:59:59"},
      {nanoseconds(0), "1970-01-01 00:00:00"},
      {milliseconds(500), "1970-01-01 00:00:00"},
      {seconds(1) - nanoseconds(1), "1970-01-01 00:00:00"},
      {seconds(1797321662) + milliseconds(999), "2026-12-15 08:01:02"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(localTimestamp(system_clock::time_point(duration_cast<system_clock::duration>(c.sinceEpoch))), c.want)
        << c.sinceEpoch.count();
}

TEST(Timestamp, IsLocalTime) {
  // POSIX zone strings count west as positive, so -1 means one hour ahead of UTC; both instants
  // below fall in winter time and gain just that hour.
  testutil::TimeZone berlin("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(localTimestamp(system_clock::time_point(-milliseconds(500))), "1970-01-01 00:59:59");
  EXPECT_EQ(localTimestamp(system_clock::time_point(seconds(1797321662))), "2026-12-15 09:01:02");
}

TEST(Paths, CleanAndJoinAsGo) {
  struct Case {
    std::string in;
    const char* want;
  };
  // A ".." at the root is dropped, but one that climbs out of a relative path stays: in a/../../b
  // the first cancels a and the second is kept.
  const Case cases[] = {
      {"", "."},        {"a//b/./c/", "a/b/c"}, {"/../x", "/x"}, {"a/../../b", "../b"},
      {"/srv/b/", "/srv/b"}, {"//", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathClean(c.in), c.want) << c.in;
  EXPECT_EQ(pathJoin({"/srv/b", "data"}), "/srv/b/data");
  EXPECT_EQ(pathJoin({"", "data"}), "data");
  // Elements are joined before they are cleaned, so the dots of the second one remove the /a of
  // the first.
  EXPECT_EQ(pathJoin({"/a", "../b", "c/"}), "/b/c");
  // With nothing but empty elements the result stays empty, unlike pathClean, which turns an empty
  // path into a dot.
  EXPECT_EQ(pathJoin({"", ""}), "");
  EXPECT_EQ(pathBase("/x/y/builder-tandem-linux"), "builder-tandem-linux");
  EXPECT_EQ(pathDir("/x/y/z"), "/x/y");
  EXPECT_EQ(pathDir("z"), ".");
}

TEST(Paths, AbsoluteKeepsTheLinksOfTheWorkingFolderAsTheShellNamedIt) {
  namespace fs = std::filesystem;
  testutil::TempDir t;
  // The temporary folder may itself be reached through a link, so it is resolved here to match the
  // working folder as the system reports it.
  std::string real = fs::canonical(t.path).string() + "/real";
  fs::create_directories(real);
  fs::create_directory_symlink(real, t.path + "/link");
  // Declared after t and so destroyed before it: the process has left the temporary folder by the
  // time t goes, even when a check ends the test early.
  struct Back {
    fs::path cwd = fs::current_path();
    std::string pwd = getenv("PWD") ? getenv("PWD") : "";
    ~Back() {
      fs::current_path(cwd);
      setenv("PWD", pwd.c_str(), 1);
    }
  } back;
  fs::current_path(real);
  setenv("PWD", (t.path + "/link").c_str(), 1);
  // $PWD and the working folder are the same folder under two names, so the spelling with the link
  // wins.
  EXPECT_EQ(*pathAbs("./bin"), t.path + "/link/bin");
  EXPECT_EQ(*pathAbs("/x/../y"), "/y");
  // A $PWD that names another folder, or is not absolute, is not taken.
  setenv("PWD", t.path.c_str(), 1);
  EXPECT_EQ(*pathAbs("bin"), real + "/bin");
  setenv("PWD", "link", 1);
  EXPECT_EQ(*pathAbs("bin"), real + "/bin");
}

TEST(Errors, WrapKeepsCauseAndGoTexts) {
  Error cause = Error::noRows();
  Error outer = wrapf(wrapf(cause, "select failed"), "client validation failed");
  EXPECT_EQ(outer.text(), "client validation failed: select failed: sql: no rows in result set");
  // The kind is found through both wrappers, on the innermost cause.
  EXPECT_TRUE(outer.is(ErrorKind::noRows));
  EXPECT_FALSE(outer.is(ErrorKind::needDelay));
  EXPECT_EQ(Error::fromErrno(ENOENT).text(), "no such file or directory");
  EXPECT_EQ(Error::fromErrno(ECONNRESET).text(), "connection reset by peer");
  EXPECT_EQ(Error::fromErrno(ENOENT, "open /x").text(), "open /x: no such file or directory");
  EXPECT_EQ(buildErrorTypeChain(nullptr), "nil");
  // One type name per layer, outermost first: two wraps, then the cause.
  EXPECT_EQ(buildErrorTypeChain(&outer), "/*fmt.wrapError/*fmt.wrapError/*errors.errorString");
  auto missing = readFile("/nonexistent/config.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open /nonexistent/config.json: no such file or directory");
}
