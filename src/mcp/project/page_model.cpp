/*
 * Reads rows of `pages` into page objects and writes page lists as JSON. Five texts of a page sit
 * inside its `data` column; parseMcpPageData takes them with the canonical reader where that
 * accepts the text and with the full parser otherwise. A list is built either as objects, through
 * queryMcpPages and mcpPageRecords, or straight as text in queryMcpPageRecordsText, and both ways
 * have to keep the same fields, order and handling of bad data. Unreadable data costs a listed
 * page its texts and a log line, but makes queryMcpPage fail.
 */
#include "mcp/project/page_model.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/json_canonical.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/project/project_db.hpp"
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

// scanPageRow and queryMcpPageRecordsText read these columns by position, 0 to 3, so a change of
// order must reach both.
constexpr std::string_view pageColumns = "SELECT `id`, `type`, `isFront`, `data` FROM `pages`";

// The data keys of the five texts, in record order.
constexpr std::string_view textKeys[] = {"name", "title", "description", "keywords", "alias"};
// Runs parallel to textKeys, index by index: entry 4 is read from the data as "alias" and written
// to the record as "urlSlug".
constexpr std::string_view recordKeys[] = {"name", "title", "description", "keywords", "urlSlug"};

// One row of the page columns read into a page; the data parse failure is returned apart, so
// that a list can keep the page and a single read can fail on it.
struct PageRow {
  McpPage page;
  std::optional<Error> dataError;
};

// A column that cannot be read fails the row, while unreadable data only sets dataError; the page
// then has its id, type and home flag, and its texts are left as they were constructed.
Result<PageRow> scanPageRow(const SqliteStmt& row) {
  PageRow out;
  auto id = sqlScanText(row, 0, "id");
  if (!id) return fail(id.error());
  auto type = sqlScanInt64(row, 1, "type");
  if (!type) return fail(type.error());
  auto front = sqlScanInt64(row, 2, "isFront");
  if (!front) return fail(front.error());
  out.page.id = std::move(*id);
  out.page.type = *type;
  out.page.isHomePage = *front != 0;
  std::string data = row.columnText(3);
  if (auto ok = parseMcpPageData(data, out.page); !ok) out.dataError = ok.error();
  return out;
}

Result<PageRow> queryPageRow(SqliteDb& db, const std::string& id) {
  auto stmt = db.query(std::string(pageColumns) + " WHERE `id`=?", {id});
  if (!stmt) return fail(Error::wrap("select failed", stmt.error()));
  auto found = stmt->step();
  if (!found) return fail(Error::wrap("select failed", found.error()));
  if (!*found) return failf("page '{}' not found in project", id);
  auto row = scanPageRow(*stmt);
  if (!row) return fail(Error::wrap("scan failed", row.error()));
  return row;
}

}  // namespace

// OrderedJson keeps insertion order, so these lines fix the order of the fields, which
// queryMcpPageRecordsText repeats by hand.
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

// Empty data is no error and leaves the page untouched. On failure, too, no text has been
// assigned, since both ways set the five only once everything is read.
Status parseMcpPageData(std::string_view data, McpPage& page) {
  if (data.empty()) return {};
  // The usual text: only the five values are read into values, from their written form, which
  // reads back to the same values.
  std::string texts[std::size(textKeys)];
  if (canonicalJsonMembers(data, textKeys, texts)) {
    Json values[std::size(textKeys)];
    bool read = true;
    for (size_t k = 0; k < std::size(texts) && read; ++k) {
      // An empty text means the key is absent, and the value stays null; a key holding an empty
      // string arrives as two quote characters and so is parsed.
      if (texts[k].empty()) continue;
      auto v = parseJson(texts[k]);
      if (v) values[k] = std::move(*v);
      else read = false;
    }
    if (read) {
      page.name = std::move(values[0]);
      page.title = std::move(values[1]);
      page.description = std::move(values[2]);
      page.keywords = std::move(values[3]);
      page.urlSlug = std::move(values[4]);
      return {};
    }
  }
  // JSON null decodes as an empty object: five nulls.
  auto object = decodeJsonObject(data);
  if (!object) return fail(Error::wrap("json decode page data failed", object.error()));
  // A missing key gives null, as in the quick way above; a value that is not a string is kept as
  // it is.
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

namespace {

McpPage pageOfRow(const McpStoredPage& row) {
  McpPage page;
  page.id = row.id;
  page.type = row.type;
  page.isHomePage = row.isFront != 0;
  if (auto ok = parseMcpPageData(row.data, page); !ok) mcpLog("Failed parsing data of page '{}': {}", page.id, ok.error());
  return page;
}

}  // namespace

std::vector<McpPage> mcpPagesOf(const std::vector<McpStoredPage>& rows) {
  std::vector<McpPage> pages;
  pages.reserve(rows.size());
  for (const auto& row : rows) pages.push_back(pageOfRow(row));
  return pages;
}

// Gives the page of the first row with this id, yet walks all the rows, so that unreadable data of
// the others is logged as mcpPagesOf would log it. A true parses[k] says the data of row k is
// known to parse and spares the check; rows beyond the end of parses are checked. The row found is
// parsed whatever its flag says.
std::optional<McpPage> mcpPageOf(const std::vector<McpStoredPage>& rows, std::string_view id,
                                 const std::vector<bool>& parses) {
  std::optional<McpPage> found;
  for (size_t k = 0; k < rows.size(); ++k) {
    const McpStoredPage& row = rows[k];
    if (!found && row.id == id) {
      found = pageOfRow(row);
      continue;
    }
    if (k < parses.size() && parses[k]) continue;
    // Text the canonical reader takes is text the parser takes; only the rest is parsed to learn
    // whether it fails and how.
    if (row.data.empty() || canonicalJsonMembers(row.data, {}, {})) continue;
    McpPage scratch;
    if (auto ok = parseMcpPageData(row.data, scratch); !ok) mcpLog("Failed parsing data of page '{}': {}", row.id, ok.error());
  }
  return found;
}

Result<McpPage> queryMcpPage(SqliteDb& db, const std::string& id) {
  auto row = queryPageRow(db, id);
  if (!row) return fail(row.error());
  if (row->dataError) return fail(wrapf(*row->dataError, "failed parsing the data of page '{}'", id));
  return std::move(row->page);
}

// Reads the same row as queryMcpPage but treats bad data as the lists do, with a log line and the
// page kept.
Result<McpPage> queryMcpListedPage(SqliteDb& db, const std::string& id) {
  auto row = queryPageRow(db, id);
  if (!row) return fail(row.error());
  if (row->dataError) mcpLog("Failed parsing data of page '{}': {}", row->page.id, *row->dataError);
  return std::move(row->page);
}

Result<std::vector<McpPage>> findMcpPages(State& state, std::string_view domain) {
  auto db = openMcpProjectDBToRead(state, domain);
  if (!db) return fail(db.error());
  return queryMcpPages(*db);
}

// The view points into memory that SQLite owns, so it must be used before the statement steps,
// resets or is finalized. The blob is asked for before its length, the order SQLite advises, and a
// NULL or empty column gives an empty view.
std::string_view mcpColumnBytes(const SqliteStmt& row, int column) {
  const void* p = sqlite3_column_blob(row.handle(), column);
  int n = sqlite3_column_bytes(row.handle(), column);
  if (!p || n <= 0) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<size_t>(n));
}

