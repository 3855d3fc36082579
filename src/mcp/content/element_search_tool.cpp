/*
 * Answers an element search: the handler resolves the project, turns the arguments into a filter,
 * and has the matching rows written straight into JSON text, which it wraps in the reply record. A
 * search yields either the whole list or an error; rows already written are dropped when a later
 * row fails. The option builder quotes the same mcpElementsSearchLimit that the reading loop
 * enforces, so the promise made to the client and the behaviour change together.
 */
#include <fmt/format.h>

#include "base/json_canonical.hpp"

#include "mcp/content/element_handlers.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/project/arguments.hpp"
#include "mcp/project/element_model.hpp"
#include "mcp/project/page_model.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/projects.hpp"
#include "mcp/toolkit.hpp"

namespace tandem {
namespace {

// The elements of findMcpElements written as the list of their records: the same statement, rows,
// errors and log lines, with the usual stored data going from its text to the record's
// properties without becoming a value.
struct WrittenElements {
  // A complete JSON array once writtenElements returns. The handler inserts it unescaped, so it
  // has to be valid JSON by itself.
  std::string json;
  // Rows written to json, which leaves out the extra row read to detect truncation.
  size_t count = 0;
  bool truncated = false;
};

// The bytes of a text or blob column, valid until the statement steps again.
void appendTextOrNull(std::string& out, const SqliteStmt& row, int column) {
  // The null test comes first because a string_view has no null of its own: an unset column
  // becomes null, an empty text becomes "".
  if (row.columnIsNull(column))
    out += "null";
  else
    appendJsonString(out, mcpColumnBytes(row, column));
}

// Descendants count towards the same limit as the matches, because the loop counts rows without
// telling the two apart.
Result<WrittenElements> writtenElements(State& state, std::string_view domain, const McpElementFilter& filter,
                                        bool withDescendants) {
  auto db = openMcpProjectDBToRead(state, domain);
  if (!db) return fail(db.error());
  const int64_t n = mcpElementsSearchLimit;
  // One row more than the limit is asked for. If the limit were 100, a 101st row would prove that
  // more matched, while exactly 100 rows would count as complete.
  McpSqlCondition q = mcpElementsQuery(filter, withDescendants, n + 1);
  auto stmt = db->query(q.text, q.values);
  if (!stmt) return fail(wrapf(stmt.error(), "select failed"));
  WrittenElements out;
  out.json = "[";
  int64_t read = 0;
  for (;;) {
    // Two answers in one: an error of the step itself, or a bool that is false once the rows are
    // used up.
    auto more = stmt->step();
    if (!more) return fail(wrapf(more.error(), "select failed"));
    if (!*more) break;
    // The row past the limit is read like the others: a broken row fails wherever it lies.
    auto id = sqlScanText(*stmt, 0, "id");
    if (!id) return fail(wrapf(id.error(), "scan failed"));
    // Columns are read by position, so these numbers must follow the select list of
    // mcpElementsQuery. Columns 0, 4, 5 and 7 go through a scan that can fail the search; 1, 2, 3
    // and 6 may be null and are copied as they are further down.
    auto isBackground = sqlScanInt64(*stmt, 4, "isBackground");
    if (!isBackground) return fail(wrapf(isBackground.error(), "scan failed"));
    auto className = sqlScanText(*stmt, 5, "class");
    if (!className) return fail(wrapf(className.error(), "scan failed"));
    auto sortOrder = sqlScanInt64(*stmt, 7, "sortOrder");
    if (!sortOrder) return fail(wrapf(sortOrder.error(), "scan failed"));
    // This view ends with the next step, so everything taken from it is copied into `properties`
    // within this pass.
    std::string_view bytes = mcpColumnBytes(*stmt, 8);
    std::string properties;
    // Empty text is no JSON document and would only fail to parse, so such an element gets an
    // empty map.
    if (bytes.empty()) {
      properties = "{}";
    } else if (!appendCanonicalJsonFlattened(properties, bytes, "content")) {
      // Slow path for data the direct writer declines. Data that does not parse is logged and
      // passed on as one JSON string, so a damaged element does not fail the search. The result is
      // assigned rather than appended, which discards anything the direct writer left behind.
      auto data = parseMcpElementData(bytes);
      if (!data) mcpLog("Failed parsing data of element '{}': {}", *id, data.error().text());
      properties = writeJson(mcpElementProperties(data ? *data : std::optional<Json>(Json(std::string(bytes)))));
    }
    // Skips only the writing, after all scans of the row. With a limit of 100, row 100 is still
    // written and row 101 is only counted.
    if (++read > n) continue;
    // The old count is tested, so the first row gets no comma and each later one does.
    if (out.count++) out.json += ',';
    out.json += R"({"id":)";
    appendJsonString(out.json, *id);
    out.json += R"(,"pageId":)";
    appendTextOrNull(out.json, *stmt, 1);
    out.json += R"(,"parentId":)";
    appendTextOrNull(out.json, *stmt, 2);
    out.json += R"(,"referenceTo":)";
    appendTextOrNull(out.json, *stmt, 3);
    out.json += R"(,"isBackground":)";
    // The stored integer goes out as a number, not as true or false.
    out.json += std::to_string(*isBackground);
    out.json += R"(,"class":)";
    appendJsonString(out.json, *className);
    out.json += R"(,"rootBlockType":)";
    appendTextOrNull(out.json, *stmt, 6);
    out.json += R"(,"sortOrder":)";
    out.json += std::to_string(*sortOrder);
    out.json += R"(,"properties":)";
    out.json += properties;
    out.json += '}';
  }
  out.json += ']';
  out.truncated = read > n;
  return out;
}

}  // namespace

const std::string& mcpElementSkillNote() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. It starts without a space; the text placed before it has to end with one.
  static const std::string note =
      "The skill of this service documents the elements of a website, the classes they are of and the structures "
      "their properties take; it is served as MCP resources - `resources/list` names them, `tandem://SKILL.md` is "
      "its entry point - and a caller that does not know an element reads it before it writes one.";
  return note;
}

