/*
 * Describes and carries out the three element tools that change a project: create, delete and
 * update. Their handlers take the same path: resolve the project, decode the arguments, make one
 * call that performs the change, then log and answer. The first failing stage ends the call, so
 * arguments that cannot be decoded never reach the writing call, and success is logged and
 * reported only after that call succeeded. Replies prefer what the writing call returned over what
 * was asked for, because ids and pages may be settled there.
 */
#include <fmt/format.h>

#include "mcp/content/element_handlers.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/project/element_writes.hpp"
#include "mcp/projects.hpp"
#include "mcp/toolkit.hpp"

namespace tandem {

// Only `pageId` and `element` are marked required at the top level. What `element` must hold
// itself, such as `class` and `parentId`, is stated in the prose alone, so a change to those rules
// has to be made in the text here as well.
std::vector<McpToolOption> mcpElementsCreateOptions() {
  // The neighbouring string literals join into one before either `+` applies, and nothing is put
  // between them, so each piece has to end with its own space. No hint is set at the end of the
  // list: with `id` left out a new one is generated, so repeating a call can add a second element
  // and the tool must not be marked idempotent.
  return {
      mcpDescription(
          mcpBlankCanvasNote() +
          "Adds an element to the elements table of the project named by `loginHashOrSharedLink`, the same way the "
          "builder adds one: the row is inserted under the parent element the element names, and every WebSocket "
          "client of the project that is on `pageId` is told to add it. `element` is the element to add in the shape "
          "of the builder's `add` packet: `class` and `parentId` are required; `id` is 32 hexadecimal characters "
          "starting with a letter as the builder makes them (a browser cannot address a DOM id that starts with a "
          "digit) and is generated the same way when left out; `refId` with `after` places the element next to that "
          "sibling instead of appending it; every other field of the object becomes the serialized data of the row. "
          "The properties can also come as the flat map `properties` that an `elements.search` row reports; they are "
          "written where the builder keeps them (at the root of the serialized data, or in its `content`), as "
          "`elements.update` does with the same map, so an element a caller read can be written again as it is; a "
          "property that names a field of the element itself (`class`, `id`, `parentId`, `rootBlockType`, "
          "`referenceTo`, `refId`, `after`) is refused, because such a name is read as that field rather than written "
          "into the data, and a `sortOrder` does not place the element either: the insert adds it to the end of its "
          "parent, or where `refId` with `after` names. A `LayoutElement` may carry `content.children`, an array of "
          "elements that are inserted under it, because elements are added recursively like the builder adds them. "
          "The row the call inserted is returned as it now stands in the database, so a caller can see the page and "
          "the sort order it ended up with. A root element of a page cannot be created: the root elements of a page "
          "(its header, its body and its footer, or the body of a popup) are created with the page, and an element is "
          "always added into another one. " +
          mcpElementSkillNote()),
      mcpStringProperty("pageId",
                        "ID of the page the element is added to, or `!common` for the elements shared by all pages. The "
                        "parent element has to be on that page or shared, and the packet reaches the clients of that "
                        "page.",
                        true),
      mcpObjectProperty("element",
                        "The element to add, in the shape the builder sends in its `add` packet: `class`, `parentId`, "
                        "an optional `id`, `refId`, `after`, `rootBlockType` and the properties of the element itself - "
                        "named one by one, the way the builder keeps them, or as the flat map `properties` of an "
                        "`elements.search` row. A `LayoutElement` may carry `content.children`.",
                        true),
      mcpHints({}),
  };
}

// The returned handler captures `state` and `stores` by reference and everything else arrives with
// the call, so it keeps nothing between calls itself. Both objects have to outlive it.
McpToolHandler mcpElementsCreate(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, stores, ctx, request);
    // On failure the error holds the very result the handler returns, so it is moved out without
    // being wrapped again.
    if (!project) return std::move(project.error());
    // Decoding comes before the write, so a malformed element is refused with the decoder's own
    // text and the insert is never attempted.
    auto create = mcpElementCreateFrom(request.arguments);
    if (!create) return mcpErrorResult(create.error().text());
    // `create` is passed without being moved, because its page id is still needed for the log
    // line, the record and the summary.
    auto added = addMcpElement(state, project->domain, create->pageId, create->element);
    if (!added) return mcpErrorFromStep("failed adding element", &added.error());
    // The id is taken from the inserted row, not from the request, which may have left it out and
    // had one generated.
    mcpLog("MCP client added element: {} ({} in page {})", project->domain, added->id, create->pageId);
    OrderedJson record = OrderedJson::object();
    record["domain"] = project->domain;
    // This repeats the page the caller named. The inserted row is reported separately under
    // `element`, and its own page can differ, for instance when the parent is a shared element.
    record["pageId"] = create->pageId;
    record["element"] = mcpElementJson(*added);
    // The summary text reads nothing from `record`. That matters because the order in which the
    // two arguments are evaluated is not fixed, and the record is moved from in the same call.
    return mcpStructuredResult(
        fmt::format("Added element '{}' to page '{}' of project '{}'", added->id, create->pageId, project->domain),
        std::move(record));
  };
}

