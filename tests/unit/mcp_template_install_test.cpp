// Backups of a replaced project and the install of a template: files, names, record, the empty
// test, refusals that change nothing, links that are neither copied nor followed.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/templates/template_backup.hpp"
#include "mcp/templates/template_drafts.hpp"
#include "mcp/templates/template_install.hpp"
#include "mcp_template_fixture.hpp"
#include "server/state.hpp"

namespace tandem {
namespace {

namespace fs = std::filesystem;
using testutil::addTemplate;
using testutil::optionSql;
using testutil::readAll;
using testutil::writeText;

constexpr int64_t stamp = 1765000000123456789;
constexpr const char* blocksSql = testutil::blankCanvasSql;

std::string gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

// The names in a folder, sorted.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

void setMtime(const std::string& path, time_t t) {
  fs::last_write_time(path, fs::file_time_type::clock::from_sys(std::chrono::system_clock::from_time_t(t)));
}

class McpTemplateInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addTemplate(builder.root(), "Business", "Design Course",
                optionSql("template", "\"design\"") +
                    "INSERT INTO `elements` (`id`, `pageId`, `class`, `data`) VALUES ('t', 'p', 'TextArea', "
                    "'{\"content\":{\"text\":\"Template words\"}}');");
    std::string tg = builder.root() + "/templates/Business/Design Course/gallery";
    fs::create_directories(tg + "/thumbs");
    writeText(tg + "/one.jpg", "template picture");
    writeText(tg + "/thumbs/one.jpg", "thumb");
    writeText(builder.root() + "/secret", "outside");
    fs::create_symlink(builder.root() + "/secret", tg + "/planted.jpg");
    addTemplate(builder.root(), "Business", "Private", optionSql("isPrivate", "1"));
    addTemplate(builder.root(), "Business", "blank");
  }
  std::string siteDir(const std::string& domain) { return pathDir(pathDir(builder.dbOf(domain))); }
  // Installs on a new blank website and expects the refusal, the website left as it was.
  void expectRefusedOnBlank(const std::string& domain, const std::string& templateId, const std::string& error) {
    std::string db = builder.addWebsite(domain, false, blocksSql);
    std::string before = readAll(db);
    auto r = mcpTemplateInstall(state, domain, templateId, stamp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), error);
    EXPECT_EQ(readAll(db), before);
    EXPECT_FALSE(fs::exists(siteDir(domain) + "/backups"));
  }

  testutil::BuilderFixture builder;
  State state{builder.config()};
};