// The head is put in front of the array unchanged, so a caller can open an enclosing object there
// and close it after the result.
Result<McpPageRecordsText> queryMcpPageRecordsText(SqliteDb& db, std::string head) {
  auto stmt = db.query(std::string(pageColumns) + " ORDER BY `sortOrder`, `id`", {});
  if (!stmt) return fail(Error::wrap("select failed", stmt.error()));
  McpPageRecordsText out;
  out.json = std::move(head);
  // Room for a thousand pages or so: a list that grows by doubling copies itself each time, and
  // room that is never written costs no memory.
  out.json.reserve(out.json.size() + (1 << 20));
  out.json += '[';
  std::string texts[std::size(textKeys)];
  for (;;) {
    auto more = stmt->step();
    if (!more) return fail(Error::wrap("select failed", more.error()));
    if (!*more) break;
    // The same reads as scanPageRow, so that a row it refuses fails with the same words.
    auto id = sqlScanText(*stmt, 0, "id");
    if (!id) return fail(Error::wrap("scan failed", id.error()));
    auto type = sqlScanInt64(*stmt, 1, "type");
    if (!type) return fail(Error::wrap("scan failed", type.error()));
    auto front = sqlScanInt64(*stmt, 2, "isFront");
    if (!front) return fail(Error::wrap("scan failed", front.error()));
    std::string_view data = mcpColumnBytes(*stmt, 3);
    // Empty data comes this way too, without a log line, since parseMcpPageData accepts it.
    if (data.empty() || !canonicalJsonMembers(data, textKeys, texts)) {
      // Text the canonical writer does not vouch for takes the generic way, with its log line.
      McpPage page;
      if (auto ok = parseMcpPageData(data, page); !ok) mcpLog("Failed parsing data of page '{}': {}", *id, ok.error());
      const Json* values[] = {&page.name, &page.title, &page.description, &page.keywords, &page.urlSlug};
      for (size_t k = 0; k < std::size(texts); ++k) texts[k] = writeJson(*values[k]);
    }
    // The count before the increment decides on the comma: 0 for the first row gives none, 1 and 2
    // for the next two give one each, and after three rows count is 3.
    if (out.count++) out.json += ',';
    out.json += R"({"id":)";
    appendJsonString(out.json, *id);
    out.json += R"(,"type":)";
    out.json += std::to_string(*type);
    out.json += *front != 0 ? R"(,"isHomePage":true)" : R"(,"isHomePage":false)";
    for (size_t k = 0; k < std::size(texts); ++k) {
      out.json += ",\"";
      out.json += recordKeys[k];
      out.json += "\":";
      // The texts are JSON already and go in as they are, unlike the id, which needs
      // appendJsonString. An empty one stands for a key the data lacks.
      out.json += texts[k].empty() ? std::string_view("null") : std::string_view(texts[k]);
    }
    out.json += '}';
  }
  out.json += ']';
  return out;
}

Result<McpPageRecordsText> findMcpPageRecordsText(State& state, std::string_view domain, std::string head) {
  auto db = openMcpProjectDBToRead(state, domain);
  if (!db) return fail(db.error());
  return queryMcpPageRecordsText(*db, std::move(head));
}

// The pointer leads into the caller's vector and holds only until that vector changes or is
// destroyed; no match gives nullptr.
const McpPage* mcpFindPage(const std::vector<McpPage>& pages, std::string_view id) {
  for (const auto& p : pages)
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace tandem
