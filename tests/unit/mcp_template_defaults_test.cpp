// Template defaults: the plain-text rule with its character references, and every class read
// from a fixture template.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "mcp/templates/template_defaults.hpp"
#include "mcp_template_fixture.hpp"

namespace tandem {
namespace {

TEST(McpTemplatePlain, TagsEntitiesAndWhiteSpace) {
  struct Case {
    std::string stored, plain;
  };
  const Case cases[] = {
      {"<p>Hello</p>", "Hello"},
      {"<p\nclass=\"x\">Two</p><p>words</p>", "Two words"},
      {"<b>&nbsp;</b>", ""},
      {"Caf&eacute; &amp; more&#x21;", "Caf\xC3\xA9 & more!"},
      {"&notit; &amp &ampx &#65;&#X42;&#x43", "\xC2\xACit; & &x ABC"},
      {"&#128;&#0;&#xD800;&#1114112;&#99999999999999;", "\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&NotNestedGreaterGreater; &fjlig;", "\xE2\xAA\xA2\xCC\xB8 fj"},
      {"&unknown; & &# &#x; a&", "&unknown; & &# &#x; a&"},
      {"  a\t\n\xE2\x80\x83 b\xC2\xA0" "c  ", "a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpTemplatePlain(c.stored), c.plain) << c.stored;
}

TEST(McpTemplateMenuNames, DepthFirstPreOrder) {
  Json content = parseJson(R"({"tree":[{"name":"A","children":[{"name":"B","children":[{"name":"C"}]},{"name":"D"}]},)"
                           R"("x",{"children":[{"name":"E"}]},{"name":7,"children":"no"}]})")
                     .value();
  EXPECT_EQ(mcpTemplateMenuNames(&content), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
  EXPECT_TRUE(mcpTemplateMenuNames(nullptr).empty());
  // The deepest menu a stored element can hold: data and content, then per level the tree (or
  // children) array and an item, the last item empty: the decoder's 10,000 levels exactly. It is
  // walked without recursion.
  constexpr int levels = (10000 - 4) / 2;
  std::string deep = R"({"content":{"tree":)";
  for (int i = 0; i < levels; ++i) deep += R"([{"name":"n","children":)";
  deep += "[{}]";
  for (int i = 0; i < levels; ++i) deep += "}]";
  deep += "}}";
  auto data = parseJson(deep);
  ASSERT_TRUE(data) << data.error().text();
  EXPECT_EQ(mcpTemplateMenuNames(&data->at("content")).size(), static_cast<size_t>(levels));
  EXPECT_FALSE(parseJson("[" + deep + "]"));  // the deepest: one level more is refused
}

class McpTemplateReadTest : public ::testing::Test {
 protected:
  testutil::BuilderFixture builder;
};

constexpr const char* fixtureSql = R"SQL(
INSERT INTO `pages` (`id`, `type`, `data`) VALUES
  ('p1', 0, '{"name":"Home page","title":{"en":"Welcome home","de":"Willkommen","fr":7}}'),
  ('pp', 1, '{"name":"Popup name"}'),
  ('p2', 0, '{"name":"Hi","title":"<b>A&nbsp;</b>"}'),
  ('p3', 0, 'not json');
INSERT INTO `elements` (`id`, `pageId`, `class`, `data`) VALUES
  ('t1', 'p1', 'TextArea', '{"content":{"text":"<p>Hello</p>"}}'),
  ('t2', 'p1', 'TextArea', '{"content":{"text":"<p>Hi</p>"}}'),
  ('t3', 'p1', 'TextArea', '{"content":{"text":"<b>&nbsp;</b>"}}'),
  ('t4', 'p1', 'TextArea', '{"content":{"text":"<i>Aé</i>"}}'),
  ('t5', 'p1', 'TextArea', '{"content":{"text":"&euro;&euro;&euro;"}}'),
  ('b1', 'p1', 'Button', '{"text":"Click here","content":{"text":5}}'),
  ('f1', 'p1', 'Form', '{"content":{"button":"Send now","fields":[{"name":"Your name"},{"type":"x"},{"name":"Ok"},{"name":"E-mail"}]}}'),
  ('m1', 'p1', 'Menu', '{"content":{"tree":[{"name":"About","children":[{"name":"Team"},{"name":"Jo"}]},{"name":"Contact"}]}}'),
  ('pic1', 'p1', 'Picture', '{"content":{"src":"gallery/a.jpg"}}'),
  ('pic2', 'p1', 'Picture', '{"content":{"src":""}}'),
  ('g1', NULL, 'Gallery', '{"content":{"images":["  ",{"file":"gallery/b.jpg"},3,{"file":4},"gallery/c.jpg"]}}'),
  ('pop1', 'pp', 'TextArea', '{"content":{"text":"Popup text"}}'),
  ('c1', '!common', 'TextArea', '{"content":{"text":"Shared footer"}}'),
  ('o1', 'nowhere', 'textarea', '{"content":{"text":"Wrong case"}}'),
  ('x1', 'p1', 'TextArea', 'broken');
)SQL";

TEST_F(McpTemplateReadTest, EveryClassInTableOrder) {
  std::string db = builder.addWebsite("t.test", false, fixtureSql);
  auto read = mcpTemplateRead(db);
  ASSERT_TRUE(read) << read.error().text();
  std::string defaults;
  for (const auto& d : read->defaults) defaults += writeJson(mcpTemplateDefaultJson(d)) + "\n";
  EXPECT_EQ(defaults,
            R"({"id":"p1","class":"Page","property":"name","text":"Home page"}
{"id":"p1","class":"Page","property":"title","text":"Willkommen"}
{"id":"p1","class":"Page","property":"title","text":"Welcome home"}
{"id":"t1","class":"TextArea","property":"text","text":"\u003cp\u003eHello\u003c/p\u003e"}
{"id":"t5","class":"TextArea","property":"text","text":"\u0026euro;\u0026euro;\u0026euro;"}
{"id":"b1","class":"Button","property":"text","text":"Click here"}
{"id":"f1","class":"Form","property":"fields","text":"Send now"}
{"id":"f1","class":"Form","property":"fields","text":"Your name"}
{"id":"f1","class":"Form","property":"fields","text":"E-mail"}
{"id":"m1","class":"Menu","property":"tree","text":"About"}
{"id":"m1","class":"Menu","property":"tree","text":"Team"}
{"id":"m1","class":"Menu","property":"tree","text":"Contact"}
{"id":"c1","class":"TextArea","property":"text","text":"Shared footer"}
)");
  std::string pictures;
  for (const auto& p : read->pictures) pictures += writeJson(mcpTemplatePictureJson(p)) + "\n";
  EXPECT_EQ(pictures,
            R"({"id":"pic1","src":"gallery/a.jpg","property":"src"}
{"id":"g1","src":"gallery/b.jpg","property":"images","index":0}
{"id":"g1","src":"gallery/c.jpg","property":"images","index":1}
)");
  EXPECT_EQ(read->texts, (std::map<std::string, std::string>{
                             {"pageName:p1", "Home page"},
                             {"page:p1:de", "Willkommen"},
                             {"page:p1:en", "Welcome home"},
                             {"t1#text", "Hello"},
                             {"t5#text", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"},
                             {"b1#text", "Click here"},
                             {"f1#form#0", "Send now"},
                             {"f1#form#1", "Your name"},
                             {"f1#form#3", "E-mail"},
                             {"m1#menu#0", "About"},
                             {"m1#menu#1", "Team"},
                             {"m1#menu#3", "Contact"},
                             {"c1#text", "Shared footer"},
                         }));
  EXPECT_EQ(read->pictureFiles, (std::map<std::string, std::string>{
                                    {"pic1", "gallery/a.jpg"},
                                    {"g1#images#0", "gallery/b.jpg"},
                                    {"g1#images#1", "gallery/c.jpg"},
                                }));
}

TEST_F(McpTemplateReadTest, EmptyProjectAndErrors) {
  std::string db = builder.addWebsite("e.test", false);
  auto empty = mcpTemplateRead(db);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->defaults.empty());
  EXPECT_TRUE(empty->pictures.empty());

  std::string nulls = builder.addWebsite("n.test", false, "INSERT INTO `pages` (`id`, `type`, `data`) VALUES ('p', NULL, '{}');");
  EXPECT_EQ(mcpTemplateRead(nulls).error().text(),
            "select failed: sql: Scan error on column index 1, name \"type\": converting NULL to int is unsupported");
  // A REAL that is no whole number is named as the driver names a float.
  std::string real = builder.addWebsite("r.test", false, "INSERT INTO `pages` (`id`, `type`, `data`) VALUES ('p', 1.5, '{}');");
  EXPECT_EQ(mcpTemplateRead(real).error().text(),
            "select failed: sql: Scan error on column index 1, name \"type\": converting driver.Value type float64 "
            "(\"1.5\") to a int: invalid syntax");
  std::string noTable = builder.addWebsite("x.test", false, "DROP TABLE `elements`;");
  EXPECT_EQ(mcpTemplateRead(noTable).error().text(), "select failed: no such table: elements");
  EXPECT_EQ(mcpTemplateRead(builder.root() + "/missing.db").error().text().rfind("failed opening project: ", 0), 0u);
}

}  // namespace
}  // namespace tandem
