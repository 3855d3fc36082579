// The template collection as templates.list reads it, and the template id.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "mcp/templates/template_catalog.hpp"
#include "mcp_template_fixture.hpp"

namespace tandem {
namespace {

using testutil::addTemplate;
using testutil::optionSql;
using testutil::writeText;

class McpTemplateCatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = builder.root();
    std::filesystem::create_directories(root + "/templates");
    writeText(root + "/templates/tags.json",
              R"({"Style":[{"id":"t1","name":"Modern"},{"id":"t2","name":"Classic"}],"Trade":[{"ID":"t3","Name":"Shop"}]})");
    addTemplate(root, "Business", "Design Course", optionSql("tags", R"({"a":["t1","zz",3],"b":["t3"]})"));
    addTemplate(root, "Business", "Hidden", optionSql("isPrivate", "\"true\""));
    addTemplate(root, "Business", "One", optionSql("isPrivate", "1"));
    addTemplate(root, "Business", "Capital", optionSql("isPrivate", "True"));
    addTemplate(root, "Business", "blank");
    addTemplate(root, "Business", "BLANK");
    std::filesystem::create_directories(root + "/templates/Business/NoDb");
    writeText(root + "/templates/Business/notes.txt", "x");
    addTemplate(root, "Portfolio", ".dot", optionSql("tags", R"("{\"a\":[\"t2\"]}")"));
    std::filesystem::create_directories(root + "/templates/Portfolio/Broken");
    writeText(root + "/templates/Portfolio/Broken/project.db", "not a database at all");
    addTemplate(root, ".git", "Ignored");
    std::filesystem::create_directories(root + "/templates/Empty");
  }

  testutil::BuilderFixture builder;
  std::string root;
};

TEST_F(McpTemplateCatalogTest, ListsPublicTemplatesWithTagsInNameOrder) {
  auto catalog = mcpTemplateCatalog(root);
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(writeJson(mcpTemplateListJson(*catalog)),
            R"({"templates":[)"
            R"({"id":"Business/Capital","name":"Capital","category":"Business","tags":[]},)"
            R"({"id":"Business/Design Course","name":"Design Course","category":"Business","tags":["Style:Modern","Trade:Shop"]},)"
            R"({"id":"Portfolio/.dot","name":".dot","category":"Portfolio","tags":["Style:Classic"]},)"
            R"({"id":"Portfolio/Broken","name":"Broken","category":"Portfolio","tags":[]}]})");
}

TEST_F(McpTemplateCatalogTest, TagArrayNumberCountsAsTheEmptyId) {
  writeText(root + "/templates/tags.json", R"({"G":[{"id":"","name":"Nameless"},{"id":"t1","name":"One"}]})");
  auto catalog = mcpTemplateCatalog(root);
  ASSERT_TRUE(catalog);
  EXPECT_EQ((*catalog)[1].tags, (std::vector<std::string>{"G:One", "G:Nameless"}));
}

TEST_F(McpTemplateCatalogTest, UndecodableTagFileGivesNoTags) {
  writeText(root + "/templates/tags.json", R"({"Style":[{"id":1}]})");
  auto catalog = mcpTemplateCatalog(root);
  ASSERT_TRUE(catalog);
  for (const auto& t : *catalog) EXPECT_TRUE(t.tags.empty()) << t.id;
}

TEST_F(McpTemplateCatalogTest, ListingChangesNoTemplateFile) {
  std::string db = root + "/templates/Business/Design Course/project.db";
  auto before = std::filesystem::last_write_time(db);
  ASSERT_TRUE(mcpTemplateCatalog(root));
  EXPECT_EQ(std::filesystem::last_write_time(db), before);
  EXPECT_FALSE(std::filesystem::exists(db + "-journal"));
}

// A "project.db" that cannot be read as a database file at all is one public template without
// tags; it never hides the rest of the collection.
TEST_F(McpTemplateCatalogTest, UnreadableDatabaseIsListedAndHidesNothing) {
  const std::string business = root + "/templates/Business/";
  const std::string outside = root + "/outside";
  std::filesystem::create_directories(outside);
  struct Case {
    std::string name;
    std::function<void(const std::string& db)> make;
  };
  const Case cases[] = {
      {"A folder", [](const std::string& db) { std::filesystem::create_directories(db); }},
      {"A pipe", [](const std::string& db) { ASSERT_EQ(::mkfifo(db.c_str(), 0644), 0); }},
      {"A linked folder", [&](const std::string& db) { std::filesystem::create_symlink(outside, db); }},
  };
  for (const auto& c : cases) {
    std::filesystem::create_directories(business + c.name);
    c.make(business + c.name + "/project.db");
  }
  auto catalog = mcpTemplateCatalog(root);
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(writeJson(mcpTemplateListJson(*catalog)),
            R"({"templates":[)"
            R"({"id":"Business/A folder","name":"A folder","category":"Business","tags":[]},)"
            R"({"id":"Business/A linked folder","name":"A linked folder","category":"Business","tags":[]},)"
            R"({"id":"Business/A pipe","name":"A pipe","category":"Business","tags":[]},)"
            R"({"id":"Business/Capital","name":"Capital","category":"Business","tags":[]},)"
            R"({"id":"Business/Design Course","name":"Design Course","category":"Business","tags":["Style:Modern","Trade:Shop"]},)"
            R"({"id":"Portfolio/.dot","name":".dot","category":"Portfolio","tags":["Style:Classic"]},)"
            R"({"id":"Portfolio/Broken","name":"Broken","category":"Portfolio","tags":[]}]})");
}

TEST(McpTemplateCatalog, CollectionWithoutTemplatesAndErrors) {
  testutil::BuilderFixture builder;
  std::filesystem::create_directories(builder.root() + "/templates/Only/Empty");
  auto none = mcpTemplateCatalog(builder.root());
  ASSERT_TRUE(none);
  EXPECT_EQ(writeJson(mcpTemplateListJson(*none)), R"({"templates":[]})");

  EXPECT_EQ(mcpTemplateCatalog("").error().text(), "this installation has no templates directory");
  testutil::BuilderFixture bare;
  EXPECT_EQ(mcpTemplateCatalog(bare.root()).error().text(),
            "failed reading templates: open " + bare.root() + "/templates: no such file or directory");
  std::filesystem::create_directories(bare.root() + "/templates/tags.json");
  EXPECT_EQ(mcpTemplateCatalog(bare.root()).error().text(),
            "failed reading template tags: read " + bare.root() + "/templates/tags.json: is a directory");
}

TEST(McpTemplateID, AcceptsTwoPartsOnly) {
  EXPECT_EQ(mcpTemplateID("  Business/Design Course \n").value(), "Business/Design Course");
  EXPECT_EQ(mcpTemplateID(".a/ b ").value(), ".a/ b");
  for (const std::string& bad : std::vector<std::string>{"", "Business", "/x", "x/", "a/b/c", "./x", "x/..", "a\\b/c", "a/b\\c",
                          std::string("a/b\0c", 5)})
    EXPECT_EQ(mcpTemplateID(bad).error().text(), "templateId must be an id templates.list returned") << bad;
}

}  // namespace
}  // namespace tandem
