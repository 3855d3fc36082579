/*
 * Checks how a theme is painted onto sections that already exist and how a single slot is filled.
 * The walk below a section reads children through a function, so a map can take the place of the
 * database here. The slots it lists carry what the repaint of a slot needs: class and current
 * text. The section's own background is worked out separately, and filling is tested as a table of
 * refusals and property changes.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/layouts/layout_tables.hpp"
#include "mcp/layouts/theme_paint.hpp"

using namespace tandem;

namespace {

// Children by parent id, as the walk reads them.
McpLayoutChildReader readerOf(std::map<std::string, std::vector<McpLayoutChild>> tree, int* reads = nullptr) {
  // The closure owns the tree, but reads is a plain pointer, so the counter must outlive the
  // reader. It goes up before the outcome is known, so a failed read counts too.
  return [tree = std::move(tree), reads](const std::string& parent) -> Result<std::vector<McpLayoutChild>> {
    if (reads) ++*reads;
    // The parent id broken plays a failing query. A parent missing from the map is no error; it
    // just has no children.
    if (parent == "broken") return failf("no such table: elements");
    auto it = tree.find(parent);
    return it == tree.end() ? std::vector<McpLayoutChild>{} : it->second;
  };
}

// Joins the slots as id:class:text with a blank between them, so one comparison covers order,
// class and text.
std::string listed(const std::vector<McpLayoutSlotPaint>& slots) {
  std::string out;
  for (const auto& s : slots) out += (out.empty() ? "" : " ") + s.id + ":" + s.className + ":" + s.text;
  return out;
}

}  // namespace

TEST(McpLayoutPaint, WalkListsSlotsUnderContainers) {
  auto reader = readerOf({
      {"section", {{"copy", "LayoutElement", Json::object()}, {"pic", "LayoutElement", Json::object()},
                   {"b", "Button", Json{{"text", "Go"}}}}},
      {"copy", {{"h", "TextArea", Json{{"text", "<p>H</p>"}}}, {"t", "TextArea", Json{{"text", 5}}}}},
  });
  // The walk goes depth first in child order, so h and t below copy come before b. A LayoutElement
  // is entered but not listed, and pic, which has no children, leaves no trace. The text 5 is no
  // string and reads as empty.
  auto slots = mcpLayoutPaintSlotsWith(reader, "section");
  ASSERT_TRUE(slots) << slots.error().text();
  EXPECT_EQ(listed(*slots), "h:TextArea:<p>H</p> t:TextArea: b:Button:Go");
}

TEST(McpLayoutPaint, WalkEndsOnCyclesDepthAndErrors) {
  int reads = 0;
  auto cycle = readerOf({{"a", {{"b", "LayoutElement", {}}}}, {"b", {{"a", "LayoutElement", {}}}}}, &reads);
  auto r = mcpLayoutPaintSlotsWith(cycle, "a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "element 'a' is its own ancestor");
  // Two reads, one for a and one for b: the second a is recognised as an ancestor before its
  // children are read again.
  EXPECT_EQ(reads, 2);

  // c0 is the start at level 0, so c32 at level 32 still passes and c33 is the first to be
  // refused. The chain runs on to c100, so the walk cannot end earlier for want of children.
  std::map<std::string, std::vector<McpLayoutChild>> deep;
  for (int i = 0; i < 100; ++i)
    deep["c" + std::to_string(i)] = {{"c" + std::to_string(i + 1), "LayoutElement", {}}};
  auto tooDeep = mcpLayoutPaintSlotsWith(readerOf(deep), "c0");
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().text(), "element 'c33' lies more than 32 levels deep");

  auto failed = mcpLayoutPaintSlotsWith(readerOf({{"s", {{"broken", "LayoutElement", {}}}}}), "s");
  ASSERT_FALSE(failed);
  // The reader's error comes through unchanged, with no prefix.
  EXPECT_EQ(failed.error().text(), "no such table: elements");
}

TEST(McpLayoutPaint, SectionBackgroundAndSlots) {
  // The new colour replaces the old one, and of the old background only the image is carried over
  // while css is dropped. A background that is no object counts as none.
  EXPECT_EQ(mcpLayoutSectionBackground(Json::object(), "#141210"), Json({{"color", "#141210"}}));
  EXPECT_EQ(mcpLayoutSectionBackground(Json{{"background", "x"}}, "#141210"), Json({{"color", "#141210"}}));
  EXPECT_EQ(mcpLayoutSectionBackground(
                Json{{"background", Json{{"color", "#ffffff"}, {"css", Json{{"a", 1}}}, {"image", "gallery/a.jpg"}}}},
                "#141210"),
            Json({{"color", "#141210"}, {"image", "gallery/a.jpg"}}));

  auto dark = *mcpThemeByID("dark");
  // A button gets both its colours from the theme, even when its text is empty. In a text only the
  // colour inside the HTML changes, so 18px stays.
  EXPECT_EQ(mcpLayoutSlotRepaint({"b", "Button", ""}, dark),
            std::make_optional(Json{{"bgNormal", Json{{"color", "#f5f5f5"}}},
                                    {"txtNormal", Json{{"color", "#141210"}, {"size", 16}}}}));
  EXPECT_EQ(mcpLayoutSlotRepaint({"t", "TextArea", "<p><span style=\"color:#141210;font-size:18px\">Hi</span></p>"}, dark),
            std::make_optional(Json{{"text", "<p><span style=\"color:#f5f5f5;font-size:18px\">Hi</span></p>"}}));
  // An empty text has no colour to replace and a Gallery is not painted, so neither gives any
  // change.
  EXPECT_FALSE(mcpLayoutSlotRepaint({"t", "TextArea", ""}, dark));
  EXPECT_FALSE(mcpLayoutSlotRepaint({"g", "Gallery", "x"}, dark));
}

TEST(McpLayoutPaint, FillRefusalsAndChanges) {
  // Refilling keeps the colour found in the old text, #1a1a1a, but sets the size anew: 32px for
  // hero.heading.
  const Json textArea = {{"name", "hero.heading"}, {"text", "<p><span style=\"color:#1a1a1a\">Old</span></p>"}};
  const Json button = {{"name", "hero.button"}, {"text", "Go"}};
  // Without an old text the colour falls back to #141210. The limit is inclusive: 400 characters
  // pass and 401 are refused.
  const Json card = {{"name", "items.1.text"}};
  // Of this background the colour stays, css goes and the image is replaced; position, repeat and
  // size are written along with the image.
  const Json column = {{"name", "hero.picture"},
                       {"background", Json{{"color", "#ffffff"}, {"css", "x"}, {"image", "gallery/old.jpg"}}}};
  const std::string url = " is a URL: a picture is media.download first; the slot takes gallery/<name>, not a URL";
  const struct {
    std::string className;
    Json properties;
    std::string text;
    std::string file;
    // writeJson writes angle brackets and ampersands as Unicode escapes, so the HTML looks longer
    // here than it is. An ampersand in the text is escaped twice, first for HTML and then for
    // JSON.
    std::string want;  // the refusal, or the changes as JSON
  } cases[] = {
      {"TextArea", textArea, "", "gallery/a.jpg", "file is a gallery/<name> picture of a picture slot"},
      {"Button", button, "", "gallery/a.jpg", "file is a gallery/<name> picture of a picture slot"},
      {"Gallery", Json{{"name", "items.1.picture"}}, "Hi", "", "a Gallery slot takes file, not text"},
      {"Gallery", Json{{"name", "items.1.picture"}}, "", "https://x.test/a.jpg", "items.1.picture" + url},
      {"Gallery", Json{{"name", "items.1.picture"}}, "", "a.jpg",
       "items.1.picture must be gallery/<name>, the file media.download stored"},
      {"LayoutElement", Json::object(), "", "gallery/../a.jpg", " must be gallery/<name>, the file media.download stored"},
      {"Button", button, std::string(41, 'x'), "", "the text is longer than 40 characters"},
      {"TextArea", card, std::string(401, 'x'), "", "the text is longer than 400 characters"},
      {"TextArea", card, std::string(400, 'x'), "", R"({"text":"\u003cp\u003e\u003cspan style=\"color:#141210;font-size:16px\"\u003e)" + std::string(400, 'x') + R"(\u003c/span\u003e\u003c/p\u003e"})"},
      {"TextArea", textArea, "New & better", "",
       R"({"text":"\u003cp\u003e\u003cspan style=\"color:#1a1a1a;font-size:32px\"\u003eNew \u0026amp; better\u003c/span\u003e\u003c/p\u003e"})"},
      {"Button", button, "Book now", "", R"({"text":"Book now"})"},
      {"TextArea", Json::object(), std::string(400, 'y'), "", R"({"text":"\u003cp\u003e\u003cspan style=\"color:#141210;font-size:16px\"\u003e)" + std::string(400, 'y') + R"(\u003c/span\u003e\u003c/p\u003e"})"},
      {"Gallery", Json{{"name", "items.1.picture"}}, "", "gallery/b.jpg", R"({"images":[{"file":"gallery/b.jpg"}]})"},
      {"LayoutElement", column, "", "gallery/new.jpg",
       R"({"background":{"color":"#ffffff","image":"gallery/new.jpg","position":"center center","repeat":"no-repeat","size":"cover"}})"},
      {"LayoutElement", Json{{"name", "items.2.picture"}}, "Caption", "gallery/new.jpg",
       R"({"background":{"color":"#141210","image":"gallery/new.jpg","position":"center center","repeat":"no-repeat","size":"cover"},)"
       R"("text":"\u003cp\u003e\u003cspan style=\"color:#141210;font-size:16px\"\u003eCaption\u003c/span\u003e\u003c/p\u003e"})"},
  };
  for (const auto& c : cases) {
    auto r = mcpLayoutFillChanges(c.className, c.properties, c.text, c.file);
    // An accepted fill is compared by its changes and a refused one by its error text. For an
    // element without a name the message starts with a blank, since the name in front of it is
    // empty.
    EXPECT_EQ(r ? writeJson(*r) : r.error().text(), c.want) << c.className << " " << c.text << " " << c.file;
  }
}
