/*
 * Checks how a domain and a relative path become a folder under one of several roots. The two
 * levels above the website folder come from the domain's first two characters, as in
 * data/e/x/example.org, and some characters also have a coded form of three letters, such as "dot"
 * or "dsh". Tests create the folders they need in a TempDir and compare the whole returned path,
 * which shows both the root and the form chosen. When both roots hold the path the first one wins,
 * and it is also the answer when neither does.
 */
#include <gtest/gtest.h>

#include "test_util.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/data_layout.hpp"

using namespace tandem;
using tandem::testutil::TempDir;
namespace fs = std::filesystem;

namespace {


}  // namespace

TEST(DataLayout, FindsTheWebsiteFolder) {
  struct Case {
    std::string name;
    std::string domain;
    std::string rel;
    std::vector<std::string> existing;  // folders made under the builder path
    std::string want;                   // under the builder path
  };
  // A plain dot level vanishes, because a/./a.example is the same folder as a/a.example; that is
  // why the plain form has one level fewer. The plain form counts under data, where it beats the
  // coded one, but a plain dash folder under tdata isn't found. Levels are whole characters, not
  // bytes: the two bytes of the first letter in the multi-byte case make one level. For an invalid
  // byte only the level is replaced; the website folder keeps the byte.
  const Case cases[] = {
      {"nothing exists: first root, coded", "example.org", "dat/project.db", {},
       "data/e/x/example.org/dat/project.db"},
      {"only in tdata", "example.org", "dat/project.db", {"tdata/e/x/example.org/dat/project.db"},
       "tdata/e/x/example.org/dat/project.db"},
      {"in both roots: data wins", "example.org", "dat/project.db",
       {"data/e/x/example.org/dat/project.db", "tdata/e/x/example.org/dat/project.db"},
       "data/e/x/example.org/dat/project.db"},
      {"dot level: nothing exists", "a.example", "gallery", {}, "data/a/dot/a.example/gallery"},
      {"dot level: plain form left out", "a.example", "gallery",
       {"data/a/a.example/gallery", "data/a/dot/a.example/gallery"}, "data/a/a.example/gallery"},
      {"dot level: coded in data", "a.example", "gallery", {"data/a/dot/a.example/gallery"},
       "data/a/dot/a.example/gallery"},
      {"dot level: coded in tdata", "a.example", "gallery", {"tdata/a/dot/a.example/gallery"},
       "tdata/a/dot/a.example/gallery"},
      {"dash: plain in data", "x-y.example", "gallery", {"data/x/-/x-y.example/gallery"},
       "data/x/-/x-y.example/gallery"},
      {"dash: plain only in tdata is not found", "x-y.example", "gallery",
       {"tdata/x/-/x-y.example/gallery"}, "data/x/dsh/x-y.example/gallery"},
      {"dash: coded in tdata", "x-y.example", "gallery", {"tdata/x/dsh/x-y.example/gallery"},
       "tdata/x/dsh/x-y.example/gallery"},
      {"blank and star coded", " *.example", "gallery", {}, "data/spc/str/ *.example/gallery"},
      {"pipe coded", "|a.example", "gallery", {}, "data/pip/a/|a.example/gallery"},
      {"first character a dot", ".ab", "gallery", {"data/a/.ab/gallery"}, "data/a/.ab/gallery"},
      {"two dots start", "..ab", "gallery", {}, "data/dot/dot/..ab/gallery"},
      {"multi-byte characters", "\xC3\xB1u.example", "gallery", {},
       "data/\xC3\xB1/u/\xC3\xB1u.example/gallery"},
      {"invalid byte reads as U+FFFD", "\xFFz.example", "gallery", {},
       "data/\xEF\xBF\xBD/z/\xFFz.example/gallery"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // This makes even dat/project.db a folder, which is enough for the lookup to find it.
    for (const auto& dir : c.existing) fs::create_directories(tmp.path + "/" + dir);
    std::vector<std::string> roots = {tmp.path + "/data", tmp.path + "/tdata"};
    EXPECT_EQ(getShardPath(c.domain, roots, c.rel), tmp.path + "/" + c.want) << c.name;
  }
}

TEST(DataLayout, ShorthandsAndWebsiteRecord) {
  TempDir tmp;
  // Neither root is created, so the answers below are the fallback under the first root.
  std::vector<std::string> roots = {tmp.path + "/data", tmp.path + "/tdata"};
  Website w;
  w.domain = "example.org";
  EXPECT_EQ(getDBPath(w, roots), tmp.path + "/data/e/x/example.org/dat/project.db");
  EXPECT_EQ(getMediaPath(w, roots), tmp.path + "/data/e/x/example.org/gallery");
  EXPECT_EQ(getShardPath(w, roots, "gallery/thumbs"), tmp.path + "/data/e/x/example.org/gallery/thumbs");
  // One root of the caller's own, as the backups pass it.
  EXPECT_EQ(getShardPath(w, {tmp.path + "/backup"}, "backups"),
            tmp.path + "/backup/e/x/example.org/backups");
}

TEST(DataLayout, AnotherFailureThanMissingSettlesThePath) {
  TempDir tmp;
  fs::create_directories(tmp.path + "/data");
  // A plain file where the first level belongs makes lookups below it fail with ENOTDIR instead of
  // ENOENT.
  std::ofstream(tmp.path + "/data/e") << "a file where a folder belongs";
  std::vector<std::string> roots = {tmp.path + "/data", tmp.path + "/tdata"};
  // "not a directory" is no "does not exist": the plain path is returned at once.
  EXPECT_EQ(getDBPath("example.org", roots), tmp.path + "/data/e/x/example.org/dat/project.db");
  fs::create_directories(tmp.path + "/tdata/e/x/example.org/dat");
  EXPECT_EQ(getDBPath("example.org", roots), tmp.path + "/data/e/x/example.org/dat/project.db");
}

// Without roots, with an unfit domain or with a climbing relative path, the result is a fixed
// path. It keeps just the last name of the relative path, so dat/project.db becomes
// /bad-data-path/project.db, and ".." adds nothing.
TEST(DataLayout, FallbackNeverLeavesTheRoots) {
  TempDir tmp;
  std::vector<std::string> roots = {tmp.path + "/data", tmp.path + "/tdata"};
  EXPECT_EQ(getDBPath("example.org", {}), "/bad-data-path/project.db");
  EXPECT_EQ(getMediaPath("example.org", {}), "/bad-data-path/gallery");
  // Too short, only dots, a slash or a NUL byte: each is refused. The third entry is two bytes but
  // a single character, so it counts as too short. The last needs its length given, since a bare
  // literal would end at the NUL.
  const std::string hostile[] = {
      "", "a", "\xC3\xB1", ".", "..", "../etc", "a/b", "ab/../../x", std::string("ab\0c", 4),
  };
  for (const auto& domain : hostile)
    EXPECT_EQ(getDBPath(domain, roots), "/bad-data-path/project.db") << domain;
  // A backslash is an ordinary character of a folder name, coded where it stands as a level.
  EXPECT_EQ(getDBPath("a\\b", roots), tmp.path + "/data/a/bsl/a\\b/dat/project.db");
  EXPECT_EQ(getDBPath("\\\\x", roots), tmp.path + "/data/bsl/bsl/\\\\x/dat/project.db");
  // Once the folder with the plain backslash level exists, it is preferred to the "bsl" form
  // returned above.
  fs::create_directories(tmp.path + "/data/a/\\/a\\b/dat");
  std::ofstream(tmp.path + "/data/a/\\/a\\b/dat/project.db") << "";
  EXPECT_EQ(getDBPath("a\\b", roots), tmp.path + "/data/a/\\/a\\b/dat/project.db");
  // A relative path that climbs out of the website folder finds nothing either.
  EXPECT_EQ(getShardPath("example.org", roots, "../other.org/dat/project.db"),
            "/bad-data-path/project.db");
  EXPECT_EQ(getShardPath("example.org", roots, ".."), "/bad-data-path");
}
