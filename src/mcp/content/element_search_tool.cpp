#include <fmt/format.h>

#include "mcp/content/element_handlers.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/project/arguments.hpp"
#include "mcp/project/element_model.hpp"
#include "mcp/projects.hpp"
#include "mcp/toolkit.hpp"

namespace tandem {

const std::string& mcpElementSkillNote() {
  static const std::string note =
      "The skill of this service documents the elements of a website, the classes they are of and the structures "
      "their properties take; it is served as MCP resources - `resources/list` names them, `tandem://SKILL.md` is "
      "its entry point - and a caller that does not know an element reads it before it writes one.";
  return note;
}

std::vector<McpToolOption> mcpElementsSearchOptions() {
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

McpToolHandler mcpElementsSearch(State& state) {
  return [&state](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, ctx, request);
    if (!project) return std::move(project.error());
    auto filter = mcpElementFilterFrom(request.arguments);
    if (!filter) return mcpErrorResult(filter.error().text());
    bool withChildren = mcpBoolArgument(request.arguments, "fetchWithChildElements", false);
    auto found = findMcpElements(state, project->domain, *filter, withChildren);
    if (!found) return mcpErrorFromStep("failed searching elements", &found.error());

    mcpLog("MCP client searched elements: {} ({} elements{})", project->domain, found->elements.size(),
           mcpTruncatedNote(found->truncated, mcpElementsSearchLimit));
    OrderedJson record = OrderedJson::object();
    record["domain"] = project->domain;
    record["count"] = found->elements.size();
    if (found->truncated) record["truncated"] = true;
    OrderedJson elements = OrderedJson::array();
    for (const auto& e : found->elements) elements.push_back(mcpElementJson(e));
    record["elements"] = std::move(elements);
    return mcpStructuredOnlyResult(std::move(record));
  };
}

}  // namespace tandem