std::vector<McpToolOption> mcpElementsSearchOptions() {
  // The two placeholders take the limit and the skill note, in that order. A literal brace added
  // to this text has to be doubled, or fmt reads it as a placeholder.
  std::string description = fmt::format(
      "Searches the elements of the project named by `loginHashOrSharedLink` in its project database by `id`, "
      "`pageId`, `parentId`, `referenceTo`, `class`, `rootBlockType` and/or `text`, and reads the matching rows of "
      "its `elements` table: the columns of every row and the properties of the element as one flat map "
      "(`properties`). That map is what the element tools write back: every property of the serialized data, the "
      "ones kept at its root and the ones kept in `content`, in one map, so that what a search read can be written "
      "again with `elements.create` or `elements.update`. At least one of these arguments is required, and a row "
      "must match all of the ones that are given. Every argument takes one value or an array of values, and a row "
      "matches an argument when its column holds one of the values. An empty `parentId` selects the root elements "
      "of a project (the elements that have no parent), and an empty `pageId`, `referenceTo` or `rootBlockType` "
      "the rows where that column is not set. A `pageId` is the id of a page, `!common` for the elements shared by "
      "all pages or `!composition` for a composition; a `rootBlockType` is `header`, `body` or `footer` on the root "
      "block of a page. `text` searches the serialized data for a fragment of text and takes a fragment or an array "
      "of fragments (a row matches when its data holds any of them); an empty fragment asks for nothing. Rows are "
      "ordered the way the builder orders elements on a page, and at most {} of them are returned: a search that "
      "matched more is reported as truncated. With `fetchWithChildElements` the whole subtree of every matched "
      "element is returned as well, however deep the tree is. {}",
      mcpElementsSearchLimit, mcpElementSkillNote());
  return {
      mcpDescription(std::move(description)),
      mcpValuesArgument("id", "ID of an element, for example \"a188dda85a1b02474c07e059e6905f94\"."),
      mcpValuesArgument("pageId",
                        "ID of a page the elements belong to, or `!common` for the elements shared by all pages, or "
                        "`!composition` for a composition."),
      mcpValuesArgument("parentId",
                        "ID of the parent element a child element sits in. An empty value selects the root elements "
                        "of a project (the elements that have no parent)."),
      mcpValuesArgument("referenceTo",
                        "ID of the element these elements are a reference to. An empty value selects the elements "
                        "that are no reference."),
      mcpValuesArgument("class", "Class of the elements, for example `TextArea`, `Picture` or `LayoutElement`."),
      mcpValuesArgument("rootBlockType",
                        "Type of the root block of a page the elements belong to: `header`, `body` or `footer`."),
      mcpValuesArgument("text",
                        "Fragment of text the serialized data of the elements is searched for, for example a word a "
                        "text element holds."),
      mcpBooleanProperty("fetchWithChildElements",
                         "Also return the whole subtree of every element the search matched: its children, "
                         "grandchildren and so on, down to the leaves."),
      mcpHints({.readOnly = true, .idempotent = true}),
  };
}

// The handler keeps references, so `state` and `stores` must outlive it.
McpToolHandler mcpElementsSearch(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, stores, ctx, request);
    // This error is already a finished tool result, unlike the ones below, which are still turned
    // into one.
    if (!project) return std::move(project.error());
    auto filter = mcpElementFilterFrom(request.arguments);
    if (!filter) return mcpErrorResult(filter.error().text());
    bool withChildren = mcpBoolArgument(request.arguments, "fetchWithChildElements", false);
    auto found = writtenElements(state, project->domain, *filter, withChildren);
    if (!found) return mcpErrorFromStep("failed searching elements", &found.error());

    mcpLog("MCP client searched elements: {} ({} elements{})", project->domain, found->count,
           mcpTruncatedNote(found->truncated, mcpElementsSearchLimit));
    // The record is written once.
    std::string text = R"({"domain":)";
    // The fixed pieces, with the quotes of the domain, take at most 51 characters, so 64 leaves 13
    // for the digits of the count. Escapes in the domain may exceed this; the string then simply
    // grows.
    text.reserve(found->json.size() + project->domain.size() + 64);
    appendJsonString(text, project->domain);
    text += R"(,"count":)";
    text += std::to_string(found->count);
    // Present only when rows were left out, so a missing key means the list is complete.
    if (found->truncated) text += R"(,"truncated":true)";
    text += R"(,"elements":)";
    text += found->json;
    text += '}';
    return mcpStructuredOnlyResultOfText(std::move(text));
  };
}

}  // namespace tandem
