// The template draft store: files and memory, restarts, and the send gate of the state.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "mcp/templates/template_drafts.hpp"
#include "project_fixture.hpp"
#include "server/state.hpp"
#include "test_util.hpp"

namespace tandem {
namespace {

using testutil::readAll;
using testutil::TempDir;
using testutil::writeText;

class McpTemplateDraftsTest : public ::testing::Test {
 protected:
  std::function<Result<std::string>()> dirFn() {
    return [this]() -> Result<std::string> { return dir; };
  }
  TempDir temp{"tandem-drafts"};
  std::string dir = temp.path + "/template-drafts";
};

McpTemplateDraft sampleDraft() {
  McpTemplateDraft d;
  d.texts = {{"pageName:home", "Home page"}, {"e1#text", "Hello <world> & more"}};
  d.pictures = {{"p1", "gallery/a.jpg"}};
  return d;
}

TEST_F(McpTemplateDraftsTest, PutWritesTheFileAndARestartKeepsTheHold) {
  {
    McpTemplateDraftStore store(dirFn());
    EXPECT_FALSE(store.holds("site.test"));
    ASSERT_TRUE(store.put("site.test", sampleDraft()));
    EXPECT_TRUE(store.holds("site.test"));
    EXPECT_FALSE(store.holds("SITE.test"));
    auto held = store.get("site.test");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->texts, sampleDraft().texts);
    EXPECT_EQ(readAll(dir + "/site.test.json"),
              R"({"texts":{"e1#text":"Hello \u003cworld\u003e \u0026 more","pageName:home":"Home page"},)"
              R"("pictures":{"p1":"gallery/a.jpg"}})");
    EXPECT_FALSE(std::filesystem::exists(dir + "/site.test.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/site.test.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  McpTemplateDraftStore restarted(dirFn());
  EXPECT_FALSE(restarted.holds("site.test"));
  ASSERT_TRUE(restarted.load());
  ASSERT_TRUE(restarted.holds("site.test"));
  EXPECT_EQ(restarted.get("site.test")->texts, sampleDraft().texts);
  EXPECT_EQ(restarted.get("site.test")->pictures, sampleDraft().pictures);

  ASSERT_TRUE(restarted.drop("site.test"));
  EXPECT_FALSE(restarted.holds("site.test"));
  EXPECT_EQ(restarted.get("site.test"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir + "/site.test.json"));
  EXPECT_TRUE(restarted.drop("other.test"));  // nothing held: nothing changes
}

TEST_F(McpTemplateDraftsTest, LoadSkipsWhatIsNotADraftFile) {
  std::filesystem::create_directories(dir + "/folder.json");
  writeText(dir + "/a-broken.json", "[1,2]");
  writeText(dir + "/b-empty.json", "{}");
  writeText(dir + "/c-case.json", R"({"TEXTS":{"k":"v"},"Pictures":null,"other":5})");
  writeText(dir + "/d-bad-value.json", R"({"texts":{"k":1}})");
  writeText(dir + "/e.json.bak", "{}");
  writeText(dir + "/f-not-json.json", "{");
  writeText(dir + "/g-null.json", " null ");
  McpTemplateDraftStore store(dirFn());
  ASSERT_TRUE(store.load());
  EXPECT_FALSE(store.holds("folder"));
  EXPECT_FALSE(store.holds("a-broken"));
  EXPECT_FALSE(store.holds("d-bad-value"));
  EXPECT_FALSE(store.holds("e.json"));
  EXPECT_FALSE(store.holds("f-not-json"));
  ASSERT_TRUE(store.holds("b-empty"));
  EXPECT_TRUE(store.get("b-empty")->texts.empty());
  ASSERT_TRUE(store.holds("c-case"));
  EXPECT_EQ(store.get("c-case")->texts, (std::map<std::string, std::string>{{"k", "v"}}));
  EXPECT_TRUE(store.get("c-case")->pictures.empty());
  ASSERT_TRUE(store.holds("g-null"));
  EXPECT_TRUE(store.get("g-null")->texts.empty());
}

// A link to a draft file is read as that file; what cannot be read is logged and passed over,
// and the drafts after it in name order still load. Temporary files of a killed save go.
TEST_F(McpTemplateDraftsTest, LoadReadsLinksAndPassesOverWhatCannotBeRead) {
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(temp.path + "/elsewhere");
  writeText(temp.path + "/elsewhere/kept.json", R"({"texts":{"k":"linked"}})");
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    bool held;
  };
  const Case cases[] = {
      {"a-link", [&](const std::string& p) { std::filesystem::create_symlink(temp.path + "/elsewhere/kept.json", p); }, true},
      {"b-pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, false},
      {"c-dangling", [&](const std::string& p) { std::filesystem::create_symlink(temp.path + "/gone.json", p); }, false},
      {"d-linked-folder", [&](const std::string& p) { std::filesystem::create_symlink(temp.path + "/elsewhere", p); }, false},
      {"e-plain", [](const std::string& p) { writeText(p, R"({"pictures":{"p":"gallery/e.jpg"}})"); }, true},
  };
  for (const auto& c : cases) c.make(dir + "/" + c.name + ".json");
  writeText(dir + "/left.test.json.tmp", "{\"texts\":");
  testutil::LogLines errors(testutil::LogLines::Form::asWritten, {&errorLogger()});

  McpTemplateDraftStore store(dirFn());
  ASSERT_TRUE(store.load());
  for (const auto& c : cases) EXPECT_EQ(store.holds(c.name), c.held) << c.name;
  EXPECT_EQ(store.get("a-link")->texts, (std::map<std::string, std::string>{{"k", "linked"}}));
  EXPECT_EQ(store.get("e-plain")->pictures, (std::map<std::string, std::string>{{"p", "gallery/e.jpg"}}));
  EXPECT_EQ(errors.lines(), (std::vector<std::string>{
                                "skipped unreadable template draft: open " + dir + "/b-pipe.json: not a regular file\n",
                                "skipped unreadable template draft: open " + dir + "/c-dangling.json: no such file or directory\n",
                                "skipped unreadable template draft: read " + dir + "/d-linked-folder.json: is a directory\n",
                            }));
  EXPECT_FALSE(std::filesystem::exists(dir + "/left.test.json.tmp"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/a-link.json"));  // read, never replaced
}

// A draft whose file stays would be held again after a restart: it stays held now too, and the
// failure is told, until the file is gone.
TEST_F(McpTemplateDraftsTest, DropThatCannotRemoveTheFileKeepsTheDraft) {
  McpTemplateDraftStore store(dirFn());
  ASSERT_TRUE(store.put("site.test", sampleDraft()));
  std::filesystem::remove(dir + "/site.test.json");
  std::filesystem::create_directories(dir + "/site.test.json/inside");
  auto dropped = store.drop("site.test");
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().text(), "failed removing the template draft: remove " + dir + "/site.test.json: is a directory");
  EXPECT_TRUE(store.holds("site.test"));

  std::filesystem::remove_all(dir + "/site.test.json");
  ASSERT_TRUE(store.drop("site.test"));  // a file already gone is no failure
  EXPECT_FALSE(store.holds("site.test"));
  EXPECT_TRUE(store.drop("a/b"));  // a domain that never has a file
}

TEST_F(McpTemplateDraftsTest, NoFolderIsNoError) {
  McpTemplateDraftStore store(dirFn());
  EXPECT_TRUE(store.load());
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(McpTemplateDraftsTest, DomainWithoutAFileIsHeldInMemoryOnly) {
  McpTemplateDraftStore store(dirFn());
  for (const std::string& domain : std::vector<std::string>{"a/b", "..", ".", "", "a\\b", std::string("a\0b", 3)}) {
    auto put = store.put(domain, sampleDraft());
    ASSERT_FALSE(put) << domain;
    EXPECT_EQ(put.error().text(), "failed storing the template draft");
    EXPECT_TRUE(store.holds(domain));
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
  McpTemplateDraftStore restarted(dirFn());
  ASSERT_TRUE(restarted.load());
  EXPECT_FALSE(restarted.holds("a/b"));
}

TEST_F(McpTemplateDraftsTest, PlantedTempLinkIsNeverWrittenThrough) {
  std::filesystem::create_directories(dir);
  std::string victim = temp.path + "/victim";
  writeText(victim, "keep");
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/site.test.json.tmp").c_str()), 0);
  McpTemplateDraftStore store(dirFn());
  ASSERT_TRUE(store.put("site.test", sampleDraft()));
  EXPECT_EQ(readAll(victim), "keep");
  EXPECT_TRUE(store.holds("site.test"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/site.test.json"));
}

TEST_F(McpTemplateDraftsTest, FailedSaveStillHolds) {
  writeText(temp.path + "/template-drafts", "a file where the folder should be");
  McpTemplateDraftStore store(dirFn());
  auto put = store.put("site.test", sampleDraft());
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().text().rfind("failed storing the template draft: mkdir ", 0), 0u) << put.error().text();
  EXPECT_TRUE(store.holds("site.test"));
}

TEST(McpTemplateDraftDir, BesideTheRunningExecutable) {
  auto dir = mcpTemplateDraftDir();
  ASSERT_TRUE(dir);
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(*dir, pathDir(std::string(buf, static_cast<size_t>(n))) + "/template-drafts");
}

TEST_F(McpTemplateDraftsTest, HeldWebsiteGetsNoPacketOthersDo) {
  McpTemplateDraftStore store(dirFn());
  testutil::BuilderFixture builder;
  State state(builder.config(), StateHooks{[&store](const std::string& d) { return store.holds(d); }});
  testutil::PacketCapture capture(state);
  ASSERT_TRUE(store.put("held.test", McpTemplateDraft{}));
  Req req;
  req.actionType = "update-element";
  state.sendToWebsite("held.test", req);
  state.sendToWebsite("free.test", req);
  auto packets = capture.take();
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].domain, "free.test");
  ASSERT_TRUE(store.drop("held.test"));
  state.sendToWebsite("held.test", req);
  EXPECT_EQ(capture.take().size(), 1u);
}

}  // namespace
}  // namespace tandem
