/*
 * Checks how tool arguments become sections ready to be inserted, without a database. The
 * arguments are first read and trimmed into a map or a list. The plan then checks the texts
 * against the layout, drops sections that have no text, and places the rest one below the other.
 * The helpers for a single slot, from length limits to HTML and colours, are tested alone first.
 * Tables give the error text as the want, and an empty want means the input is accepted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "mcp/layouts/layout_tables.hpp"
#include "mcp/layouts/section_compose.hpp"

using namespace tandem;

namespace {

// Flattens an outcome to a string: empty for success, the error text for a refusal. The template
// below does the same for results that carry a value.
std::string refusal(const Status& s) { return s ? std::string() : s.error().text(); }
template <typename T>
std::string refusal(const Result<T>& r) {
  return r ? std::string() : r.error().text();
}

// The count is of repeats, not of bytes, since the part may be longer than one byte.
std::string repeat(std::string_view part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += part;
  return out;
}

// Holds exactly the three required hero slots, so a test that adds or blanks one entry reaches a
// single refusal.
McpLayoutTexts heroTexts() {
  return {{"hero.heading", "Fresh bread"}, {"hero.text", "Baked every morning."}, {"hero.button", "Visit"}};
}

}  // namespace

TEST(McpLayoutPlan, StringMap) {
  const struct {
    Json arguments;
    std::string want;
  } cases[] = {
      {Json::object(), "argument 'slots' is required"},
      {Json{{"slots", nullptr}}, "argument 'slots' is required"},
      {Json{{"slots", Json::array()}}, "argument 'slots' must be an object"},
      {Json{{"slots", "hero"}}, "argument 'slots' must be an object"},
      {Json{{"slots", 3}}, "argument 'slots' must be an object"},
      {Json{{"slots", Json{{"hero.heading", 5}}}}, "slot \"hero.heading\" must be a string"},
      {Json{{"slots", Json{{"a\tb", nullptr}}}}, "slot \"a\\tb\" must be a string"},
  };
  // An absent argument and a null one get the same message, while a wrong type has its own. A slot
  // name is quoted with escapes, so a tab inside it stays visible.
  for (const auto& c : cases) EXPECT_EQ(refusal(mcpLayoutStringMap(c.arguments, "slots")), c.want) << c.arguments;

  // Only the values are trimmed. A key keeps its blanks, which makes mcpLayoutPlan refuse it later
  // as an unknown slot, and an empty value is kept for the plan to judge.
  auto read = mcpLayoutStringMap(Json{{"slots", Json{{" hero.text ", "  words\n"}, {"x", ""}}}}, "slots");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (McpLayoutTexts{{" hero.text ", "words"}, {"x", ""}}));
}

TEST(McpLayoutPlan, StringList) {
  const struct {
    Json arguments;
    std::string want;
  } cases[] = {
      {Json::object(), "argument 'sectionIds' is required"},
      {Json{{"sectionIds", nullptr}}, "argument 'sectionIds' is required"},
      {Json{{"sectionIds", Json::array()}}, "argument 'sectionIds' is empty"},
      {Json{{"sectionIds", "a"}}, "argument 'sectionIds' must be an array of strings"},
      {Json{{"sectionIds", Json::object()}}, "argument 'sectionIds' must be an array of strings"},
      {Json{{"sectionIds", Json::array({"a", 1})}}, "argument 'sectionIds' must be an array of strings"},
      {Json{{"sectionIds", Json::array({"a", " \u3000"})}}, "argument 'sectionIds' must be an array of strings"},
  };
  // One bad entry refuses the whole list. An entry that is blank after trimming counts as bad, and
  // the ideographic space U+3000 is trimmed like any blank.
  for (const auto& c : cases)
    EXPECT_EQ(refusal(mcpLayoutStringList(c.arguments, "sectionIds")), c.want) << c.arguments;
  auto read = mcpLayoutStringList(Json{{"sectionIds", Json::array({" b ", "a"})}}, "sectionIds");
  ASSERT_TRUE(read);
  // The entries are trimmed but stay in the order they were sent.
  EXPECT_EQ(*read, (std::vector<std::string>{"b", "a"}));
}

TEST(McpLayoutPlan, SlotText) {
  // The definition brings the limit and tells a picture from a text; the id passed beside it names
  // the slot in the message.
  const McpLayoutSlotDef heading = mcpLayoutHero().slots[0];
  const McpLayoutSlotDef picture = mcpLayoutHero().slots[2];
  const McpLayoutSlotDef cardPicture = mcpLayoutItems()[2];
  const std::string notGallery = " must be gallery/<name>, the file media.download stored";
  // A path that starts with gallery/ but holds a scheme separator further on gets this message
  // too, so the prefix alone does not make it acceptable.
  const std::string url = " is a URL: a picture is media.download first; the slot takes gallery/<name>, not a URL";
  // Strings with a NUL are built with an explicit length, 9, 14 or 3 bytes, because a plain
  // literal would end at the NUL. The overlong path is the 8 bytes of gallery/ plus 193 letters,
  // 201 in all and one over the limit.
  const struct {
    std::string slotId;
    // Length is counted in characters: 79 letters and one accented letter make 80, though they
    // take 81 bytes. A byte that is not valid UTF-8 counts as one character, so 79 letters and two
    // such bytes make 81 and are refused.
    std::string text;
    McpLayoutSlotDef def;
    std::string want;
  } cases[] = {
      {"hero.heading", repeat("a", 80), heading, ""},
      {"hero.heading", repeat("a", 79) + "\u00e9", heading, ""},  // a two-byte letter counts once
      {"hero.heading", repeat("a", 80) + "\u00e9", heading, "hero.heading is longer than 80 characters"},
      {"hero.heading", repeat("a", 79) + "\xff\xfe", heading, "hero.heading is longer than 80 characters"},
      {"hero.heading", "gallery/../x://", heading, ""},  // only pictures are paths
      {"hero.picture", "gallery/a.jpg", picture, ""},
      {"hero.picture", "gallery/sub/a.jpg", picture, ""},
      {"hero.picture", "https://example.com/a.jpg", picture, "hero.picture" + url},
      {"hero.picture", "gallery/http://x", picture, "hero.picture" + url},
      {"hero.picture", "a.jpg", picture, "hero.picture" + notGallery},
      {"hero.picture", "/gallery/a.jpg", picture, "hero.picture" + notGallery},
      {"hero.picture", "gallery/../a.jpg", picture, "hero.picture" + notGallery},
      {"hero.picture", "gallery\\a.jpg", picture, "hero.picture" + notGallery},
      {"hero.picture", "gallery/a\\b.jpg", picture, "hero.picture" + notGallery},
      {"hero.picture", std::string("gallery/\0", 9), picture, "hero.picture" + notGallery},
      {"hero.picture", std::string("gallery/a\0.jpg", 14), picture, "hero.picture" + notGallery},
      {"hero.heading", std::string("a\0b", 3), heading, ""},  // a text is no path
      {"hero.picture", "gallery/" + repeat("a", 193), picture, "hero.picture is longer than 200 characters"},
      {"items.2.picture", "b.png", cardPicture, "items.2.picture" + notGallery},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(mcpLayoutSlotText(c.slotId, c.text, c.def)), c.want) << c.text;
}

TEST(McpLayoutPlan, HtmlAndColours) {
  // Ampersand, angle brackets and both kinds of quote are escaped, while the accented letter stays
  // as it is in UTF-8.
  EXPECT_EQ(mcpLayoutHTML("#141210", 32, "Tom & Jerry's <b>\"best\"</b> caf\u00e9"),
            "<p><span style=\"color:#141210;font-size:32px\">Tom &amp; Jerry&#39;s &lt;b&gt;&#34;best&#34;&lt;/b&gt; "
            "caf\u00e9</span></p>");
  // The first colour in the HTML wins, with its letter case kept. A text without a colour, or with
  // only five digits after the #, gives #141210.
  EXPECT_EQ(mcpLayoutColorOf("<p>plain</p>"), "#141210");
  EXPECT_EQ(mcpLayoutColorOf("<p style=\"color:#AbCdEf\"><i style=\"color:#000000\">x</i></p>"), "#AbCdEf");
  EXPECT_EQ(mcpLayoutColorOf("color:#12345"), "#141210");
  EXPECT_EQ(mcpLayoutRecolor("<p>plain</p>", "#f5f5f5"), "<p>plain</p>");
  // Both colours are replaced, the size stays, and the byte that is not valid UTF-8 passes through
  // unchanged.
  EXPECT_EQ(mcpLayoutRecolor("<p style=\"color:#141210;font-size:18px\">a</p><i style=\"color:#ABCDEF\">\xff</i>",
                             "#f5f5f5"),
            "<p style=\"color:#f5f5f5;font-size:18px\">a</p><i style=\"color:#f5f5f5\">\xff</i>");
  // A colour is matched as # and six digits, so the seventh digit is left standing after the new
  // value.
  EXPECT_EQ(mcpLayoutRecolor("color:#1234567", "#000000"), "color:#0000007");
}

TEST(McpLayoutPlan, MaxByName) {
  const struct {
    std::string name;
    // The ending of the name decides: .heading gives 80, .button 40 and .picture 200. The bare
    // word heading has no dot and falls back to 400, as does an ending without a limit of its own,
    // such as .label.
    int64_t want;
  } cases[] = {
      {"offer.text", 400}, {"items.1.heading", 80}, {"book.button", 40}, {"hero.picture", 200},
      {"items.2.text", 400}, {"", 400}, {"heading", 400}, {"footer.label", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpLayoutMax(c.name), c.want) << c.name;
}

TEST(McpLayoutPlan, SlotElement) {
  auto light = *mcpThemeByID("light");
  auto hero = mcpLayoutHero();
  // The number after the text is the sortOrder, and the last argument is y. A text slot stores
  // HTML in the theme's text colour.
  EXPECT_EQ(writeJson(mcpLayoutElement("e1", "p1", "hero.heading", "Hi", 2, hero.slots[0], light, 10)),
            R"({"class":"TextArea","content":{"text":"\u003cp\u003e\u003cspan style=\"color:#141210;font-size:32px\"\u003eHi\u003c/span\u003e\u003c/p\u003e"},)"
            R"("height":56,"id":"e1","name":"hero.heading","parentId":"p1","sortOrder":2,"width":"100%","x":0,"y":10})");
  // A button stores plain text: its ampersand appears only as a JSON escape, not as an HTML
  // entity.
  EXPECT_EQ(writeJson(mcpLayoutElement("e2", "p1", "hero.button", "Go & see", 0, hero.slots[3], light, 0)),
            R"({"class":"Button","content":{"bgNormal":{"color":"#141210"},"text":"Go \u0026 see",)"
            R"("txtNormal":{"color":"#ffffff","size":16}},"height":48,"id":"e2","name":"hero.button",)"
            R"("parentId":"p1","sortOrder":0,"width":220,"x":0,"y":0})");
  // Only the role "heading" is 32 px.
  auto card = mcpLayoutItems()[0];
  // The size follows the role in the definition and not the name, which ends in heading here as
  // well.
  Json e = mcpLayoutElement("e3", "p1", "items.1.heading", "x", 0, card, light, 0);
  EXPECT_NE(e["content"]["text"].get<std::string>().find("font-size:16px"), std::string::npos);
}

TEST(McpLayoutPlan, Refusals) {
  auto lead = *mcpLayoutByID("lead");
  auto light = *mcpThemeByID("light");
  // Takes the map by value, so a case changes its own copy and heroTexts stays as it is.
  auto with = [](McpLayoutTexts texts, std::initializer_list<std::pair<std::string, std::string>> more) {
    for (const auto& [k, v] : more) texts[k] = v;
    return texts;
  };
  const struct {
    McpLayoutTexts texts;
    std::vector<std::string> want;  // any one of these
  } cases[] = {
      {{}, {"hero.heading is required", "hero.text is required", "hero.button is required"}},
      {{{"items.1.heading", "x"}}, {"unknown slot \"items.1.heading\""}},
      {with(heroTexts(), {{" hero.text", "x"}}), {"unknown slot \" hero.text\""}},
      {with(heroTexts(), {{"hero.heading", ""}}), {"hero.heading is required"}},
      {with(heroTexts(), {{"hero.picture", "pic.jpg"}}), {"hero.picture must be gallery/<name>, the file media.download stored"}},
      {with(heroTexts(), {{"offer.text", repeat("x", 401)}}), {"offer.text is longer than 400 characters"}},
      // A bad text is named before a missing required slot.
      {{{"hero.heading", repeat("x", 81)}}, {"hero.heading is longer than 80 characters"}},
  };
  // Without any texts three slots are missing, and the test leaves open which one is named; the
  // other cases have one possible message. The second case also lacks the required slots, so an
  // unknown slot has to be reported before a missing one.
  for (const auto& c : cases) {
    auto plan = mcpLayoutPlan(lead, light, "body", c.texts);
    ASSERT_FALSE(plan);
    EXPECT_NE(std::find(c.want.begin(), c.want.end(), plan.error().text()), c.want.end()) << plan.error().text();
  }
}

TEST(McpLayoutPlan, SectionsInPlaceAndHeight) {
  auto layout = *mcpLayoutByID("local_service");
  auto theme = *mcpThemeByID("dark");
  Json slots = Json::object();
  for (const auto& [k, v] : heroTexts()) slots[k] = v;
  slots["offer.heading"] = "";  // an empty or blank text leaves its slot out
  slots["offer.text"] = " \n ";
  slots["reach.heading"] = "Find us";
  slots["book.heading"] = "Book";
  slots["book.button"] = "Call";
  // Reading the slots through mcpLayoutStringMap trims the blank offer.text to an empty string
  // before the plan sees it.
  auto texts = mcpLayoutStringMap(Json{{"slots", slots}}, "slots");
  ASSERT_TRUE(texts);
  auto plan = mcpLayoutPlan(layout, theme, "body-1", *texts);
  ASSERT_TRUE(plan) << plan.error().text();
  ASSERT_EQ(plan->size(), 3u);
  // Each section starts 24 below the end of the one before: 0 + 404 + 24 = 428, and 428 + 188 + 24
  // = 640. Sections that are left out take no room.
  const struct {
    std::string id;
    int64_t y;
    int64_t height;
  } want[] = {{"hero", 0, 404}, {"reach", 428, 188}, {"book", 640, 272}};
  for (size_t i = 0; i < plan->size(); ++i) {
    const auto& built = (*plan)[i];
    EXPECT_EQ(built.id, want[i].id);
    // The element id is not known beforehand, so it is checked only for agreement between the
    // plan's entry and the element.
    EXPECT_EQ(built.element["id"], built.elementId);
    EXPECT_EQ(built.element["parentId"], "body-1");
    EXPECT_EQ(built.element["name"], want[i].id);
    // The order counts the sections that were kept, so it runs 0, 1, 2 without gaps.
    EXPECT_EQ(built.element["sortOrder"], static_cast<int64_t>(i));
    EXPECT_EQ(built.element["y"], want[i].y) << want[i].id;
    EXPECT_EQ(built.element["height"], want[i].height) << want[i].id;
  }
  EXPECT_EQ((*plan)[0].slots.size(), 3u);
  EXPECT_EQ((*plan)[1].slots.size(), 1u);
  // The map is keyed by the part after the dot, so the key is button and not book.button.
  EXPECT_EQ((*plan)[2].slots.count("button"), 1u);
}