TEST_F(McpTemplateInstallTest, BlankCanvasInstallsWithABackup) {
  std::string db = builder.addWebsite("site.test", false, blocksSql + optionSql("template", "old-one"));
  std::string gallery = builder.galleryOf("site.test");
  writeText(gallery + "/a.jpg", "aaa");
  writeText(gallery + "/b.png", "bb");
  setMtime(gallery + "/a.jpg", 1700000000);
  setMtime(gallery + "/b.png", 1700000001);
  fs::create_directories(gallery + "/thumbs");
  fs::create_symlink(builder.root() + "/secret", gallery + "/link.jpg");
  std::string before = readAll(db);

  ASSERT_TRUE(mcpTemplateInstall(state, "site.test", "Business/Design Course", stamp));

  std::string backups = siteDir("site.test") + "/backups";
  std::string s = std::to_string(stamp);
  EXPECT_EQ(gunzip(backups + "/" + s + ".db.gz"), before);
  std::string gz = readAll(backups + "/" + s + ".db.gz");
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff", 10));
  EXPECT_EQ(readAll(backups + "/" + s + "_data.json"),
            R"({"template":"old-one","gallery":[{"filename":"a.jpg","mtime":1700000000,"size":3},)"
            R"({"filename":"b.png","mtime":1700000001,"size":2}]})");
  EXPECT_EQ(readAll(backups + "/gallery/" + mcpTemplateBackupCopyName("a.jpg", 1700000000, 3)), "aaa");
  EXPECT_EQ(mcpTemplateBackupCopyName("a.jpg", 1, 2), "_t1_s2_n394659692a460258b45a99f1424ea357");
  EXPECT_EQ(names(backups + "/gallery").size(), 2u);  // the link and the thumbs folder are not backed up

  // The template is in place: its database, its plain gallery files, no link, no sub-folder.
  EXPECT_EQ(readAll(db), readAll(builder.root() + "/templates/Business/Design Course/project.db"));
  EXPECT_EQ(readAll(gallery + "/one.jpg"), "template picture");
  EXPECT_EQ(readAll(gallery + "/a.jpg"), "aaa");
  EXPECT_FALSE(fs::exists(fs::symlink_status(gallery + "/planted.jpg")));
  EXPECT_FALSE(fs::exists(gallery + "/thumbs/one.jpg"));
  EXPECT_FALSE(fs::exists(db + ".template-tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Now it has content: a second apply is refused and changes nothing.
  std::string installed = readAll(db);
  EXPECT_EQ(mcpTemplateInstall(state, "site.test", "Business/Design Course", stamp + 1).error().text(),
            "this website already has content: edit it with elements.update and pages.update");
  EXPECT_EQ(readAll(db), installed);
  EXPECT_FALSE(fs::exists(backups + "/" + std::to_string(stamp + 1) + ".db.gz"));
}

TEST_F(McpTemplateInstallTest, RefusalsChangeNothing) {
  std::string db = builder.addWebsite("full.test", false,
                                      std::string(blocksSql) +
                                          "INSERT INTO `elements` (`id`, `pageId`, `class`) VALUES ('x', 'home', NULL);");
  std::string before = readAll(db);
  // Listed as a public template; it fails only where the file is read.
  const std::string folderDb = builder.root() + "/templates/Business/Folder/project.db";
  fs::create_directories(folderDb);
  struct Case {
    std::string id, error;
  };
  const Case cases[] = {
      {"Business/Design Course", "this website already has content: edit it with elements.update and pages.update"},
      {"Business/Folder", "this website already has content: edit it with elements.update and pages.update"},
      {"Business/Private", "templateId must be an id templates.list returned"},
      {"Business/blank", "templateId must be an id templates.list returned"},
      {"Business/BLANK", "templateId must be an id templates.list returned"},
      {"Business/Nope", "template Business/Nope was not found"},
      {"Business", "templateId must be an id templates.list returned"},
  };
  for (const auto& c : cases) {
    auto r = mcpTemplateInstall(state, "full.test", c.id, stamp);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().text(), c.error) << c.id;
  }
  EXPECT_EQ(readAll(db), before);
  EXPECT_FALSE(fs::exists(siteDir("full.test") + "/backups"));
  EXPECT_FALSE(fs::exists(builder.galleryOf("full.test") + "/one.jpg"));

  expectRefusedOnBlank("empty.test", "Business/Folder", "failed copying the template: read " + folderDb + ": is a directory");

  // A gallery that is no folder fails its listing, worded as a listing's.
  addTemplate(builder.root(), "Business", "File Gallery");
  const std::string fileGallery = builder.root() + "/templates/Business/File Gallery/gallery";
  writeText(fileGallery, "no folder");
  builder.addWebsite("files.test", false, blocksSql);
  auto copied = mcpTemplateInstall(state, "files.test", "Business/File Gallery", stamp);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text(), "failed copying the gallery: readdirent " + fileGallery + ": not a directory");
}

TEST_F(McpTemplateInstallTest, NoDatabaseOrAnEmptyOneInstallsWithoutBackup) {
  for (std::string domain : {"none.test", "zero.test"}) {
    std::string db = builder.dbOf(domain);
    fs::create_directories(pathDir(db));
    if (domain == "zero.test") writeText(db, "");
    ASSERT_TRUE(mcpTemplateInstall(state, domain, " Business/Design Course ", stamp)) << domain;
    EXPECT_FALSE(fs::exists(siteDir(domain) + "/backups")) << domain;
    EXPECT_EQ(readAll(builder.galleryOf(domain) + "/one.jpg"), "template picture");
  }
}

TEST_F(McpTemplateInstallTest, WebsiteWithoutDataFolderIsRefused) {
  // Its database path is the layout's fallback, whose folder two levels up is the root: the
  // install would have written "/gallery" and handed it to the builder.
  const bool galleryBefore = fs::exists("/gallery"), fallbackBefore = fs::exists("/bad-data-path");
  for (std::string unplaced : {"..", "a/b"}) {
    auto r = mcpTemplateInstall(state, unplaced, "Business/Design Course", stamp);
    ASSERT_FALSE(r) << unplaced;
    EXPECT_EQ(r.error().text(), "failed copying the template: the website has no data folder") << unplaced;
  }
  EXPECT_EQ(fs::exists("/gallery"), galleryBefore);
  EXPECT_EQ(fs::exists("/bad-data-path"), fallbackBefore);
}

