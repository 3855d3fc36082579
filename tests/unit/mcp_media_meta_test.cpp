// Media metadata: the arguments of a call, the reading of stored rows and the merge-writer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/sqlite.hpp"
#include "mcp/media/media_meta.hpp"
#include "project_fixture.hpp"
#include "test_util.hpp"

using namespace tandem;
using namespace tandem::testutil;

namespace {

// Checks how media metadata is read from call arguments, parsed out of the `meta` column of
// `files`, and merged back into that column. The helper here folds a result into one string (error
// text, JSON or "none") so that a table row can state any outcome. MetaDb supplies a fresh
// database and reads rows back with plain SQL, independent of the functions under test. Tags
// change form on the way: a call gives a string or an array, while the column holds one
// comma-joined text.
std::string metaFrom(const Json& args) {
  auto r = mcpMediaMetadataFrom(args);
  if (!r) return "err:" + r.error().text();
  return r->given() ? writeJson(r->json()) : "none";
}

// A project database of the fixture schema with these rows of `files`.
struct MetaDb {
  // The order of these members matters: the path comes from the builder and the connection is
  // opened on that path, so each needs the one before it.
  BuilderFixture builder;
  std::string path = builder.addWebsite("meta.test", false);
  SqliteDb db = *SqliteDb::open(path);

  // An absent row and a failed query both give nullopt, so a comparison with an expected JSON text
  // fails in either case.
  std::optional<std::string> meta(const std::string& id) {
    auto stmt = db.query("SELECT `meta` FROM `files` WHERE `id`=?", {id});
    if (!stmt || !stmt->step().value_or(false)) return std::nullopt;
    return stmt->columnText(0);
  }
  std::string name(const std::string& id) {
    auto stmt = db.query("SELECT `name` FROM `files` WHERE `id`=?", {id});
    if (!stmt || !stmt->step().value_or(false)) return "-";
    return stmt->columnText(0);
  }
  // A failed count gives -1, which no expected number of rows can equal.
  int64_t rows() {
    auto stmt = db.query("SELECT COUNT(*) FROM `files`", {});
    return stmt && stmt->step().value_or(false) ? stmt->columnInt64(0) : -1;
  }
};

}  // namespace

TEST(McpMediaMeta, Arguments) {
  // Blank texts count as not given, also per language, but a null is treated differently: a null
  // title is skipped and null tags are refused. The title is checked before the tags, so a call
  // with both wrong reports the title. A tags string stays one tag even with a comma in it, while
  // array items are trimmed and exact repeats dropped, case counting.
  const struct {
    Json args;
    std::string want;
  } cases[] = {
      {Json::object(), "none"},
      {{{"title", "   "}}, "none"},
      {{{"title", {{"en", " "}, {"de", ""}}}}, "none"},
      {{{"title", nullptr}, {"description", nullptr}}, "none"},
      {{{"title", " Hero "}}, R"({"title":"Hero"})"},
      {{{"title", {{"en", " Hero "}, {"de", "Held"}, {"fr", " "}}}}, R"({"title":{"de":"Held","en":"Hero"}})"},
      {{{"title", {{"en", "Hero"}, {"de", 3}}}},
       "err:argument 'title' must hold a text for every language it names ('de' is no text)"},
      {{{"description", 5}}, "err:argument 'description' must be a text, or an object that maps a language to its text"},
      {{{"title", true}, {"tags", 5}}, "err:argument 'title' must be a text, or an object that maps a language to its text"},
      {{{"tags", "sale, new"}}, R"({"tags":["sale, new"]})"},
      {{{"tags", {" x ", "x", "X", "", "  "}}}, R"({"tags":["x","X"]})"},
      {{{"tags", Json::array()}}, "err:argument 'tags' must be a string or an array of strings"},
      {{{"tags", nullptr}}, "err:argument 'tags' must be a string or an array of strings"},
      {{{"tags", {""}}}, "none"},
      {{{"title", "<b>&"}, {"description", "d"}, {"tags", "t"}}, R"({"title":"\u003cb\u003e\u0026","description":"d","tags":["t"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(metaFrom(c.args), c.want) << c.args.dump();
}

TEST(McpMediaMeta, ReadRows) {
  EXPECT_EQ(mcpMediaTags(" a, b ,,c, "), (std::vector<std::string>{"a", "b", "c"}));
  // An empty column and a JSON null both mean no metadata, not an error.
  auto empty = parseMcpMediaMeta("");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->title);
  auto null = parseMcpMediaMeta("null");
  ASSERT_TRUE(null);
  EXPECT_FALSE(null->title);
  auto numbers = parseMcpMediaMeta(R"({"title":5,"description":{"de":"Tür"},"tags":["x"]})");
  ASSERT_TRUE(numbers);
  // A stored title of another type is kept as it is, although the same value would be refused as
  // an argument.
  EXPECT_EQ(*numbers->title, Json(5.0));
  EXPECT_EQ(numbers->description->at("de"), "Tür");
  EXPECT_TRUE(numbers->tags.empty());  // only a text of tags counts
  auto broken = parseMcpMediaMeta("{nope");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().starts_with("json decode media meta failed: ")) << broken.error().text();
  EXPECT_FALSE(parseMcpMediaMeta("[1]"));

  MetaDb m;
  // One row each of good metadata, SQL NULL, broken JSON and empty text.
  ASSERT_TRUE(m.db.exec(R"(INSERT INTO `files` (`id`, `name`, `meta`) VALUES
      ('a.jpg', 'a.jpg', '{"title":"A","tags":"sale, new"}'), ('b.jpg', 'b.jpg', NULL),
      ('c.jpg', 'c.jpg', '{broken'), ('d.jpg', 'd.jpg', ''))"));
  McpLines log;
  auto all = queryMcpMediaMeta(m.db);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ(all->at("a.jpg").tags, (std::vector<std::string>{"sale", "new"}));
  // A broken row stays in the map with empty metadata, so one bad row does not fail the whole
  // query.
  EXPECT_FALSE(all->at("c.jpg").title);
  auto lines = log.lines();
  // Only the broken row is logged: NULL and empty text pass silently.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed parsing meta of media file 'c.jpg': json decode media meta failed: "))
      << lines[0];

  ASSERT_TRUE(m.db.exec("DROP TABLE `files`"));
  auto missing = queryMcpMediaMeta(m.db);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("select failed: no such table: files")) << missing.error().text();
}

