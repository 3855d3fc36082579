// templates.apply and templates.show as an agent calls them: what the answer and the log line
// count, what a failed draft, a template that is no project and a draft file that cannot be
// removed leave behind.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp_template_fixture.hpp"

namespace tandem {
namespace {

namespace fs = std::filesystem;
using testutil::addTemplate;
using testutil::namesIn;
using testutil::readAll;
using testutil::TemplateSite;
using testutil::writeText;

// A website's files as a test compares them before and after a refused call.
struct SiteFiles {
  std::string db;
  std::vector<std::string> site, dat, gallery;
  bool operator==(const SiteFiles&) const = default;
};
SiteFiles filesOf(TemplateSite& s) {
  return {readAll(s.db), namesIn(s.siteDir), namesIn(pathDir(s.db)), namesIn(s.gallery)};
}

// A template whose elements table has no key, so one element id is stored twice: the answer
// lists both texts, and so does the log line, though the draft keeps one key.
TEST(McpTemplateTools, LogLineCountsTheDefaultsOfTheAnswer) {
  TemplateSite site;
  addTemplate(site.builder.root(), "Business", "Twice", R"SQL(
DROP TABLE `elements`;
CREATE TABLE `elements` (`id` TEXT, `pageId` TEXT, `parentId` TEXT, `referenceTo` TEXT, `isBackground` INTEGER,
  `class` TEXT, `rootBlockType` TEXT, `sortOrder` INTEGER, `data` BLOB);
INSERT INTO `elements` (`id`, `pageId`, `class`, `data`) VALUES
  ('t', 'p', 'TextArea', '{"content":{"text":"First words"}}'),
  ('t', 'p', 'TextArea', '{"content":{"text":"Second words"}}'),
  ('pic', 'p', 'Picture', '{"content":{"src":"gallery/a.jpg"}}');
)SQL");
  testutil::McpLines log;
  auto r = site.apply("Business/Twice");
  ASSERT_FALSE(r.isError) << TemplateSite::text(r);
  EXPECT_EQ((*r.structuredContent)["defaults"].size(), 2u);
  EXPECT_EQ((*r.structuredContent)["pictures"].size(), 1u);
  EXPECT_TRUE(log.any([](const std::string& line) {
    return line == "MCP client applied template Business/Twice to site.test without showing it (2 defaults)";
  })) << testing::PrintToString(log.lines());
  ASSERT_TRUE(site.drafts.holds(TemplateSite::domain));
  EXPECT_EQ(site.drafts.get(TemplateSite::domain)->texts,
            (std::map<std::string, std::string>{{"t#text", "Second words"}}));
}

// The draft is stored before anything of the website changes: when it cannot be, or a later
// step fails, the website keeps its project, its gallery and its draft state, and a restart
// finds what it found before.
TEST(McpTemplateTools, ApplyThatCannotStoreItsDraftChangesNothing) {
  const McpTemplateDraft earlier{{{"old#text", "Earlier words"}}, {}};
  struct Case {
    std::string name;
    std::function<void(TemplateSite&)> setup;
    std::string errorPrefix;
    bool earlierDraft = false;
  };
  const Case cases[] = {
      {"draft folder is a file", [](TemplateSite& s) { writeText(s.draftDir, "in the way"); },
       "failed storing the template draft: mkdir "},
      {"backup folder is a file", [](TemplateSite& s) { writeText(s.siteDir + "/backups", "in the way"); },
       "failed saving a backup: mkdir "},
      {"backup fails with an earlier draft held",
       [&](TemplateSite& s) {
         ASSERT_TRUE(s.drafts.put(TemplateSite::domain, earlier));
         writeText(s.siteDir + "/backups", "in the way");
       },
       "failed saving a backup: mkdir ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemplateSite site;
    std::string tpl = addTemplate(site.builder.root(), "Business", "Design Course",
                                  "INSERT INTO `elements` (`id`, `pageId`, `class`, `data`) VALUES ('t', 'p', "
                                  "'TextArea', '{\"content\":{\"text\":\"Template words\"}}');");
    fs::create_directories(tpl + "/gallery");
    writeText(tpl + "/gallery/one.jpg", "template picture");
    c.setup(site);
    SiteFiles before = filesOf(site);
    std::string draftBefore = readAll(site.draftFile());

    auto r = site.apply("Business/Design Course");
    ASSERT_TRUE(r.isError);
    EXPECT_EQ(TemplateSite::text(r).rfind(c.errorPrefix, 0), 0u) << TemplateSite::text(r);
    EXPECT_EQ(filesOf(site), before);
    EXPECT_EQ(readAll(site.draftFile()), draftBefore);
    EXPECT_EQ(fs::exists(site.draftFile()), c.earlierDraft);
    EXPECT_EQ(site.drafts.holds(TemplateSite::domain), c.earlierDraft);
    if (c.earlierDraft) {
      EXPECT_EQ(site.drafts.get(TemplateSite::domain)->texts, earlier.texts);
    }
  }
}

// A template whose "project.db" is no project is read before the backup and refused with the
// reading's error; the website stays as it was and is not held.
TEST(McpTemplateTools, TemplateThatIsNoProjectIsRefusedWithNothingChanged) {
  struct Case {
    std::string name;
    std::function<void(const std::string& root)> make;
    std::string error;
  };
  const Case cases[] = {
      {"Text",
       [](const std::string& root) {
         fs::create_directories(root + "/templates/Business/Text");
         writeText(root + "/templates/Business/Text/project.db", "not a database at all");
       },
       "select failed: file is not a database"},
      {"NoPages", [](const std::string& root) { addTemplate(root, "Business", "NoPages", "DROP TABLE `pages`;"); },
       "select failed: no such table: pages"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemplateSite site;
    c.make(site.builder.root());
    fs::create_directories(site.builder.root() + "/templates/Business/" + c.name + "/gallery");
    writeText(site.builder.root() + "/templates/Business/" + c.name + "/gallery/one.jpg", "template picture");
    SiteFiles before = filesOf(site);

    auto r = site.apply("Business/" + c.name);
    ASSERT_TRUE(r.isError);
    EXPECT_EQ(TemplateSite::text(r), c.error);
    EXPECT_EQ(filesOf(site), before);
    EXPECT_FALSE(fs::exists(site.draftFile()));
    EXPECT_FALSE(site.drafts.holds(TemplateSite::domain));
    // Still the blank canvas: a real template installs.
    addTemplate(site.builder.root(), "Business", "Real");
    auto real = site.apply("Business/Real");
    EXPECT_FALSE(real.isError) << TemplateSite::text(real);
  }
}

// A draft file that cannot be removed would hold the website again after a restart: the show
// fails with that error, the website stays held and no reload goes out, until the file is gone.
TEST(McpTemplateTools, ShowWhoseDraftFileStaysIsAnErrorAndKeepsTheHold) {
  TemplateSite site;
  addTemplate(site.builder.root(), "Business", "Plain");
  auto applied = site.apply("Business/Plain");
  ASSERT_FALSE(applied.isError) << TemplateSite::text(applied);
  ASSERT_TRUE(fs::exists(site.draftFile()));
  fs::remove(site.draftFile());
  fs::create_directories(site.draftFile() + "/inside");

  auto refused = site.show();
  ASSERT_TRUE(refused.isError);
  EXPECT_EQ(TemplateSite::text(refused),
            "failed removing the template draft: remove " + site.draftFile() + ": is a directory");
  EXPECT_TRUE(site.drafts.holds(TemplateSite::domain));
  EXPECT_EQ(site.reloads(), 0u);

  fs::remove_all(site.draftFile());
  auto shown = site.show();
  ASSERT_FALSE(shown.isError) << TemplateSite::text(shown);
  EXPECT_FALSE(site.drafts.holds(TemplateSite::domain));
  EXPECT_EQ(site.reloads(), 1u);
  EXPECT_EQ(TemplateSite::text(site.show()),
            "no template is waiting to be shown: call templates.apply first, or change the website with "
            "elements.update");
}

}  // namespace
}  // namespace tandem