TEST_F(McpTemplateInstallTest, AutoBackupsPathAndRecordForms) {
  fs::create_directories(builder.root() + "/auto");
  writeText(builder.root() + "/config.json", R"({"AUTOBACKUPSPATH":"  auto "})");
  EXPECT_EQ(mcpBuilderAutoBackupsPath(builder.root()), builder.root() + "/auto");
  std::string db = builder.addWebsite("ab.test", false, optionSql("template", "\"quoted\""));
  fs::remove(builder.galleryOf("ab.test"));  // a website without a gallery folder
  ASSERT_TRUE(mcpTemplateBackup(state, "ab.test", siteDir("ab.test"), db, stamp));
  std::string dir = builder.root() + "/auto/a/b/ab.test/backups/";
  EXPECT_EQ(readAll(dir + std::to_string(stamp) + "_data.json"), R"({"template":"quoted","gallery":[]})");
  EXPECT_FALSE(fs::exists(dir + "gallery"));
  EXPECT_FALSE(fs::exists(siteDir("ab.test") + "/backups"));

  writeText(builder.root() + "/config.json", R"({"autoBackupsPath":"missing"})");
  EXPECT_EQ(mcpBuilderAutoBackupsPath(builder.root()), "");
  std::string plain = builder.addWebsite("pl.test", false);
  ASSERT_TRUE(mcpTemplateBackup(state, "pl.test", siteDir("pl.test"), plain, stamp));
  EXPECT_EQ(readAll(siteDir("pl.test") + "/backups/" + std::to_string(stamp) + "_data.json"),
            R"({"template":null,"gallery":[]})");
  EXPECT_TRUE(fs::is_directory(siteDir("pl.test") + "/backups/gallery"));  // its gallery is there, empty

  // The gallery folder is shared: an unchanged file backed up again is one copy.
  writeText(builder.galleryOf("pl.test") + "/a.jpg", "aaa");
  setMtime(builder.galleryOf("pl.test") + "/a.jpg", 1700000000);
  ASSERT_TRUE(mcpTemplateBackup(state, "pl.test", siteDir("pl.test"), plain, stamp + 1));
  ASSERT_TRUE(mcpTemplateBackup(state, "pl.test", siteDir("pl.test"), plain, stamp + 2));
  EXPECT_EQ(names(siteDir("pl.test") + "/backups/gallery"),
            std::vector<std::string>{mcpTemplateBackupCopyName("a.jpg", 1700000000, 3)});
  EXPECT_TRUE(fs::exists(siteDir("pl.test") + "/backups/" + std::to_string(stamp + 2) + "_data.json"));
  EXPECT_EQ(mcpTemplateOption(plain, "template"), "");
}