TEST(McpMediaMeta, MergeWrite) {
  MetaDb m;
  ASSERT_TRUE(m.db.exec(R"(INSERT INTO `files` (`id`, `name`, `meta`) VALUES
      ('kept.jpg', 'kept.jpg', '{"title":"Old","focus":{"x":0.5,"y":1},"tags":"a"}'),
      ('null.jpg', 'null.jpg', 'null'), ('nometa.jpg', 'asked.jpg', NULL), ('list.jpg', 'list.jpg', '[1,2]'))"));
  McpMediaMetadata title;
  title.title = Json("New <1>");
  ASSERT_TRUE(mcpMediaWriteMeta(m.db, title, "kept.jpg", "ignored.jpg"));
  // The merge replaces just the given field. The unknown key `focus` and the stored tags survive,
  // and the keys come out in sorted order.
  EXPECT_EQ(m.meta("kept.jpg"), R"({"focus":{"x":0.5,"y":1},"tags":"a","title":"New \u003c1\u003e"})");
  // The name argument is used only when a row is inserted, so an existing row keeps its own name.
  EXPECT_EQ(m.name("kept.jpg"), "kept.jpg");

  McpMediaMetadata tags;
  tags.tags = {"x", "y z"};
  tags.description = Json{{"en", "E"}, {"de", "D"}};
  // JSON null, SQL NULL and an array hold nothing to merge into, so each is replaced by a new
  // object.
  for (std::string id : {"null.jpg", "nometa.jpg", "list.jpg"}) {
    ASSERT_TRUE(mcpMediaWriteMeta(m.db, tags, id, "other.jpg"));
    EXPECT_EQ(m.meta(id), R"({"description":{"de":"D","en":"E"},"tags":"x, y z"})") << id;
  }
  EXPECT_EQ(m.name("nometa.jpg"), "asked.jpg");  // updated, not inserted again
  EXPECT_EQ(m.rows(), 4);

  // An id without a row is inserted, this time with the name taken from the last argument.
  ASSERT_TRUE(mcpMediaWriteMeta(m.db, title, "new.jpg", "new.jpeg"));
  EXPECT_EQ(m.meta("new.jpg"), R"({"title":"New \u003c1\u003e"})");
  EXPECT_EQ(m.name("new.jpg"), "new.jpeg");
  EXPECT_EQ(m.rows(), 5);
}
