// A template collection for tests, built in a builder folder: categories, template folders with
// project databases made from the fixture schema, tags and galleries; and a website with the
// template tools over it.
#pragma once
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sqlite.hpp"
#include "mcp/templates/template_drafts.hpp"
#include "mcp/templates/template_tools.hpp"
#include "mcp/mcp_stores.hpp"
#include "mcp_session_fixture.hpp"
#include "project_fixture.hpp"
#include "test_util.hpp"

namespace tandem::testutil {

// The blank canvas: a header, a body and a footer block, nothing else.
inline constexpr const char* blankCanvasSql = R"SQL(
INSERT INTO `pages` (`id`, `type`, `data`) VALUES ('home', 0, '{"name":"Home"}');
INSERT INTO `elements` (`id`, `pageId`, `class`, `rootBlockType`, `data`) VALUES
  ('h', 'home', 'LayoutElement', 'header', '{}'), ('b', 'home', 'LayoutElement', 'body', '{}'),
  ('f', 'home', 'LayoutElement', 'footer', '{}'), ('f2', 'other', 'LayoutElement', 'footer', '{}');
)SQL";

// Makes <builder>/templates/<category>/<name>/project.db from schema.sql and `sql`; returns the
// template's folder.
inline std::string addTemplate(const std::string& builderRoot, const std::string& category, const std::string& name,
                               const std::string& sql = "") {
  std::string dir = builderRoot + "/templates/" + category + "/" + name;
  std::filesystem::create_directories(dir);
  auto db = SqliteDb::open(dir + "/project.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db) << dir;
  if (!db) return dir;
  EXPECT_TRUE(db->exec(fixtureSql("schema.sql")));
  if (!sql.empty()) {
    EXPECT_TRUE(db->exec(sql)) << sql;
  }
  return dir;
}

// An options row as SQL.
inline std::string optionSql(const std::string& key, const std::string& value) {
  auto quote = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  };
  return "INSERT INTO `options` (`key`, `value`) VALUES (" + quote(key) + ", " + quote(value) + ");";
}

// The names in a folder, sorted; none when it cannot be listed.
inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// One blank website, "site.test", with templates.apply and templates.show over it: a state, a
// draft store in a folder of its own, a session bound to the website and the packets it is sent.
class TemplateSite {
 public:
  static constexpr char domain[] = "site.test";

  TemplateSite()
      : db(builder.addWebsite(domain, false, blankCanvasSql)),
        gallery(builder.galleryOf(domain)),
        siteDir(pathDir(pathDir(db))),
        draftDir(builder.root() + "/template-drafts"),
        drafts([this]() -> Result<std::string> { return draftDir; }),
        env{&drafts, [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1765000000)); }} {
    session.bind(domain);
  }

  McpCallResult apply(const std::string& templateId) {
    return session.call(mcpTemplatesApply(state, stores, env), Json{{"templateId", templateId}});
  }
  McpCallResult show() { return session.call(mcpTemplatesShow(state, stores, env), Json::object()); }
  // The one text content of a result.
  static std::string text(const McpCallResult& r) {
    return r.content.empty() ? std::string() : r.content[0].value("text", std::string());
  }
  std::string draftFile() const { return draftDir + "/" + domain + ".json"; }
  // The reload packets sent to the website so far.
  size_t reloads() {
    size_t n = 0;
    for (const auto& p : packets.packets())
      if (p.req.data.find("changeTemplateComplete") != std::string::npos) ++n;
    return n;
  }

  BuilderFixture builder;
  const std::string db, gallery, siteDir, draftDir;
  McpTemplateDraftStore drafts;
  McpTemplateEnv env;
  State state{builder.config(), StateHooks{[this](const std::string& d) { return drafts.holds(d); }}};
  McpStores stores;
  PacketCapture packets{state};
  McpTestSession session{stores, "template-tools"};
};

}  // namespace tandem::testutil
