/*
 * Gives tool folders one way to build and register MCP tools, and holds the wording that agents
 * read about them. A name, options and a handler go into mcpAddTool, which has mcpNewTool add the
 * shared arguments and preamble and then registers the tool on the McpServer. The long texts are
 * assembled once, on first use, from sentence constants, so the instructions and the blank-canvas
 * note cannot drift apart where they overlap. Packets to builder clients take a separate path:
 * mcpSendPacket fills a Req through mcpPacket and hands it to State.
 */
#include "mcp/toolkit.hpp"

#include <initializer_list>
#include <string_view>

#include "mcp_server/mcp_server.hpp"
#include "server/state.hpp"

namespace tandem {
namespace {

// Sentences that the instructions and the blank-canvas note share word for word.
constexpr std::string_view blankCanvas = "A new website is only the blank canvas: header, body and footer.";
constexpr std::string_view galleryPicture =
    "A picture of a Gallery is the file at that index of properties.images, not properties.src.";
constexpr std::string_view noLayouts = "Do not call layouts.apply: it draws the same frame on every site.";
constexpr std::string_view onePiecePerElement =
    "Each piece of the page is its own element, the class that edits that piece. A heading or a paragraph is "
    "one TextArea that holds that one heading or paragraph, with the class wb-stl-heading2, wb-stl-heading3 or "
    "wb-stl-normal; one photo is a Picture whose properties.src is gallery/<file>; several photos are a Gallery "
    "whose properties.images is the list of files; a button is a Button, a form a Form, a menu a Menu, a map a "
    "GoogleMaps, a video a Youtube.";
// The layout is JSON inside a literal that is split over source lines. The agent reads it joined,
// as {"type":"horizontal","wrap":"wrap","wrapRes":"phone"}, so an edit has to keep the escapes and
// the pieces in step.
constexpr std::string_view cardsInARow =
    "Cards in a row are a LayoutElement whose layout is {\"type\":\"horizontal\",\"wrap\":\"wrap\",\"wrapRes\":"
    "\"phone\"}, each card its own Picture and TextArea inside it. A gallery, several texts or pictures, or a "
    "flex or grid of cards never go into one TextArea, because the builder cannot edit that block.";
constexpr std::string_view sizing =
    "Set width to 100% and height to auto. The parent is the header, the body or the footer, which already "
    "stack their children vertically. Do not place elements with x and y: that is a floating block.";

// Puts one blank between parts and none at either end: "A." and "B." give "A. B.". A text that is
// to stand in front of another one therefore has to add its own closing blank, as
// mcpBlankCanvasNote does.
std::string joinSentences(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// mcpNewTool puts this text and the next one into the input schema of the tools it extends, so
// each added word is repeated once per tool in the answer to tools/list.
constexpr std::string_view loginArgumentText =
    "Shared link or login hash of the website, the same value every call. If this session already has the "
    "project open, omit it. If no project is open, ask for the link before the call. Omit `collaboratorName`.";
constexpr std::string_view collaboratorArgumentText =
    "Omit this. A session that already opened the project keeps its collaborator, and a call that omits this "
    "on a new session is the one row named (AI). A different name is a second collaborator.";

}  // namespace

// The order of the sentences is the order of work: list, apply, replace the defaults, show, then
// single edits. A new sentence belongs at the step it speaks of, because "That reload" and similar
// words refer to the sentence before them.
const std::string& mcpServerInstructions() {
  // A function-local static is built on the first call, once even when threads race for it, and
  // the returned reference stays valid afterwards.
  static const std::string text = joinSentences({
      blankCanvas,
      "That canvas is still empty.",
      "templates.apply replaces the whole website and is refused when the website already has anything else "
      "(text, a picture, a menu, a button or a section); then do not call it, and edit what is there with "
      "elements.update and pages.update.",
      "On the blank canvas the first prompt calls templates.list, picks one template by its name, category and "
      "tags, then calls templates.apply.",
      "templates.apply does not show the template.",
      "Replace every default text that templates.apply returns with elements.update, each page name with "
      "pages.update, and every picture it returns with media.download and elements.update.",
      galleryPicture,
      "templates.show is refused while a default sentence or a picture source is still the template's; once "
      "none is left, call templates.show.",
      "That reload is the first thing the user sees.",
      noLayouts,
      "After templates.show, or on a website that already had a structure, a later prompt changes one thing "
      "with elements.update.",
      onePiecePerElement,
      cardsInARow,
      sizing,
      "After the sections exist and after each later change, open the same login hash or shared link in your "
      "browser, take a screenshot of the builder and compare it with what the user asked for.",
      "The page is not done while it would look like every other site, the menu is one line of names, or the "
      "phone does not reflow.",
      "Do not consult the builder's outside documentation (its website, FAQ or API documentation).",
      "A photo you do not have yet is a public image address (for example from Unsplash), stored with "
      "media.download and placed as gallery/<file> on a Picture or a Gallery.",
      "Do not invent a price, an address, or a review the user did not give you.",
      "The builder is described only by the MCP resources tandem://composition.md and tandem://SKILL.md "
      "(resources/read).",
  });
  return text;
}

// mcpNewTool joins this note to a description with a plain +, so without the blank at its end the
// last sentence would run into the first word of the description.
const std::string& mcpCommonArgumentsNote() {
  static const std::string text =
      "Pass `loginHashOrSharedLink` when you have the shared link. If this session already has the project "
      "open, omit it. If no project is open, ask for the link before the call. Omit `collaboratorName`. ";
  return text;
}

// Repeats the shared sentences of the instructions, so that an agent reading only the tool's
// description still meets the rules. The blank is added after the join because joinSentences
// leaves none at the end.
const std::string& mcpBlankCanvasNote() {
  static const std::string text =
      joinSentences({
          blankCanvas,
          "templates.apply is refused when the website already has text, a picture, a menu, a button or a "
          "section; such a website is edited with elements.update and pages.update.",
          "On the blank canvas the first prompt uses templates.list, templates.apply and templates.show, and "
          "the untouched template is never shown: every default text and every picture is replaced before "
          "templates.show.",
          galleryPicture,
          noLayouts,
          onePiecePerElement,
          cardsInARow,
          sizing,
      }) +
      " ";
  return text;
}

const std::string& mcpMediaFileNote() {
  static const std::string text =
      "A picture that is an HTTP or HTTPS address is stored with `media.download`: `downloadFromUrl` is the "
      "address and `saveAsFileName` is the file name only, with no directory, such as margherita.jpg. "
      "`media.put` stores bytes that are already in the call: `fileName` is the same kind of name and "
      "`fileContent` is the file in base64. `media.put` has no `url` argument and no `path` argument. A "
      "gallery names the stored file gallery/<name> in `images[].file`. ";
  return text;
}

// Takes the options by value because it appends to them. Options are applied in order, so the two
// common arguments land behind the tool's own in the schema. Neither is marked required here.
McpTool mcpNewTool(std::string name, std::vector<McpToolOption> options) {
  // Decided before the name is moved into mcpProtocolTool below; after that move its content could
  // no longer be relied on.
  bool common = name != "project.open";
  if (common) {
    options.push_back(mcpStringProperty("loginHashOrSharedLink", std::string(loginArgumentText)));
    options.push_back(mcpStringProperty("collaboratorName", std::string(collaboratorArgumentText)));
  }
  McpTool tool = mcpProtocolTool(std::move(name), options);
  // Has to follow mcpProtocolTool: the description option assigns the whole text and would wipe
  // out a preamble set earlier.
  if (common) tool.description = mcpCommonArgumentsNote() + tool.description;
  return tool;
}

// The test looks only at whether a link is given. Arguments that are no object, {} and
// {"loginHashOrSharedLink":null} all count as no link and give true, while a string there gives
// false and sends the call to the blocking pool.
McpToolOption mcpRunsInlineWithoutLink() {
  return mcpRunsInline([](const OrderedJson& arguments) {
    if (!arguments.is_object()) return true;
    auto link = arguments.find("loginHashOrSharedLink");
    return link == arguments.end() || link->is_null();
  });
}

// In JSON Schema "items" constrains arrays only, so one schema covers both "a" and ["a","b"]
// without a oneOf.
McpToolOption mcpValuesArgument(std::string name, std::string description) {
  OrderedJson schema = OrderedJson::object();
  schema["type"] = OrderedJson::array({"string", "array"});
  schema["items"] = OrderedJson::object({{"type", "string"}});
  return mcpSchemaProperty(std::move(name), std::move(description), std::move(schema), false);
}

// "additionalProperties" applies to objects only and lets the language codes be free keys as long
// as each value is a string, such as {"en":"Home","de":"Start"}; a plain string passes by the
// other type.
McpToolOption mcpPageTextArgument(std::string name, std::string description, bool required) {
  OrderedJson schema = OrderedJson::object();
  schema["type"] = OrderedJson::array({"string", "object"});
  schema["additionalProperties"] = OrderedJson::object({{"type", "string"}});
  return mcpSchemaProperty(std::move(name), std::move(description), std::move(schema), required);
}

void mcpAddTool(McpServer& server, std::string name, std::vector<McpToolOption> options, McpToolHandler handler) {
  mcpAddTool(server, mcpNewTool(std::move(name), std::move(options)), std::move(handler));
}

// Registering a name a second time replaces the earlier tool in its place, as McpServer::addTool
// does it.
void mcpAddTool(McpServer& server, McpTool tool, McpToolHandler handler) {
  server.addTool(std::move(tool), std::move(handler));
}

// Sets just these four fields; everything else, "lh" and "relay" included, keeps the default that
// Req gives it.
Req mcpPacket(const std::string& domain, std::string pageId, std::string actionType, std::string data) {
  Req req;
  req.domain = domain;
  req.pageId = std::move(pageId);
  req.actionType = std::move(actionType);
  req.data = std::move(data);
  return req;
}

// The domain serves twice: it picks the website whose clients are addressed and is written into
// the packet itself.
void mcpSendPacket(State& state, const std::string& domain, std::string pageId, std::string actionType,
                   std::string data) {
  state.sendToWebsite(domain, mcpPacket(domain, std::move(pageId), std::move(actionType), std::move(data)));
}

}  // namespace tandem
