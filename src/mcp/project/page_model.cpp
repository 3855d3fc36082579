#include "mcp/project/page_model.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "mcp/mcp_log.hpp"
#include "mcp/projects.hpp"
#include "server/element_store.hpp"

namespace tandem {
namespace {

struct PageTypeWords {
  int64_t type;
  std::string_view words;
};

constexpr PageTypeWords pageTypeWords[] = {
    {mcpRegularPageType, "page"},
    {mcpPopupPageType, "popup"},
    {mcpNotFoundPageType, "custom 404 page"},
    {mcpMaintenancePageType, "custom maintenance page"},
};

constexpr std::string_view pageColumns = "SELECT `id`, `type`, `isFront`, `data` FROM `pages`";

Error scanError(int column, std::string_view name, std::string what) {
  return Error(fmt::format("sql: Scan error on column index {}, name \"{}\": {}", column, name, what));
}

// A strict decimal integer, as a database driver converts text into an integer.
bool parseWholeText(std::string_view text, int64_t& out) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// One row of the page columns read into a page; the data parse failure is returned apart, so
// that a list can keep the page and a single read can fail on it.
struct PageRow {
  McpPage page;
  std::optional<Error> dataError;
};

Result<PageRow> scanPageRow(const SqliteStmt& row) {
  PageRow out;
  auto id = mcpPageColumnText(row, 0, "id");
  if (!id) return fail(id.error());
  auto type = mcpPageColumnInt(row, 1, "type");
  if (!type) return fail(type.error());
  auto front = mcpPageColumnInt(row, 2, "isFront");
  if (!front) return fail(front.error());
  out.page.id = std::move(*id);
  out.page.type = *type;
  out.page.isHomePage = *front != 0;
  std::string data = row.columnText(3);
  if (auto ok = parseMcpPageData(data, out.page); !ok) out.dataError = ok.error();
  return out;
}

}  // namespace

OrderedJson mcpPageRecord(const McpPage& page) {
  OrderedJson o = OrderedJson::object();
  o["id"] = page.id;
  o["type"] = page.type;
  o["isHomePage"] = page.isHomePage;
  o["name"] = OrderedJson(page.name);
  o["title"] = OrderedJson(page.title);
  o["description"] = OrderedJson(page.description);
  o["keywords"] = OrderedJson(page.keywords);
  o["urlSlug"] = OrderedJson(page.urlSlug);
  return o;
}

OrderedJson mcpPageRecords(const std::vector<McpPage>& pages) {
  OrderedJson list = OrderedJson::array();
  for (const auto& p : pages) list.push_back(mcpPageRecord(p));
  return list;
}

std::string mcpPageTypeName(int64_t type) {
  for (const auto& w : pageTypeWords)
    if (w.type == type) return std::string(w.words);
  return fmt::format("page of type {}", type);
}

Status parseMcpPageData(std::string_view data, McpPage& page) {
  if (data.empty()) return {};
  // JSON null decodes as an empty object: five nulls.
  auto object = decodeJsonObject(data);
  if (!object) return fail(Error::wrap("json decode page data failed", object.error()));
  auto text = [&](const char* key) -> Json {
    auto it = object->find(key);
    return it == object->end() ? Json(nullptr) : *it;
  };
  page.name = text("name");
  page.title = text("title");
  page.description = text("description");
  page.keywords = text("keywords");
  page.urlSlug = text("alias");
  return {};
}

Result<std::vector<McpPage>> queryMcpPages(SqliteDb& db) {
  auto stmt = db.query(std::string(pageColumns) + " ORDER BY `sortOrder`, `id`", {});
  if (!stmt) return fail(Error::wrap("select failed", stmt.error()));
  std::vector<McpPage> pages;
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(Error::wrap("select failed", more.error()));
    if (!*more) break;
    auto row = scanPageRow(*stmt);
    if (!row) return fail(Error::wrap("scan failed", row.error()));
    if (row->dataError) mcpLog("Failed parsing data of page '{}': {}", row->page.id, *row->dataError);
    pages.push_back(std::move(row->page));
  }
  return pages;
}

Result<McpPage> queryMcpPage(SqliteDb& db, const std::string& id) {
  auto stmt = db.query(std::string(pageColumns) + " WHERE `id`=?", {id});
  if (!stmt) return fail(Error::wrap("select failed", stmt.error()));
  auto found = stmt->step();
  if (!found) return fail(Error::wrap("select failed", found.error()));
  if (!*found) return failf("page '{}' not found in project", id);
  auto row = scanPageRow(*stmt);
  if (!row) return fail(Error::wrap("scan failed", row.error()));
  if (row->dataError) return fail(wrapf(*row->dataError, "failed parsing the data of page '{}'", id));
  return std::move(row->page);
}

Result<std::vector<McpPage>> findMcpPages(State& state, std::string_view domain) {
  auto path = mcpProjectDBPath(state, domain);
  if (!path) return fail(path.error());
  auto db = SqliteDb::open(*path);
  if (!db) return fail(wrapf(db.error(), "failed opening DB '{}'", *path));
  return queryMcpPages(*db);
}

const McpPage* mcpFindPage(const std::vector<McpPage>& pages, std::string_view id) {
  for (const auto& p : pages)
    if (p.id == id) return &p;
  return nullptr;
}

Result<int64_t> mcpPageColumnInt(const SqliteStmt& row, int column, std::string_view name) {
  switch (row.columnType(column)) {
    case SQLITE_NULL:
      return fail(scanError(column, name, "converting NULL to int64 is unsupported"));
    case SQLITE_INTEGER:
      return row.columnInt64(column);
    case SQLITE_FLOAT: {
      double f = row.columnDouble(column);
      if (f == std::trunc(f) && f >= -9223372036854775808.0 && f < 9223372036854775808.0)
        return static_cast<int64_t>(f);
      return fail(scanError(column, name,
                            fmt::format("converting driver.Value type float64 (\"{}\") to a int64: invalid syntax",
                                        formatGoFloat(f))));
    }
    default: {
      std::string text = row.columnText(column);
      int64_t v = 0;
      if (parseWholeText(text, v)) return v;
      return fail(scanError(
          column, name, fmt::format("converting driver.Value type string ({}) to a int64: invalid syntax", quoteGo(text))));
    }
  }
}

Result<std::string> mcpPageColumnText(const SqliteStmt& row, int column, std::string_view name) {
  if (row.columnIsNull(column)) return fail(scanError(column, name, "converting NULL to string is unsupported"));
  return row.columnText(column);
}

}  // namespace tandem