TEST_F(McpTemplateInstallTest, HandOverNeverFollowsALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  Config cfg = builder.config();
  cfg.user = "nobody";
  cfg.group = "no-such-group-here";
  State owned(cfg);
  std::string db = builder.addWebsite("own.test", false, blocksSql);
  std::string gallery = builder.galleryOf("own.test");
  writeText(gallery + "/a.jpg", "a");
  fs::create_symlink(builder.root() + "/secret", gallery + "/link.jpg");
  ASSERT_TRUE(mcpTemplateInstall(owned, "own.test", "Business/Design Course", stamp));
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_gid, nobody->pw_gid);  // the group names no group: the user's own
  ASSERT_EQ(::lstat((gallery + "/one.jpg").c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u);
  ASSERT_EQ(::lstat((gallery + "/link.jpg").c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u);  // the link itself
  ASSERT_EQ(::stat((builder.root() + "/secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // not what it points to
  ASSERT_EQ(::stat((siteDir("own.test") + "/backups").c_str(), &st), 0);
  EXPECT_NE(st.st_uid, 0u);

  Config unknown = builder.config();
  unknown.user = "no-such-user-here";
  State keep(unknown);
  std::string other = builder.addWebsite("keep.test", false, blocksSql);
  ASSERT_TRUE(mcpTemplateInstall(keep, "keep.test", "Business/Design Course", stamp));
  ASSERT_EQ(::stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// Template folders that are links lead anywhere on the machine: a linked template or category
// is not found, a linked gallery is not copied, and a linked database fails before anything
// of the website changes.
TEST_F(McpTemplateInstallTest, LinkedTemplateFoldersAreNeitherFollowedNorCopied) {
  const std::string templates = builder.root() + "/templates";
  const std::string outside = builder.root() + "/outside";
  fs::create_directories(outside + "/gallery");
  writeText(outside + "/gallery/passwd", "not for the website");
  addTemplate(builder.root(), "Elsewhere", "Real");
  fs::create_symlink(templates + "/Business/Design Course", templates + "/Business/Linked");
  fs::create_symlink(templates + "/Business", templates + "/LinkedCategory");
  builder.addWebsite("linked.test", false, blocksSql);
  for (std::string id : {"Business/Linked", "LinkedCategory/Design Course"}) {
    auto r = mcpTemplateInstall(state, "linked.test", id, stamp);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text(), "template " + id + " was not found");
  }

  const std::string real = templates + "/Elsewhere/Real";
  fs::create_symlink(outside + "/gallery", real + "/gallery");
  builder.addWebsite("gallery.test", false, blocksSql);
  ASSERT_TRUE(mcpTemplateInstall(state, "gallery.test", "Elsewhere/Real", stamp));
  EXPECT_FALSE(fs::exists(builder.galleryOf("gallery.test") + "/passwd"));

  fs::rename(real + "/project.db", outside + "/project.db");
  fs::create_symlink(outside + "/project.db", real + "/project.db");
  expectRefusedOnBlank("db.test", "Elsewhere/Real",
                       "failed copying the template: open " + real + "/project.db: too many levels of symbolic links");
}

// Earlier backups point at their gallery copies by file name, time and size: a picture whose
// bytes changed while those stayed gets a copy of its own a second later, and no earlier copy
// is ever written over.
TEST_F(McpTemplateInstallTest, ChangedPictureNeverOverwritesAnEarlierCopy) {
  std::string db = builder.addWebsite("pic.test", false);
  std::string gallery = builder.galleryOf("pic.test");
  std::string backups = siteDir("pic.test") + "/backups";
  const int64_t t = 1700000000;
  struct Step {
    std::string bytes;
    int64_t recorded;
  };
  const Step steps[] = {{"aaa", t}, {"bbb", t + 1}, {"bbb", t + 1}, {"aaa", t}, {"ccc", t + 2}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    writeText(gallery + "/a.jpg", steps[i].bytes);
    setMtime(gallery + "/a.jpg", t);
    ASSERT_TRUE(mcpTemplateBackup(state, "pic.test", siteDir("pic.test"), db, stamp + static_cast<int64_t>(i))) << i;
    EXPECT_EQ(readAll(backups + "/" + std::to_string(stamp + static_cast<int64_t>(i)) + "_data.json"),
              fmt::format(R"({{"template":null,"gallery":[{{"filename":"a.jpg","mtime":{},"size":3}}]}})",
                          steps[i].recorded))
        << i;
  }
  for (const auto& step : steps)
    EXPECT_EQ(readAll(backups + "/gallery/" + mcpTemplateBackupCopyName("a.jpg", step.recorded, 3)), step.bytes);
  EXPECT_EQ(names(backups + "/gallery").size(), 3u);
}

// What a killed install left behind goes the next time the install writes that folder: the
// temporary copies beside the project and in the gallery, and the temporary files of a backup.
// Everything else there stays.
TEST_F(McpTemplateInstallTest, LeftoversOfAKilledInstallAreSwept) {
  std::string db = builder.addWebsite("swept.test", false, blocksSql);
  std::string dat = pathDir(db);
  std::string gallery = builder.galleryOf("swept.test");
  std::string backups = siteDir("swept.test") + "/backups";
  fs::create_directories(backups + "/gallery");
  fs::create_directories(gallery + "/thumbs");
  const std::vector<std::string> leftovers = {
      dat + "/project.db.template-tmp-journal",
      gallery + "/x.png.template-tmp",
      backups + "/1765000000000000000.db.gz.tmp",
      backups + "/1765000000000000000_data.json.tmp",
      backups + "/gallery/_t1_s2_n0123.template-tmp",
  };
  const std::vector<std::string> kept = {
      dat + "/notes.tmp",
      gallery + "/keep.jpg",
      gallery + "/thumbs/x.png.template-tmp",
      backups + "/1765000000000000000.db.gz",
      backups + "/old.db.gz.tmp",
      backups + "/gallery/_t1_s2_n0123",
  };
  for (const auto& f : leftovers) writeText(f, "left");
  for (const auto& f : kept) writeText(f, "kept");
  // A planted link goes as well, and what it names stays.
  fs::create_symlink(builder.root() + "/secret", dat + "/project.db.template-tmp");

  ASSERT_TRUE(mcpTemplateInstall(state, "swept.test", "Business/Design Course", stamp));
  for (const auto& f : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << f;
  EXPECT_FALSE(fs::exists(fs::symlink_status(dat + "/project.db.template-tmp")));
  EXPECT_EQ(readAll(builder.root() + "/secret"), "outside");
  for (const auto& f : kept) EXPECT_EQ(readAll(f), "kept") << f;
  EXPECT_EQ(readAll(db), readAll(builder.root() + "/templates/Business/Design Course/project.db"));
}

// The install runs on the website's writer: a write of the same website, however it is timed,
// finds the old project with no template file and no draft, or the whole template with its
// gallery and its draft held; never a temporary file or a part of either.
TEST_F(McpTemplateInstallTest, WritesNeverMeetAHalfInstalledProject) {
  constexpr int pieces = 24;
  std::string sql;
  for (int i = 0; i < pieces; ++i)
    sql += fmt::format(
        "INSERT INTO `elements` (`id`, `pageId`, `class`, `data`) VALUES ('e{}', 'p', 'TextArea', "
        "'{{\"content\":{{\"text\":\"Words number {}\"}}}}');",
        i, i);
  std::string many = addTemplate(builder.root(), "Business", "Many", sql);
  fs::create_directories(many + "/gallery");
  for (int i = 0; i < pieces; ++i) writeText(fmt::format("{}/gallery/p{}.jpg", many, i), std::string(4096, 'x'));
  testutil::TempDir draftRoot{"tandem-race-drafts"};
  McpTemplateDraftStore drafts([&]() -> Result<std::string> { return draftRoot.path; });

  for (int round = 0; round < 20; ++round) {
    std::string domain = fmt::format("race{}.test", round);
    std::string db = builder.addWebsite(domain, false, blocksSql);
    std::string gallery = builder.galleryOf(domain);
    std::atomic<bool> done{false};
    std::thread apply([&] {
      EXPECT_TRUE(mcpTemplateInstall(state, domain, "Business/Many", stamp + round, &drafts));
      done = true;
    });
    bool installed = false;
    for (bool last = false; !last;) {
      last = done.load();
      auto seen = mcpProjectWrite(state, domain, [&]() -> Result<bool> {
        auto handle = SqliteDb::open(db);
        if (!handle) return fail(handle.error());
        auto rows = handle->query("SELECT COUNT(*) FROM `elements` WHERE `class` = 'TextArea'", {});
        if (!rows || !*rows->step()) return failf("no count");
        int64_t texts = rows->columnInt64(0);
        size_t pictures = 0, temps = 0;
        for (const std::string& dir : {pathDir(db), gallery})
          for (const auto& name : names(dir)) {
            pictures += name.ends_with(".jpg");
            temps += name.find(".template-tmp") != std::string::npos;
          }
        bool held = drafts.holds(domain);
        if (temps == 0 && texts == 0 && pictures == 0 && !held) return false;
        if (temps == 0 && texts == pieces && pictures == pieces && held) return true;
        return failf("half installed: {} texts, {} pictures, {} temporary files, held {}", texts, pictures, temps, held);
      });
      if (!seen) {
        ADD_FAILURE() << seen.error().text();
        break;
      }
      installed = *seen;
    }
    apply.join();
    EXPECT_TRUE(installed) << domain;
  }
}

TEST(McpTemplateEmptyTest, CountsOnlyRootBlocks) {
  testutil::BuilderFixture builder;
  EXPECT_TRUE(mcpTemplateSiteIsEmpty(builder.root() + "/nothing.db").value());
  std::string blocks = builder.addWebsite("a.test", false, blocksSql);
  EXPECT_TRUE(mcpTemplateSiteIsEmpty(blocks).value());
  std::string nullClass = builder.addWebsite(
      "b.test", false, "INSERT INTO `elements` (`id`, `class`, `rootBlockType`) VALUES ('x', NULL, 'body');");
  EXPECT_TRUE(mcpTemplateSiteIsEmpty(nullClass).value());
  std::string seeded = builder.addWebsite("c.test", true);
  EXPECT_FALSE(mcpTemplateSiteIsEmpty(seeded).value());
  std::string noTable = builder.addWebsite("d.test", false, "DROP TABLE `elements`;");
  EXPECT_EQ(mcpTemplateSiteIsEmpty(noTable).error().text(), "select failed: no such table: elements");
}

}  // namespace
}  // namespace tandem
