/*
 * Assembles the fixed texts that tell agents how to compose a page. Two shared paragraphs are kept
 * once as constants and joined with text of their own into the tool descriptions, the "next" text
 * and the guide, so an edit to a paragraph reaches each text that includes it. Each accessor
 * builds its string on the first call and returns a reference to it from then on. Initialisation
 * of such function statics is thread-safe, so no lock is needed.
 */
#include "mcp/layouts/composition_guide.hpp"

#include <initializer_list>
#include <string_view>

#include "mcp_server/mcp_server.hpp"

namespace tandem {
namespace {

// Goes into both layouts.list texts, the layouts.apply description and the guide. Adjacent
// literals are merged with nothing between them, so each line needs its trailing space.
constexpr std::string_view elementParagraph =
    "Each piece of the page is its own element, of the class that edits that piece. A heading or a paragraph "
    "is a TextArea whose text is that one heading or paragraph, with the class wb-stl-heading2, "
    "wb-stl-heading3 or wb-stl-normal. One photo is a Picture whose properties.src is \"gallery/<file>\". "
    "Several photos are a Gallery whose properties.images is the list of files, not properties.src. A button "
    "is a Button, a form a Form, a menu a Menu, a map a GoogleMaps, a video a Youtube. Cards in a row are a "
    "LayoutElement whose layout is {\"type\":\"horizontal\",\"wrap\":\"wrap\",\"wrapRes\":\"phone\"}, each card "
    "its own Picture and TextArea inside that LayoutElement. Never put a gallery, several texts, pictures or a "
    "flex or grid of cards into one TextArea: the builder cannot edit that block. Set width to 100% and height "
    "to auto. The parent is the header, the body or the footer, which already stack their children "
    "vertically. Do not place elements with x and y: that makes a floating block.";

// Part of the layouts.list description and the guide, but not of the layouts.apply description,
// which has its own shorter sentence about screenshots. Keep the two in agreement when editing.
constexpr std::string_view screenshotParagraph =
    "After the sections exist and after each later change, open the same loginHashOrSharedLink in a browser "
    "and take a screenshot of the builder. Compare it with what the user asked for. The page is not done while "
    "it would look like every other site, the menu is one line of names, or the phone layout does not reflow. "
    "Do not open the website builder's own website, FAQ or API documentation. A photo you do not have yet is a "
    "public image address (such as one from Unsplash), fetched with media.download and used as "
    "\"gallery/<file>\" on a Picture or a Gallery. Do not invent a price, an address or a review that the user "
    "did not give.";

constexpr std::string_view compositionDescription =
    "How to compose a page with layouts, themes and slots. Read this instead of the website builder's own "
    "site, FAQ or API documentation.";

// Copies the parts into a new string, so the views need to be valid only during the call.
std::string joined(std::initializer_list<std::string_view> parts, std::string_view between) {
  std::string out;
  for (auto part : parts) {
    // The separator goes in front of a part once there is text, so "a" and "b" with a space give
    // "a b", with none at either end. An empty part after the first text would still add a
    // separator.
    if (!out.empty()) out += between;
    out += part;
  }
  return out;
}

}  // namespace

// The reference stays valid until static objects are destroyed at exit, so callers need not copy
// the text.
const std::string& mcpLayoutElementParagraph() {
  static const std::string text(elementParagraph);
  return text;
}

const std::string& mcpLayoutScreenshotParagraph() {
  static const std::string text(screenshotParagraph);
  return text;
}

const std::string& mcpLayoutsListDescription() {
  static const std::string text = joined(
      {"Do not use this to design a page. layouts.apply draws the same frame on every site.", elementParagraph,
       screenshotParagraph},
      " ");
  return text;
}

const std::string& mcpLayoutsListNext() {
  // Leaves out the screenshot paragraph, which the layouts.list description already carries.
  static const std::string text = joined({"Do not call layouts.apply.", elementParagraph}, " ");
  return text;
}

const std::string& mcpLayoutsApplyDescription() {
  // The last two literals have no comma between them and form one part; a comma there would make
  // them two parts, with joined() adding a second space.
  static const std::string text = joined(
      {"Do not use this to design a page: it writes the same frame on every site.", elementParagraph,
       "This tool only fills a fixed frame into an empty body. Then screenshot the builder and compare the "
       "picture with what the user asked for."},
      " ");
  return text;
}

const std::string& mcpCompositionGuide() {
  // Parts are separated by a blank line, which makes each its own Markdown paragraph and the first
  // a heading. A comma lost between two literals would silently merge their paragraphs. The text
  // names tools and the cases in which they refuse, so it has to change along with them.
  static const std::string text = joined(
      {
          "# How a page is built",
          "A new website is only the blank canvas: header, body and footer, and it is still empty. "
          "templates.apply replaces the whole website and is refused when the website already has anything "
          "else (a text, a picture, a menu, a button or a section). Then do not call it: edit what is there "
          "with elements.update and pages.update.",
          "On the blank canvas the first prompt calls templates.list, picks one template by its name, category "
          "and tags, then calls templates.apply. templates.apply does not show the template. Replace every "
          "default text that it returns, each page name included, and every picture that it returns (a Gallery "
          "picture is the file at that index of properties.images, not properties.src). templates.show is "
          "refused while a default sentence, a picture source or a Gallery file is still the template's own. "
          "Then call templates.show: that reload is the first thing the user sees. After that, a later prompt "
          "changes one thing with elements.update.",
          "Do not call layouts.apply. It draws the same frame on every site.",
          elementParagraph,
          screenshotParagraph,
          "This file and tandem://SKILL.md are the builder. Read them with the MCP request resources/read; "
          "SKILL.md is the element encyclopedia.",
          "Do not invent a price, an address, or a review.",
      },
      "\n\n");
  // joined() puts nothing after the last part, so the final newline is added here, once, in a
  // second static that is the one returned.
  static const std::string withEnd = text + "\n";
  return withEnd;
}

const std::string& mcpCompositionDescription() {
  // Kept apart from the guide, whose text does not include it.
  static const std::string text(compositionDescription);
  return text;
}

}  // namespace tandem