// Only `id` is required. The two optional arguments decide how far the removal reaches: `pageId`
// names the page it concerns, and `fromAllPages` extends it to the shared element and the elements
// that reference it. The destructive hint tells clients that a call deletes stored data.
std::vector<McpToolOption> mcpElementsDeleteOptions() {
  return {
      mcpDescription(
          "Removes an element from the elements table of the project named by `loginHashOrSharedLink`, the same way "
          "the builder removes one: the row is deleted from the project database, and every WebSocket client of the "
          "project that is on `pageId` is told to remove it. Without `pageId` the page of the element itself is used, "
          "and the removal covers that page - or `!common`, so a shared element can be removed from any page. With "
          "`fromAllPages` the shared element that the element references is removed as well, which is the builder's "
          "\"remove from all pages\" action: it deletes both the elements that reference the shared one and the "
          "shared element itself. The number of deleted rows is reported. A builder client applies the packet only "
          "when `pageId` is the page it shows - the interface shows one page at a time and reloads its data from the "
          "service whenever a collaborator switches to it - so a shared element is gone from the other pages as soon "
          "as they are opened. The root elements of a page cannot be removed, and an element of the elements shared "
          "by all pages (`!common`) is removed only while nothing references it: a call that would leave an element "
          "pointing at one that is gone is refused and deletes nothing, and a shared element that is in use is "
          "removed with the elements that reference it, which is what `fromAllPages` does. " +
          mcpElementSkillNote()),
      mcpStringProperty("id", "ID of the element to remove, for example \"a188dda85a1b02474c07e059e6905f94\".", true),
      mcpStringProperty("pageId",
                        "ID of the page the removal concerns, or `!common`. Defaults to the page the element is on."),
      mcpBooleanProperty("fromAllPages",
                         "Also remove the shared element this element references, which is what \"remove from all "
                         "pages\" does in the builder."),
      mcpHints({.destructive = true}),
  };
}

// Unlike create and update, this handler has no row to give back, so the reply consists of the id
// that was asked for, the page that was used and the number of deleted rows.
McpToolHandler mcpElementsDelete(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, stores, ctx, request);
    if (!project) return std::move(project.error());
    // `pageId` may be absent here. It is passed on as decoded, and the page that applies is
    // settled by the removal itself.
    auto del = mcpElementDeleteFrom(request.arguments);
    if (!del) return mcpErrorResult(del.error().text());
    auto removed = removeMcpElement(state, project->domain, del->id, del->pageId, del->fromAllPages);
    if (!removed) return mcpErrorFromStep("failed removing element", &removed.error());
    // The page comes from the result, not from `del`, whose page id can be missing. Using the
    // request here would log no page for a call that relied on the default.
    mcpLog("MCP client removed element: {} ({}, {} rows in page {})", project->domain, del->id, removed->deleted,
           removed->pageId);
    OrderedJson record = OrderedJson::object();
    record["domain"] = project->domain;
    record["pageId"] = removed->pageId;
    // The row is gone by now, so the id can only be repeated from the request.
    record["id"] = del->id;
    // Written only when the caller asked for it; a missing key means the ordinary removal.
    if (del->fromAllPages) record["fromAllPages"] = true;
    // A count of rows, which can be above one. With `fromAllPages`, a shared element without
    // children that two elements without children reference would give three.
    record["deleted"] = removed->deleted;
    return mcpStructuredResult(fmt::format("Removed element '{}' from page '{}' of project '{}' ({} rows)", del->id,
                                           removed->pageId, project->domain, removed->deleted),
                               std::move(record));
  };
}

