#include "mcp/project/element_model.hpp"

#include <fmt/format.h>

#include "mcp/mcp_log.hpp"
#include "mcp/project/arguments.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/projects.hpp"

namespace tandem {
namespace {

bool isNullableColumn(std::string_view column) {
  return column == "pageId" || column == "parentId" || column == "referenceTo" || column == "rootBlockType";
}

OrderedJson textOrNull(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// The condition of one column that is no text search.
void columnCondition(std::string_view column, const std::vector<std::string>& values, McpSqlCondition& out) {
  bool notSet = false;
  std::vector<std::string> marks;
  for (const auto& v : values) {
    if (v.empty() && isNullableColumn(column)) {
      notSet = true;
      continue;
    }
    marks.emplace_back("?");
    out.values.emplace_back(v);
  }
  std::string in = fmt::format("`{}` IN ({})", column, fmt::join(marks, ","));
  if (marks.empty())
    out.text += fmt::format("(`{}` IS NULL OR `{}`='')", column, column);
  else if (notSet)
    out.text += fmt::format("(`{}` IS NULL OR `{}`='' OR {})", column, column, in);
  else
    out.text += in;
}

// The data holds &, <, >, " and \ JSON-escaped, so a fragment with them is also looked for in
// that form; it only widens the match. The data is stored as a blob, which LIKE does not look into
// in every SQLite build, so it is read as text.
void textCondition(const std::vector<std::string>& fragments, McpSqlCondition& out) {
  std::vector<std::string> likes;
  for (const auto& f : fragments) {
    likes.emplace_back("CAST(`data` AS TEXT) LIKE ? ESCAPE '\\'");
    out.values.emplace_back(mcpElementTextPattern(f));
    std::string quoted = writeJsonString(f);
    std::string escaped = quoted.substr(1, quoted.size() - 2);
    if (escaped != f) {
      likes.emplace_back("CAST(`data` AS TEXT) LIKE ? ESCAPE '\\'");
      out.values.emplace_back(mcpElementTextPattern(escaped));
    }
  }
  out.text += fmt::format("({})", fmt::join(likes, " OR "));
}

// Reads one row of the nine element columns; the first column that does not convert, in column
// order, fails the row.
Result<McpElement> readElementRow(const SqliteStmt& row) {
  auto id = sqlScanText(row, 0, "id");
  if (!id) return fail(wrapf(id.error(), "scan failed"));
  auto isBackground = sqlScanInt64(row, 4, "isBackground");
  if (!isBackground) return fail(wrapf(isBackground.error(), "scan failed"));
  auto className = sqlScanText(row, 5, "class");
  if (!className) return fail(wrapf(className.error(), "scan failed"));
  auto sortOrder = sqlScanInt64(row, 7, "sortOrder");
  if (!sortOrder) return fail(wrapf(sortOrder.error(), "scan failed"));
  McpElement e;
  e.id = std::move(*id);
  e.pageId = row.columnOptionalText(1);
  e.parentId = row.columnOptionalText(2);
  e.referenceTo = row.columnOptionalText(3);
  e.isBackground = *isBackground;
  e.className = std::move(*className);
  e.rootBlockType = row.columnOptionalText(6);
  e.sortOrder = *sortOrder;
  std::string bytes = row.columnText(8);
  auto data = parseMcpElementData(bytes);
  if (data) {
    e.data = std::move(*data);
  } else {
    mcpLog("Failed parsing data of element '{}': {}", e.id, data.error().text());
    e.data = Json(bytes);
  }
  e.properties = mcpElementProperties(e.data);
  return e;
}

}  // namespace

Json mcpElementProperties(const std::optional<Json>& data) {
  Json out = Json::object();
  if (!data || !data->is_object()) return out;
  for (auto it = data->begin(); it != data->end(); ++it)
    if (it.key() != "content") out[it.key()] = it.value();
  auto content = data->find("content");
  if (content != data->end() && content->is_object())
    for (auto it = content->begin(); it != content->end(); ++it)
      if (it.key() != "content" && !out.contains(it.key())) out[it.key()] = it.value();
  return out;
}

OrderedJson mcpElementJson(const McpElement& e) {
  OrderedJson o = OrderedJson::object();
  o["id"] = e.id;
  o["pageId"] = textOrNull(e.pageId);
  o["parentId"] = textOrNull(e.parentId);
  o["referenceTo"] = textOrNull(e.referenceTo);
  o["isBackground"] = e.isBackground;
  o["class"] = e.className;
  o["rootBlockType"] = textOrNull(e.rootBlockType);
  o["sortOrder"] = e.sortOrder;
  o["properties"] = OrderedJson(e.properties);
  return o;
}

Result<McpElementFilter> mcpElementFilterFrom(const Json& arguments) {
  McpElementFilter filter;
  std::vector<std::string_view> names;
  for (const auto& c : mcpElementFilterColumns) {
    names.push_back(c.argument);
    if (!arguments.is_object()) continue;
    auto it = arguments.find(std::string(c.argument));
    if (it == arguments.end()) continue;
    auto values = mcpArgumentValues(c.argument, *it);
    if (!values) return fail(values.error());
    // A value compared whole is bound with its NUL bytes and matches as stored; LIKE ends a
    // pattern at its first NUL, so a fragment holding one would match far more than it says.
    if (c.fragments)
      for (const auto& v : *values)
        if (auto refused = mcpArgumentNulRefusal(c.argument, v); !refused) return fail(refused.error());
    if (c.fragments) std::erase(*values, std::string());
    if (c.fragments && values->empty()) continue;
    filter[std::string(c.column)] = std::move(*values);
  }
  if (filter.empty())
    return failf("at least one of the arguments '{}' is required", fmt::join(names, "', '"));
  return filter;
}

std::string mcpElementTextPattern(std::string_view fragment) {
  std::string out = "%";
  for (char c : fragment) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

McpSqlCondition mcpElementWhere(const McpElementFilter& filter) {
  McpSqlCondition out;
  for (const auto& c : mcpElementFilterColumns) {
    auto it = filter.find(std::string(c.column));
    if (it == filter.end()) continue;
    if (!out.text.empty()) out.text += " AND ";
    if (c.fragments)
      textCondition(it->second, out);
    else
      columnCondition(c.column, it->second, out);
  }
  return out;
}

std::string mcpElementColumns(std::string_view alias) {
  static constexpr std::string_view columns[] = {"id",    "pageId",        "parentId",  "referenceTo", "isBackground",
                                                 "class", "rootBlockType", "sortOrder", "data"};
  std::string out;
  for (auto c : columns) {
    if (!out.empty()) out += ", ";
    if (!alias.empty()) out += fmt::format("`{}`.", alias);
    out += fmt::format("`{}`", c);
  }
  return out;
}

McpSqlCondition mcpElementsQuery(const McpElementFilter& filter, bool withDescendants, int64_t limit) {
  McpSqlCondition where = mcpElementWhere(filter);
  McpSqlCondition out;
  if (!withDescendants) {
    // Left to itself, SQLite walks the (`pageId`, `parentId`) index for the order's first key and
    // looks every row up from there, even when the filter names a column that index does not
    // hold: ten thousand lookups where one pass over the table and a sort of the matches do.
    // The unary plus keeps the order but takes that index out of it. A `parentId` filter is
    // tested on that index's own entries before any row is read, so that walk is kept for it.
    bool indexedFilter = filter.contains("parentId");
    out.text = fmt::format("SELECT {} FROM `elements` WHERE {} ORDER BY {}`pageId`, `sortOrder`, `id` LIMIT ?",
                           mcpElementColumns(""), where.text, indexedFilter ? "" : "+");
  } else {
    // UNION keeps each id once, so a parent loop ends the walk.
    out.text = fmt::format(
        "WITH RECURSIVE `elementTree`(`id`) AS (SELECT `id` FROM `elements` WHERE {} UNION "
        "SELECT `c`.`id` FROM `elements` `c` JOIN `elementTree` `t` ON `c`.`parentId`=`t`.`id`) "
        "SELECT {} FROM `elements` `e` JOIN `elementTree` ON `e`.`id`=`elementTree`.`id` "
        "ORDER BY `e`.`pageId`, `e`.`sortOrder`, `e`.`id` LIMIT ?",
        where.text, mcpElementColumns("e"));
  }
  out.values = std::move(where.values);
  out.values.emplace_back(limit);
  return out;
}

Result<std::optional<Json>> parseMcpElementData(std::string_view bytes) {
  if (bytes.empty()) return std::optional<Json>();
  auto v = parseJson(bytes);
  if (!v) return fail(wrapf(v.error(), "json decode element data failed"));
  return std::optional<Json>(std::move(*v));
}

Result<McpElementList> queryMcpElements(SqliteDb& db, const McpElementFilter& filter, bool withDescendants,
                                        int64_t n) {
  McpSqlCondition q = mcpElementsQuery(filter, withDescendants, n + 1);
  auto stmt = db.query(q.text, q.values);
  if (!stmt) return fail(wrapf(stmt.error(), "select failed"));
  McpElementList out;
  int64_t read = 0;
  while (true) {
    auto more = stmt->step();
    if (!more) return fail(wrapf(more.error(), "select failed"));
    if (!*more) break;
    // The one row past the limit only tells that the list was cut, but it is read like the
    // others: a broken row fails the query wherever it lies.
    auto e = readElementRow(*stmt);
    if (!e) return fail(e.error());
    if (++read <= n) out.elements.push_back(std::move(*e));
  }
  out.truncated = read > n;
  return out;
}

Result<McpElement> findMcpElement(SqliteDb& db, const std::string& id) {
  auto list = queryMcpElements(db, {{"id", {id}}}, false, 1);
  if (!list) return fail(list.error());
  if (list->elements.empty()) return failf("element '{}' not found", id);
  return std::move(list->elements.front());
}

Result<McpElementList> findMcpElements(State& state, std::string_view domain, const McpElementFilter& filter,
                                       bool withDescendants) {
  auto db = openMcpProjectDBToRead(state, domain);
  if (!db) return fail(db.error());
  return queryMcpElements(*db, filter, withDescendants, mcpElementsSearchLimit);
}

}  // namespace tandem
