#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/project/style_css.hpp"
#include "project_fixture.hpp"
#include "server/state.hpp"

using namespace tandem;
using namespace tandem::testutil;

namespace {

Json parsed(const std::string& text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(Json());
}

struct StyleCase {
  const char* name;
  const char* input;     // a whole value, completed under the empty name
  const char* expected;  // the value afterwards, compact and sorted
};

constexpr StyleCase styleCases[] = {
    {"colour only", R"({"bg":{"color":"#fff"}})", R"({"bg":{"color":"#fff","css":{"background":"#fff none"}}})"},
    {"nothing", R"({"bg":{}})", R"({"bg":{"css":{"background":"transparent none"}}})"},
    {"image with a blank and repeat", R"({"background":{"image":"gallery/my pic.jpg","repeat":"no-repeat"}})",
     R"({"background":{"css":{"background":"transparent url('gallery/my%20pic.jpg') no-repeat"},"image":"gallery/my pic.jpg","repeat":"no-repeat"}})"},
    {"image none and apostrophe", R"({"bg":{"image":"none"},"bg2":1,"bgHover":{"image":"a'b%ü"}})",
     R"j({"bg":{"css":{"background":"transparent none"},"image":"none"},"bg2":1,"bgHover":{"css":{"background":"transparent url('a%27b%25%C3%BC')"},"image":"a'b%ü"}})j"},
    {"offsets", R"({"bg":{"position":"left   top","useOffset":true,"offsetH":10,"offsetV":"20%"}})",
     R"({"bg":{"css":{"background":"transparent none left 10 top 20%"},"offsetH":10,"offsetV":"20%","position":"left   top","useOffset":true}})"},
    {"offsets at center", R"({"bg":{"position":"center center","useOffset":true,"offsetH":10,"offsetV":5}})",
     R"({"bg":{"css":{"background":"transparent none center center"},"offsetH":10,"offsetV":5,"position":"center center","useOffset":true}})"},
    {"offsets off", R"({"bg":{"position":" left  top ","useOffset":false,"offsetH":10}})",
     R"({"bg":{"css":{"background":"transparent none left top"},"offsetH":10,"position":" left  top ","useOffset":false}})"},
    {"opacity", R"({"bg":{"opacity":50,"size":"cover"},"bgActive":{"opacity":"50"}})",
     R"({"bg":{"css":{"background":"transparent none","background-size":"cover","opacity":0.5},"opacity":50,"size":"cover"},"bgActive":{"css":{"background":"transparent none"},"opacity":"50"}})"},
    {"font size", R"({"titleStyle":{"size":14}})", R"({"titleStyle":{"css":{"font":"14px","font-size":"14px"},"size":14}})"},
    {"font bold", R"({"textStyle":{"size":14,"font":"Arial","style":{"bold":true}}})",
     R"({"textStyle":{"css":{"font":"normal bold 14px Arial","font-family":"Arial","font-size":"14px","font-style":"normal","text-decoration":"none"},"font":"Arial","size":14,"style":{"bold":true}}})"},
    {"font size 0", R"({"labelFont":{"size":0,"style":{"italic":true,"underline":true},"lineHeight":1.5,"letterSpacing":0,"color":"red","align":"left","textTransform":"uppercase"}})",
     R"({"labelFont":{"align":"left","color":"red","css":{"color":"red","font-style":"italic","line-height":"1.5px","text-align":"left","text-decoration":"underline","text-transform":"uppercase"},"letterSpacing":0,"lineHeight":1.5,"size":0,"style":{"italic":true,"underline":true},"textTransform":"uppercase"}})"},
    {"border weight", R"({"border":{"weight":1}})", R"({"border":{"css":{"border":"1px none #000000"},"weight":1}})"},
    {"border differ", R"({"brdNormal":{"weight":[1,2,3,4],"differ":true,"style":"solid","color":"#000"}})",
     R"({"brdNormal":{"color":"#000","css":{"border-bottom":"3px solid #000","border-left":"4px solid #000","border-right":"2px solid #000","border-top":"1px solid #000"},"differ":true,"style":"solid","weight":[1,2,3,4]}})"},
    {"border same", R"({"brdHover":{"weight":[1,2,3,4],"differ":false,"style":"solid","color":""}})",
     R"({"brdHover":{"color":"","css":{"border":"1px solid #000000"},"differ":false,"style":"solid","weight":[1,2,3,4]}})"},
    {"border radius", R"({"border":{"radius":4},"fieldsBorder":{"radius":"4px"}})",
     R"({"border":{"css":{"-moz-border-radius":"4px","-webkit-border-radius":"4px","border":"0px none #000000","border-radius":"4px"},"radius":4},"fieldsBorder":{"css":{"-moz-border-radius":"4pxpx","-webkit-border-radius":"4pxpx","border":"0px none #000000","border-radius":"4pxpx"},"radius":"4px"}})"},
    {"border side objects", R"({"border":{"differ":true,"differRadius":false,"weight":{"top":2,"left":[7]},"radius":{"right":3}}})",
     R"({"border":{"css":{"-moz-border-radius":"0px","-webkit-border-radius":"0px","border-bottom":"0px none #000000","border-left":"7px none #000000","border-radius":"0px","border-right":"0px none #000000","border-top":"2px none #000000"},"differ":true,"differRadius":false,"radius":{"right":3},"weight":{"left":[7],"top":2}}})"},
    {"corners", R"({"corners":{"lt":4,"rt":8},"borderRadius":{"differ":true,"lt":1,"rt":"x","rb":3,"lb":4.5}})",
     R"({"borderRadius":{"css":{"-moz-border-radius":"1px 0px 3px 4.5px","-webkit-border-radius":"1px 0px 3px 4.5px","border-radius":"1px 0px 3px 4.5px"},"differ":true,"lb":4.5,"lt":1,"rb":3,"rt":"x"},"corners":{"css":{"-moz-border-radius":"4px 4px 4px 4px","-webkit-border-radius":"4px 4px 4px 4px","border-radius":"4px 4px 4px 4px"},"lt":4,"rt":8}})"},
    {"shadow 180", R"({"shadow":{"angle":180,"distance":5,"blur":10,"color":"#000"}})",
     R"({"shadow":{"angle":180,"blur":10,"color":"#000","css":{"box-shadow":"0px 5px 10px 0px #000"},"distance":5}})"},
    {"shadow 90 for text", R"({"fieldsShadow":{"angle":90,"distance":5,"forText":true}})",
     R"({"fieldsShadow":{"angle":90,"css":{"text-shadow":"5px -0px 0px "},"distance":5,"forText":true}})"},
    {"shadow rounding", R"({"individualShadow":{"angle":45,"distance":1,"size":2,"color":7}})",
     R"({"individualShadow":{"angle":45,"color":7,"css":{"box-shadow":"0.707px -0.707px 0px 2px "},"distance":1,"size":2}})"},
    {"shadow past the double range", R"({"shadow":{"angle":0,"distance":1e306}})",
     R"({"shadow":{"angle":0,"css":{"box-shadow":"NaNpx -Infpx 0px 0px "},"distance":1e+306}})"},
    {"element with class", R"({"bgNormal":{"class":"Picture","color":"red"}})", R"({"bgNormal":{"class":"Picture","color":"red"}})"},
    {"complete css kept", R"({"bg":{"color":"red","css":{"background":"blue"}},"shadow":{"css":"x"}})",
     R"({"bg":{"color":"red","css":{"background":"blue"}},"shadow":{"css":{"box-shadow":"0px -0px 0px 0px "}}})"},
    {"txt moves", R"({"txt":"Hello","text":"","subtxt":"","subtext":"kept"})", R"({"subtext":"kept","text":"Hello"})"},
    {"txt dropped", R"({"txt":"New","text":"Old"})", R"({"text":"Old"})"},
    {"txt style", R"({"txt":{"size":12}})", R"({"txt":{"css":{"font":"12px","font-size":"12px"},"size":12}})"},
    {"array items", R"({"x":[{"color":"red"},{"bg":{"color":"red"}}]})",
     R"({"x":[{"color":"red"},{"bg":{"color":"red","css":{"background":"red none"}}}]})"},
    {"css not walked", R"({"css":{"bg":{"color":"red"}},"other":{"name":"x"}})", R"({"css":{"bg":{"color":"red"}},"other":{"name":"x"}})"},
};

TEST(McpStyleCss, CompletesByName) {
  for (const auto& c : styleCases) {
    Json v = parsed(c.input);
    bool changed = mcpCompleteStyleCssUnder(v, "");
    EXPECT_EQ(writeJson(v), c.expected) << c.name;
    bool untouched = std::string(c.name) == "element with class" || std::string(c.name) == "css not walked";
    EXPECT_EQ(changed, !untouched) << c.name;
  }
}

TEST(McpStyleCss, NumberTexts) {
  EXPECT_EQ(mcpStyleNumber(16), "16");
  EXPECT_EQ(mcpStyleNumber(1.5), "1.5");
  EXPECT_EQ(mcpStyleNumber(0.1), "0.1");
  EXPECT_EQ(mcpStyleNumber(-0.0), "-0");
  EXPECT_EQ(mcpStyleNumber(1e21), "1000000000000000000000");
  EXPECT_EQ(mcpStyleNumber(1e-7), "0.0000001");
  // Past 2^53 the shortest digits that read back, padded with zeros, not the exact value.
  EXPECT_EQ(mcpStyleNumber(1e23), "100000000000000000000000");
  EXPECT_EQ(mcpStyleNumber(12345678901234567890.0), "12345678901234567000");
  EXPECT_EQ(mcpStyleNumber(-9007199254740993.0), "-9007199254740992");
  EXPECT_EQ(mcpStyleNumber(std::numeric_limits<double>::infinity()), "+Inf");
  EXPECT_EQ(mcpStyleNumber(-std::numeric_limits<double>::infinity()), "-Inf");
  EXPECT_EQ(mcpStyleNumber(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(mcpEncodeCssUrl("a b;,/?:@&=+$-_.!~*#"), "a%20b;,/?:@&=+$-_.!~*#");
  Json none;
  EXPECT_EQ(mcpIdxText(nullptr, 0, "d"), "d");
  EXPECT_EQ(mcpIdxText(&none, 0, "d"), "d");
  Json arr = parsed(R"([[5,6],2])");
  EXPECT_EQ(mcpIdxText(&arr, 1, "d"), "2");
  EXPECT_EQ(mcpIdxText(&arr, 0, "d"), "5");
  EXPECT_EQ(mcpIdxText(&arr, 3, "d"), "5");
  Json flag = true;
  EXPECT_EQ(mcpIdxText(&flag, 0, "d"), "d");
}

constexpr const char* repairSql = R"(
INSERT INTO `elements` (`id`, `pageId`, `parentId`, `class`, `sortOrder`, `data`) VALUES
  ('s1', 'home', 'home-body', 'Button', 5, '{"content":{"bgNormal":{"color":"red"},"n":1.0}}'),
  ('s2', 'home', 'home-body', 'Button', 6, 'not json'),
  ('s3', 'home', 'home-body', 'Button', 7, '{"bg":{"color":"blue"}}'),
  ('s4', 'home', 'home-body', 'Button', 8, '{"bg":{"color":"green","css":{"background":"x"}}}');
)";
constexpr const char* s3Repaired = R"({"bg":{"color":"blue","css":{"background":"blue none"}}})";

std::string dataOf(SqliteDb& db, const std::string& id) {
  auto stmt = db.query("SELECT `data` FROM `elements` WHERE `id`=?", {id});
  EXPECT_TRUE(stmt);
  auto row = stmt->step();
  EXPECT_TRUE(row && *row);
  return stmt->columnText(0);
}

TEST(McpStyleCss, RepairsStoredStylesOncePerPath) {
  BuilderFixture builder;
  std::string path = builder.addWebsite("example.com", true, repairSql);
  State state(builder.config());
  {
    auto db = openMcpProjectDB(state, "example.com");
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(dataOf(*db, "s1"), R"({"content":{"bgNormal":{"color":"red","css":{"background":"red none"}},"n":1}})");
    EXPECT_EQ(dataOf(*db, "s2"), "not json");
    EXPECT_EQ(dataOf(*db, "s3"), s3Repaired);
    EXPECT_EQ(dataOf(*db, "s4"), R"({"bg":{"color":"green","css":{"background":"x"}}})");
    EXPECT_EQ(dataOf(*db, "home-body").find("\"css\""), std::string::npos);
    ASSERT_TRUE(db->exec("UPDATE `elements` SET `data`='{\"bg\":{}}' WHERE `id`='s1'"));
  }
  // The second open does not look again.
  auto again = openMcpProjectDB(state, "example.com");
  ASSERT_TRUE(again);
  EXPECT_EQ(dataOf(*again, "s1"), R"({"bg":{}})");
}

TEST(McpStyleCss, RepairRetriesAfterAFailedWrite) {
  BuilderFixture builder;
  std::string path = builder.addWebsite(
      "example.org", true,
      std::string(repairSql) +
          "CREATE TRIGGER `refuse` BEFORE UPDATE ON `elements` WHEN OLD.`id`='s3' BEGIN "
          "SELECT RAISE(ABORT, 'read only'); END;");
  State state(builder.config());
  McpLines lines;
  {
    auto db = openMcpProjectDB(state, "example.org");
    ASSERT_TRUE(db);
    // The row written before the failure stays written.
    EXPECT_EQ(dataOf(*db, "s1"), R"({"content":{"bgNormal":{"color":"red","css":{"background":"red none"}},"n":1}})");
    EXPECT_EQ(dataOf(*db, "s3"), R"({"bg":{"color":"blue"}})");
    ASSERT_TRUE(db->exec("DROP TRIGGER `refuse`"));
  }
  auto logged = lines.lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "MCP style repair will retry element s3: read only");
  auto again = openMcpProjectDB(state, "example.org");
  ASSERT_TRUE(again);
  EXPECT_EQ(dataOf(*again, "s3"), s3Repaired);
}

TEST(McpStyleCss, RowWithoutItsKeysEndsTheRepairUntilTheNextOpen) {
  BuilderFixture builder;
  std::string path = builder.addWebsite(
      "example.net", true,
      std::string(repairSql) +
          "INSERT INTO `elements` (`id`, `pageId`, `class`, `data`) VALUES ('s5', NULL, 'Button', '{\"bg\":{}}');");
  State state(builder.config());
  McpLines lines;
  {
    auto db = openMcpProjectDB(state, "example.net");
    ASSERT_TRUE(db);
    EXPECT_EQ(dataOf(*db, "s3"), R"({"bg":{"color":"blue"}})");
    EXPECT_EQ(dataOf(*db, "s5"), R"({"bg":{}})");
    ASSERT_TRUE(db->exec("UPDATE `elements` SET `pageId`='home' WHERE `id`='s5'"));
  }
  EXPECT_TRUE(lines.lines().empty());
  auto again = openMcpProjectDB(state, "example.net");
  ASSERT_TRUE(again);
  EXPECT_EQ(dataOf(*again, "s3"), s3Repaired);
  EXPECT_EQ(dataOf(*again, "s5"), R"({"bg":{"css":{"background":"transparent none"}}})");
}

}  // namespace
