/*
 * Holds the writers that turn JSON text straight into canonical text to the result of parsing it
 * and writing it again: where they take an input, the bytes must match. They may refuse an input
 * by returning false, so the tests also fix which texts must be taken. Hand-written texts cover
 * the edges and seeded random ones the combinations, for whole documents, objects with members set
 * on top, chosen members and the flattened view.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/json.hpp"
#include "base/json_canonical.hpp"
#include "mcp/project/element_model.hpp"
#include "server/element_store.hpp"

using namespace tandem;

namespace {

// Stored forms: the usual ones (which must be taken), and ones that must be given up or refused.
struct Form {
  std::string text;
  bool taken;  // whether the canonical writer must take it
};

// Canonical text has sorted keys, and a repeated key keeps its last value:
// {"a":1,"a":2,"b":{"y":1,"x":2,"y":3}} becomes {"a":2,"b":{"x":2,"y":3}}. Refused does not mean
// invalid: the parser reads broken UTF-8 as replacement characters, yet the direct writer gives it
// up.
const Form forms[] = {
    {R"({"name":{"en":"Page 1"},"title":{"en":"Title"},"alias":{"en":"page-1"},"bgColor":"#ffffff"})", true},
    {R"({"alias":"a","name":"b"})", true},
    {R"(  { "b" : 1 , "a" : [ 1.0 , 2.5 , -0.0 , 1e21 , 1e20 , 0.000001 , 1e-7 ] }  )", true},
    {R"([12345678901234567890,-4611686018427387904,9007199254740993,1.5e16,123456789e12,-0,0,-1,-0e0])", true},
    {R"({"a":1,"a":2,"b":{"y":1,"x":2,"y":3}})", true},
    {R"({"o":{"b":{"x":1,"y":[2,{"q":1}]},"a":3},"p":{"a":1,"b":2,"b":0}})", true},  // out of order late
    {R"({"s":"<a href='x'>&</a> \/ \u00e9 \ud83d\ude00 \u0000 \t\n\"\\","\u0041key":"v","Akey":"w"})", true},
    {"{\"u\":\"\xE2\x80\xA8|\xE2\x80\xA9 \xC3\xA9\"}", true},
    // Past sixteen bytes of plain text: markup, a line separator and an escape further on.
    {"{\"long key of plain text <b>\":\"sixteen bytes and more & then \xE2\x80\xA8, then \\\"q\\\"\"}", true},
    {R"({"z":null,"y":true,"x":false,"e":{},"f":[],"g":[[],[{}]]})", true},
    {R"(null)", true},
    {R"("just a string")", true},
    {R"(42)", true},
    {R"({"k":"\ud800"})", false},          // a lone UTF-16 half
    {"{\"k\":\"\xFF\"}", false},           // invalid UTF-8
    {R"({"k":1e400})", false},             // past the doubles
    {R"({"k":123456789012345678901234})", false},  // past the integers
    {"\xEF\xBB\xBF{}", false},             // a byte-order mark
    {R"({"k":1,})", false},
    {R"({"k" 1})", false},
    {R"({"k":01})", false},
    {R"({"k":"a)", false},
    {"{\"k\":\"a\tb\"}", false},           // a raw control byte
    {R"({"k":tru})", false},
    {R"({} {})", false},
    {R"()", false},
    {"[" + std::string(100, '[') + std::string(100, ']') + "]", false},  // deeper than it reads
};

// The reference result. An empty return means nothing by itself; ok tells whether the text parsed.
std::string generic(std::string_view text, bool& ok) {
  auto v = parseJson(text);
  ok = v.has_value();
  return ok ? writeJson(*v) : std::string();
}

// A random JSON text with repeated keys, unsorted keys, escapes and numbers of every shape.
std::string randomJson(std::mt19937& rng, int depth) {
  // n must be above zero, and must match the table's size where it indexes one: 10 strings, 13
  // numbers.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Ten strings also serve as keys, few enough that repeats within one object are common.
  static const char* strings[] = {"\"a\"", "\"b\"", "\"\\u00e9\"", "\"<&>\"", "\"x\\ny\"", "\"\"", "\"\\/\"",
                                  "\"\xC3\xA9t\xC3\xA9\"", "\"B\"", "\"\\ud83d\\ude00\""};
  static const char* numbers[] = {"0", "-0", "1", "-1", "1.5", "1e3", "2.50", "1E-7", "123456789012345678",
                                  "9007199254740993", "0.1", "-2.5e+30", "1e21"};
  // Kinds 4 and 5 are the containers. Below depth 3 they are no longer drawn, which ends the
  // recursion.
  int kind = depth > 3 ? pick(4) : pick(6);
  switch (kind) {
    case 0: return strings[pick(10)];
    case 1: return numbers[pick(13)];
    case 2: return pick(3) == 0 ? "true" : pick(2) ? "false" : "null";
    case 3: return strings[pick(10)];
    case 4: {
      std::string out = "[";
      for (int n = pick(4), k = 0; k < n; ++k) out += (k ? "," : "") + randomJson(rng, depth + 1);
      return out + "]";
    }
    default: {
      std::string out = "{";
      // Up to four members, each after a space, so a filled object starts with "{ " and an empty
      // one is "{}".
      for (int n = pick(5), k = 0; k < n; ++k)
        out += std::string(k ? ", " : " ") + strings[pick(10)] + ":" + randomJson(rng, depth + 1);
      return out + "}";
    }
  }
}

}  // namespace

TEST(CanonicalJson, WritesWhatTheGenericPathWrites) {
  for (const auto& f : forms) {
    bool ok = false;
    std::string want = generic(f.text, ok);
    // The text already there shows that the writer appends, and that a refusal takes back whatever
    // it had written.
    std::string got = "prefix";
    bool taken = appendCanonicalJson(got, f.text);
    EXPECT_EQ(taken, f.taken) << f.text;
    if (!taken) {
      EXPECT_EQ(got, "prefix") << f.text;
      continue;
    }
    ASSERT_TRUE(ok) << f.text;
    EXPECT_EQ(got, "prefix" + want) << f.text;
  }
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text = randomJson(rng, 0);
    bool ok = false;
    std::string want = generic(text, ok);
    std::string got;
    // The generator makes only forms the writer has to take, so here a refusal is a failure too.
    ASSERT_TRUE(appendCanonicalJson(got, text)) << text;
    ASSERT_TRUE(ok) << text;
    ASSERT_EQ(got, want) << text;
  }
}

TEST(CanonicalJson, ObjectWithMembersSetOnTop) {
  // The values are JSON text, not plain strings, so "p1" carries its own quotes.
  const JsonMemberText set[] = {{"id", R"("p1")"}, {"isFront", "true"}, {"parentId", "null"},
                                {"sortOrder", "3"}, {"type", "0"}};
  auto expected = [&](std::string_view text, bool& ok) {
    Json entry = Json::object();
    ok = true;
    // Empty text counts as an object without members, leaving just the five set ones.
    if (!text.empty()) {
      auto stored = decodeJsonObject(text);
      ok = stored.has_value();
      if (!ok) return std::string();
      entry = std::move(*stored);
    }
    // Set members replace stored ones. The text with "type":7 and "id":"old" gives
    // {"alpha":{"a":2,"b":1},"id":"p1","isFront":true,"parentId":null,"sortOrder":3,"type":0,"zeta":1}.
    entry["id"] = "p1";
    entry["isFront"] = true;
    entry["parentId"] = nullptr;
    entry["sortOrder"] = 3;
    entry["type"] = 0;
    return writeJson(entry);
  };
  std::vector<std::string> texts = {"", "null", R"({"type":7,"zeta":1,"alpha":{"b":1,"a":2},"id":"old"})",
                                    R"({"name":{"en":"x"},"isFront":false})", "[1]", "5", R"("s")", "{"};
  std::mt19937 rng(11);
  for (int round = 0; round < 500; ++round) texts.push_back(randomJson(rng, 1));
  for (const auto& text : texts) {
    bool ok = false;
    std::string want = expected(text, ok);
    std::string got;
    bool taken = appendCanonicalJsonObject(got, text, set);
    // What the object decoder refuses, such as "[1]" or "{", must be refused here as well.
    if (!ok) {
      EXPECT_FALSE(taken) << text;
      continue;
    }
    // These shapes must be taken. For anything else that decodes, a refusal is allowed, but text
    // that is taken must still match.
    if (text.empty() || text[0] == '{' || text[0] == ' ' || text == "null") {
      EXPECT_TRUE(taken) << text;
    }
    if (taken) {
      EXPECT_EQ(got, want) << text;
    }
  }
}

TEST(CanonicalJson, MembersOfAnObject) {
  const std::string_view keys[] = {"name", "title", "alias"};
  struct Case {
    std::string text;
    bool taken;
    std::vector<std::string> values;
  };
  // Values come back in the order of keys, not of the text, and a key that is absent gives an
  // empty string. The first case is refused for a number under a key nobody asked for, so the
  // whole text is checked, and the members read before it are not handed out.
  const Case cases[] = {
      {R"({"title":{"en":"T","de":"D"},"alias":"x","name":1.0,"other":[1e400]})", false, {"", "", ""}},
      {R"({"title":{"en":"T","de":"D"},"alias":"x","name":1.0,"other":[2]})", true,
       {"1", R"({"de":"D","en":"T"})", R"("x")"}},
      {R"({"alias":"a","alias":"b"})", true, {"", "", R"("b")"}},
      {"null", true, {"", "", ""}},
      {R"({})", true, {"", "", ""}},
      {R"([])", false, {"", "", ""}},
      {R"({"name":"<b>"})", true, {R"("\u003cb\u003e")", "", ""}},
  };
  for (const auto& c : cases) {
    // Stale contents show that every slot is overwritten, on refusal too.
    std::string values[3] = {"stale", "stale", "stale"};
    EXPECT_EQ(canonicalJsonMembers(c.text, keys, values), c.taken) << c.text;
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(values[k], c.values[k]) << c.text << " " << keys[k];
  }
}

TEST(CanonicalJson, FlatViewAsTheElementModelMakesIt) {
  std::vector<std::string> texts = {
      R"({"content":{"text":"hit","width":"1"},"width":"100%"})",
      R"({"b":1,"content":{"a":2,"b":3,"content":4},"c":{"z":1,"y":2}})",
      R"({"content":[1],"x":1})",
      R"({"content":"text"})",
      R"({"content":{}})",
      "null",
      R"({})",
      R"({"content":{"<k>":"\u0026","a\u00e9":1.0},"a":null})",
  };
  std::mt19937 rng(5);
  // The second text loses its first character to continue the outer object: "{ \"b\":1}" fits
  // after the comma, while "{}" leaves a trailing comma. The rounds therefore mix valid and broken
  // texts.
  for (int round = 0; round < 500; ++round) texts.push_back(R"({"content":)" + randomJson(rng, 1) + "," +
                                                           randomJson(rng, 1).substr(1));
  for (const auto& text : texts) {
    auto data = parseJson(text);
    std::string got;
    bool taken = appendCanonicalJsonFlattened(got, text, "content");
    if (!data) {
      EXPECT_FALSE(taken) << text;
      continue;
    }
    // Every object must be taken; for valid text that is no object, such as null, either answer
    // will do.
    ASSERT_TRUE(taken || !data->is_object()) << text;
    if (taken) {
      // The element model's own flattening is the reference, so a change to its merging must be
      // made in the direct writer too.
      EXPECT_EQ(got, writeJson(mcpElementProperties(*data))) << text;
    }
  }
}