// Apart from `id` nothing is required, and leaving an argument out differs from passing an empty
// value. Without `referenceTo` the element keeps its reference; with an empty `referenceTo` it
// loses it. `parentId` and `rootBlockType` follow the same pattern, within the refusals the
// description lists for root elements. The decoder therefore has to keep absent and empty apart.
std::vector<McpToolOption> mcpElementsUpdateOptions() {
  // The idempotent hint holds because the arguments name the state after the call, not a step
  // towards it: a `sortOrder` of 3 is a position, not a shift by three, so sending the same call
  // twice asks for the same row. An argument that works relative to the stored value would break
  // that.
  return {
      mcpDescription(
          "Changes an element of the elements table of the project named by `loginHashOrSharedLink`. `id` names the "
          "element and every other argument is a field of the row that the call writes, a field not named being left "
          "unchanged, except `data`: the whole serialized data of an element is never written at once, the "
          "properties to change are named one by one with `properties`, and each is written into the data the way "
          "the builder writes a changed property (a property kept at the root of the data stays there, every other "
          "one goes into `content`). The ID of an element cannot be changed. An element sits on the page of its "
          "parent, so changing the page of an element changes it for everything under it as well, and a `parentId` "
          "of another page takes the element to that page. The clients are told with the builder's packet for the "
          "same change: `remove` and `add` when the element moves to another page (its whole subtree is carried by "
          "the `add` packet), `move` when it stays on its page but changes parent, position or background, `update` "
          "when its class changes (a client rebuilds an element of another class) or it becomes another kind of root "
          "block, and `update-property` for the properties. The row is returned as it now stands in the database, "
          "together with the actions the clients were told about. A root element of a page is not moved: the call "
          "refuses to move one to another page, under another element or to another position among the elements of "
          "its page, to change the kind of root block it is, and to turn an element into a root element of a page; "
          "the columns of its row (`parentId`, `sortOrder`, `rootBlockType`) cannot be written as `properties` of its "
          "data either, because a client reads two of them out of the data as well; its class, the properties of its "
          "data and the element it references change as on any other element. A reference it sets has to point at a "
          "root element of the elements shared by all pages (an element of `!common` with no `parentId`), and an "
          "element of those is never a reference itself. " +
          mcpElementSkillNote()),
      mcpStringProperty("id",
                        "ID of the element to change, for example \"a188dda85a1b02474c07e059e6905f94\". It is the one "
                        "field that cannot be changed.",
                        true),
      mcpStringProperty("pageId",
                        "ID of the page the element is on after the call, or `!common` for the elements shared by all "
                        "pages, or `!composition`. It moves the element and everything under it to that page; left "
                        "out, the element stays on its page, unless `parentId` names an element of another page, "
                        "which takes it there."),
      mcpStringProperty("parentId",
                        "ID of the element the element sits in after the call, which has to be on the same page as the "
                        "element. An empty value makes it a root element of the elements shared by all pages; "
                        "emptying the parent of an element of a page is refused, because the root elements of a page "
                        "are created with the page."),
      mcpStringProperty("referenceTo",
                        "ID of the element this element is a reference to, which has to be an element of the elements "
                        "shared by all pages that hangs under nothing (an element of `!common` with no `parentId`). An "
                        "empty value makes it an element that is no reference; an element of the shared elements is "
                        "never a reference itself."),
      mcpStringProperty("class",
                        "Class of the element, for example `TextArea`, `Picture` or `LayoutElement`. The clients "
                        "rebuild the element, because an element of another class is another element."),
      mcpStringProperty("rootBlockType",
                        "Kind of the root block of a page the element is: `header`, `body` or `footer`. An empty value "
                        "makes it a plain element; a root element of a page keeps the kind it has."),
      mcpBooleanProperty("isBackground",
                         "Whether the element is the background element of the element it sits in, which the builder "
                         "keeps in the `isBackground` column of the row."),
      mcpNumberProperty("sortOrder",
                        "Position of the element among the elements of the same parent, a whole number that is not "
                        "negative."),
      mcpObjectProperty("properties",
                        "Properties of the serialized data of the element to change, by name: a property the builder "
                        "keeps at the root of the data (position, size, margin and the like) is written there, every "
                        "other one is written into `content` (the `text` of a text element, for example). Only the "
                        "properties named here change."),
      mcpHints({.idempotent = true}),
  };
}

// The reply tells two things: the row as it stands after the change, and the kinds of packets that
// announced it to the clients. Both come from the one result of updateMcpElement, so they describe
// the same change.
McpToolHandler mcpElementsUpdate(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, stores, ctx, request);
    if (!project) return std::move(project.error());
    auto update = mcpElementUpdateFrom(request.arguments);
    if (!update) return mcpErrorResult(update.error().text());
    // The decoded update is moved into the call and must not be read afterwards. Everything below
    // therefore works from `updated` alone.
    auto updated = updateMcpElement(state, project->domain, std::move(*update));
    if (!updated) return mcpErrorFromStep("failed updating element", &updated.error());
    // Read from the changed element because the request need not name a page, and a `parentId` on
    // another page moves the element without one.
    std::string page = mcpElementPageId(updated->element);
    // The same action names are collected twice, as strings to be joined for people and as a JSON
    // array for programs.
    std::vector<std::string> kinds;
    OrderedJson packets = OrderedJson::array();
    // The order of the packets is kept. A move to another page, announced as `remove` and then
    // `add`, gives "remove, add" in the text and ["remove","add"] in the record.
    for (const auto& p : updated->packets) {
      kinds.push_back(p.actionType);
      packets.push_back(p.actionType);
    }
    // fmt::join only refers to `kinds`, so it is formatted into a string at once, which the log
    // line and the summary then share. With no packets the string is empty, the summary ends in
    // "()" and the record holds an empty array.
    std::string told = fmt::format("{}", fmt::join(kinds, ", "));
    mcpLog("MCP client updated element: {} ({} in page {}, told the clients: {})", project->domain,
           updated->element.id, page, told);
    OrderedJson record = OrderedJson::object();
    record["domain"] = project->domain;
    record["pageId"] = page;
    record["element"] = mcpElementJson(updated->element);
    // The array can be given away here because the summary below uses `told` instead.
    record["packets"] = std::move(packets);
    return mcpStructuredResult(fmt::format("Updated element '{}' of page '{}' of project '{}' ({})", updated->element.id,
                                           page, project->domain, told),
                               std::move(record));
  };
}

}  // namespace tandem
