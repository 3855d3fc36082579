#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>

#include "base/json.hpp"
#include "base/json_scanner.hpp"
#include "base/text.hpp"

using namespace tandem;

TEST(JsonWriter, EscapesAndNumbersAsGo) {
  struct Case {
    std::string input;  // JSON text parsed as generic data
    std::string want;
  };
  const Case cases[] = {
      {R"({"b":1,"a":[1.0,2.5,-0.0,1e21,1e20,0.000001,1e-7,123456789012]})",
       R"({"a":[1,2.5,-0,1e+21,100000000000000000000,0.000001,1e-7,123456789012],"b":1})"},
      // Whole numbers past 2^53: the shortest digits that read back, then zeros.
      {R"([12345678901234567890,-4611686018427387904,9007199254740993,1.5e16,123456789e12])",
       R"([12345678901234567000,-4611686018427388000,9007199254740992,15000000000000000,123456789000000000000])"},
      {R"("<a href='x'>&</a>")", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\"\xE2\x80\xA8|\xE2\x80\xA9\"", R"("\u2028|\u2029")"},
      {R"("tab\tnl\nq\"bs\\ \u0001 \b\f")", R"("tab\tnl\nq\"bs\\ \u0001 \b\f")"},
      {R"({"z":null,"y":true,"x":false})", R"({"x":false,"y":true,"z":null})"},
      // The literal -0 stays a negative zero, so it reads back as written.
      {R"([-0,-0.0,0,-1,-0e0])", R"([-0,-0,0,-1,-0])"},
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.input);
    ASSERT_TRUE(v) << c.input << ": " << v.error().text();
    EXPECT_EQ(writeJson(*v), c.want) << c.input;
  }
}

TEST(JsonReader, ANumberPastTheDoublesFailsAsGoStoresIt) {
  auto nested = parseJson(R"({"a":[1e400]})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().text(), "json: cannot unmarshal number 1e400 into Go value of type float64");
  auto top = parseJson("-1e999");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().text(), "json: cannot unmarshal number -1e999 into Go value of type float64");
}

TEST(JsonReader, SyntaxErrorsAreWordedAsGosDecoderWordsThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1}", "invalid character '}' after array element"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {R"({"a":1}})", "invalid character '}' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      // At the end Go's scanner reads one space, so a cut literal or number names it.
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"tx", "invalid character 'x' in literal true (expecting 'r')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"[-]", "invalid character ']' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+x", "invalid character 'x' in exponent of numeric literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      // A byte is quoted as Go quotes the character of that number.
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {"[\x01]", R"(invalid character '\x01' looking for beginning of value)"},
      {"[\x7f]", R"(invalid character '\x7f' looking for beginning of value)"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\\", R"(invalid character '\\' looking for beginning of value)"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},  // a byte-order mark
      {"[\xC3\xA9]", "invalid character '\xC3\x83' looking for beginning of value"},
      {"\xff", "invalid character '\xC3\xBF' looking for beginning of value"},
      {"\x85", R"(invalid character '\u0085' looking for beginning of value)"},
      {"\xA0", R"(invalid character '\u00a0' looking for beginning of value)"},
      {"{{", "invalid character '{' looking for beginning of object key string"},
      {std::string("{}\0x", 4), R"(invalid character '\x00' after top-level value)"},
      {"[1e400,x]", "invalid character 'x' looking for beginning of value"},  // syntax comes first
  };
  for (const auto& [text, want] : cases) {
    auto v = parseJson(text);
    ASSERT_FALSE(v) << text.substr(0, 20);
    EXPECT_EQ(v.error().text(), want) << text.substr(0, 20);
  }
  // Nesting past Go's limit is named at the bracket that passes it; up to it, text is read.
  std::string deep(10001, '[');
  EXPECT_EQ(parseJson(deep).error().text(), "invalid character '[' exceeded max depth");
  deep.back() = 'x';
  EXPECT_EQ(parseJson(deep).error().text(), "invalid character 'x' looking for beginning of value");
  deep.pop_back();
  EXPECT_TRUE(parseJson(deep + std::string(10000, ']')));
}

// The scanner refuses at the byte its error names, or at the end, and stays refused.
TEST(JsonScanner, RefusesAtTheByteItNames) {
  struct Case {
    std::string text;
    size_t refusedAt;  // the byte whose step fails; the text's size when none does
    std::string error;
  };
  const Case cases[] = {
      {"[1,]", 3, "invalid character ']' looking for beginning of value"},
      {"{} x", 3, "invalid character 'x' after top-level value"},
      {"[1 2]", 3, "invalid character '2' after array element"},
      {"tru", 3, "invalid character ' ' in literal true (expecting 'e')"},
      {"[", 1, "unexpected end of JSON input"},
      {"1", 1, ""},
      {" {\"a\":[-0.5e+2,\"\\u00e9\",null]} ", 31, ""},
  };
  for (const auto& c : cases) {
    JsonScanner scanner;
    size_t i = 0;
    while (i < c.text.size() && scanner.step(static_cast<unsigned char>(c.text[i]))) ++i;
    bool accepted = i == c.text.size() && scanner.finish();
    EXPECT_EQ(i, c.refusedAt) << c.text;
    EXPECT_EQ(accepted, c.error.empty()) << c.text;
    EXPECT_EQ(scanner.error(), c.error) << c.text;
    if (!accepted) {
      EXPECT_FALSE(scanner.step(' ')) << c.text;
    }
  }
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementNeverThrows) {
  Json v = std::string("a\xff" "b\xC3");
  EXPECT_EQ(writeJson(v), R"("a\ufffdb\ufffd")");
  // The parser reads invalid bytes as U+FFFD as well.
  auto parsed = parseJson("\"x\xfe\"");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->get<std::string>(), "x\xEF\xBF\xBD");
}

TEST(JsonWriter, RecordsKeepFieldOrder) {
  OrderedJson r;
  r["id"] = "1";
  r["name"] = "Vast Bee";
  r["color"] = "#000000";
  EXPECT_EQ(writeJson(r), R"({"id":"1","name":"Vast Bee","color":"#000000"})");
}

TEST(JsonParser, RefusesTooDeepNesting) {
  std::string deep(20000, '[');
  EXPECT_FALSE(parseJson(deep));
}

TEST(JsonScanner, CountsValuesWithoutParsing) {
  const struct {
    std::string_view text;
    size_t values;  // the root, array elements and object members
  } cases[] = {
      {"1", 1},           {"[]", 1},          {"[ ]", 1},       {"[ 1 ]", 2},       {"[{},{}]", 3},
      {R"({"a":[1,2]})", 4}, {R"(["a,[b\",c"])", 2}, {R"({"k":{},"l":[[]]})", 4}, {" [\n1,\t2 ] ", 3},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(jsonHoldsMoreValuesThan(c.text, c.values)) << c.text;
    EXPECT_TRUE(jsonHoldsMoreValuesThan(c.text, c.values - 1)) << c.text;
  }
}

TEST(JsonRecord, CaseInsensitiveKeysAndTypes) {
  struct Case {
    std::string input;
    std::string wantError;  // "" for success
    uint64_t wantPort;
    std::string wantHost;
  };
  const Case cases[] = {
      {R"({"Port":8080,"Host":"h"})", "", 8080, "h"},
      {R"({"port":1,"PORT":2})", "", 2, ""},  // a later key wins
      {R"({"HOST":"a","host":null})", "", 0, "a"},  // null leaves the value
      {R"({"Port":-1})", "json: cannot unmarshal number -1 into Go struct field Config.Port of type uint64", 0, ""},
      {R"({"Port":-0})", "json: cannot unmarshal number -0 into Go struct field Config.Port of type uint64", 0, ""},
      {R"({"Port":8080.5})", "json: cannot unmarshal number 8080.5 into Go struct field Config.Port of type uint64", 0, ""},
      {R"({"Port":"8080"})", "json: cannot unmarshal string into Go struct field Config.Port of type uint64", 0, ""},
      // A number is named as it was written, as Go names it.
      {R"({"Port":1e3})", "json: cannot unmarshal number 1e3 into Go struct field Config.Port of type uint64", 0, ""},
      {R"({"Port":1,"x":{"Port":1.0},"Port":8080.0})", "json: cannot unmarshal number 8080.0 into Go struct field Config.Port of type uint64", 0, ""},
      {R"({"Port":99999999999999999999})", "json: cannot unmarshal number 99999999999999999999 into Go struct field Config.Port of type uint64", 0, ""},
      {R"({"po\u017Frt":3})", "", 0, ""},  // long s folds to s, but "poſrt" is not "port"
      {R"({"ho\u017Ft":"k"})", "", 0, "k"},  // "hoſt" folds to "host"
      {R"({"Host":5})", "json: cannot unmarshal number into Go struct field Config.Host of type string", 0, ""},
      // Every key is assigned in the order of the text, a repeated one too: the last wins, and
      // the first type error stands even when a later repeat would fit.
      {R"({"host":"a","Host":"b","host":"c"})", "", 0, "c"},
      {R"({"Port":"1","Port":18321,"Host":"x"})", "json: cannot unmarshal string into Go struct field Config.Port of type uint64", 0, ""},
      {R"({"Host":"x","Port":"1","Host":7})", "json: cannot unmarshal string into Go struct field Config.Port of type uint64", 0, ""},
      {R"({"Port":1.5,"Port":2,"Port":3e0})", "json: cannot unmarshal number 1.5 into Go struct field Config.Port of type uint64", 0, ""},
      // A number past the largest double fails only the field that takes it.
      {R"({"Host":"h","x":{"y":[1e400]}})", "", 0, "h"},
      {R"({"Port":1e400})", "json: cannot unmarshal number 1e400 into Go struct field Config.Port of type uint64", 0, ""},
      {R"({"Host":-1e400})", "json: cannot unmarshal number into Go struct field Config.Host of type string", 0, ""},
      {R"(1e400)", "json: cannot unmarshal number into Go value of type main.Config", 0, ""},
      {R"({"x":1e400,"Port":1.5e0})", "json: cannot unmarshal number 1.5e0 into Go struct field Config.Port of type uint64", 0, ""},
      {R"([1])", "json: cannot unmarshal array into Go value of type main.Config", 0, ""},
      // Only a number stored in a numeric field is named by its text.
      {R"(5)", "json: cannot unmarshal number into Go value of type main.Config", 0, ""},
  };
  for (const auto& c : cases) {
    uint64_t port = 0;
    std::string host;
    auto r = readJsonRecord(c.input, "Config", {jsonField("Host", host), jsonField("Port", port)});
    if (c.wantError.empty()) {
      ASSERT_TRUE(r) << c.input << ": " << r.error().text();
      EXPECT_EQ(port, c.wantPort) << c.input;
      EXPECT_EQ(host, c.wantHost) << c.input;
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().text(), c.wantError);
    }
  }
}

TEST(JsonRecord, AMapGivenUnderTwoSpellingsIsMergedAsGoDecodesIt) {
  std::optional<Json> props;
  auto r = readJsonRecord(std::string_view(R"({"properties":{"a":1,"c":{"x":1}},"Properties":{"b":2,"c":{"y":2}}})"),
                          "propertiesAction",
                          {jsonObjectField("Properties", props)});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(props);
  // One level deep: a value of the second map replaces the first one's whole.
  EXPECT_EQ(writeJson(*props), R"({"a":1,"b":2,"c":{"y":2}})");
  // Null empties the map read under an earlier spelling.
  props.reset();
  r = readJsonRecord(std::string_view(R"({"Properties":{"a":1},"properties":null})"), "propertiesAction",
                     {jsonObjectField("Properties", props)});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(props);
  // The same spelling repeated is merged the same way.
  props.reset();
  r = readJsonRecord(std::string_view(R"({"properties":{"x":1},"Properties":{"y":2},"properties":{"z":3,"x":4}})"),
                     "propertiesAction", {jsonObjectField("Properties", props)});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(writeJson(*props), R"({"x":4,"y":2,"z":3})");
}

// Generic data cannot hold a number past the largest double: Go fails to store it in a float64.
TEST(JsonRecord, AnOversizedNumberInGenericDataFailsItsField) {
  struct Case {
    std::string text;
    const char* wantError;
  };
  const Case cases[] = {
      {R"({"data":1e400})", "json: cannot unmarshal number 1e400 into Go struct field R.data of type float64"},
      {R"({"Properties":{"a":[1,{"b":-1e400}]}})",
       "json: cannot unmarshal number -1e400 into Go struct field R.Properties of type float64"},
      {R"({"Properties":1e400})",
       "json: cannot unmarshal number into Go struct field R.Properties of type map[string]interface {}"},
      {R"({"data":[1e-400],"other":1e400})", ""},
      {R"({"Properties":[1e400]})",
       "json: cannot unmarshal array into Go struct field R.Properties of type map[string]interface {}"},
      // Past the depth the one-pass reading takes, too.
      {(R"({"deep":)" + std::string(300, '[') + std::string(300, ']') + R"(,"other":1e400,"data":-1e999})"),
       "json: cannot unmarshal number -1e999 into Go struct field R.data of type float64"},
  };
  for (const auto& c : cases) {
    std::optional<Json> data, props;
    auto r = readJsonRecord(std::string_view(c.text), "R", {jsonField("data", data), jsonObjectField("Properties", props)});
    if (!*c.wantError) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.wantError) << c.text;
  }
}

// Objects of many keys are indexed as they are read; a repeated key still keeps the place of its
// first appearance and the value of its last, whichever reading and however far apart.
TEST(JsonReader, ManyKeysKeepTheFirstPlaceAndTheLastValueOfARepeatedKey) {
  std::string text = "{";
  for (int i = 0; i < 5000; ++i) text += fmt::format("\"k{}\":{},", i, i);
  text += R"("k3":"again","k4999":[1],"new":true,"k3":"last"})";
  std::string nested = "[" + text + ",{\"x\":" + text + "}]";
  for (const auto& input : {text, nested}) {
    auto careful = readJsonCarefully(input);
    ASSERT_TRUE(careful) << careful.error().text();
    const OrderedJson& obj = careful->is_array() ? (*careful)[1]["x"] : *careful;
    ASSERT_EQ(obj.size(), 5001u);
    auto it = obj.begin();
    std::advance(it, 3);
    EXPECT_EQ(it.key(), "k3");
    EXPECT_EQ(it.value(), "last");
    EXPECT_EQ(obj["k4999"], OrderedJson::parse("[1]"));
    EXPECT_EQ((--obj.end()).key(), "new");
    auto fast = readJsonFast(input);
    ASSERT_TRUE(fast);
    EXPECT_EQ(fast->dump(), careful->dump());
  }
}

TEST(JsonReader, TheOnePassReadingBuildsWhatTheCarefulOneBuilds) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  const std::string cases[] = {
      R"({"b":1,"a":[true,false,null],"b":{"x":"y"}})",  // a later duplicate in the first one's place
      R"([0,-0,-0.0,1.0,1e2,-12,18446744073709551615,9223372036854775807,-9223372036854775808])",
      R"([18446744073709551616,-9223372036854775809,1e-400,123456789012345678901234567890])",
      R"(["plain","\"\\\/\b\f\n\r\t","\u00e9\u20ac\ud83d\ude00","\u0000","é€😀"])",
      R"(["\ud800","\udc00x","\ud800\u0041"])",  // halves that are no pair
      " \t\r\n{ \"k\" : [ ] , \"e\" : { } } \n",
      deep,
  };
  for (const auto& text : cases) {
    auto careful = readJsonCarefully(text);
    ASSERT_TRUE(careful) << text.substr(0, 40) << ": " << careful.error().text();
    auto fast = readJsonFast(text);
    if (fast) {
      EXPECT_EQ(fast->dump(), careful->dump()) << text.substr(0, 40);
    }
    auto parsed = parseJsonOrdered(text);
    ASSERT_TRUE(parsed) << text.substr(0, 40);
    EXPECT_EQ(parsed->dump(), careful->dump()) << text.substr(0, 40);
  }
  // The usual text is read in one pass; nesting past its depth, numbers past the integers and
  // lone halves are left to the careful reading.
  EXPECT_TRUE(readJsonFast(cases[0]));
  EXPECT_TRUE(readJsonFast(cases[1]));
  EXPECT_TRUE(readJsonFast(cases[3]));
  EXPECT_FALSE(readJsonFast(cases[2]));
  EXPECT_FALSE(readJsonFast(deep));
  for (std::string_view bad : {"[1,]", "{\"a\" 1}", "01", "[1] x", "\"a\nb\"", "\xEF\xBB\xBF{}", "-", "1.", "tru"})
    EXPECT_FALSE(readJsonFast(bad)) << bad;
}

namespace {

// Go's string escaping, spelled out one code point at a time: what the writer's fast paths must
// give byte for byte.
std::string referenceJsonString(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    char32_t c = decodeRune(s, i);
    bool invalid = c == 0xFFFD && i - at == 1;  // a real U+FFFD takes three bytes
    if (invalid) out += "\\ufffd";
    else if (c == '"') out += "\\\"";
    else if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c == '\b') out += "\\b";
    else if (c == '\f') out += "\\f";
    else if (c < 0x20 || c == '<' || c == '>' || c == '&') out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    else if (c == 0x2028 || c == 0x2029) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    else out += s.substr(at, i - at);
  }
  return out + "\"";
}

}  // namespace

TEST(JsonWriter, StringsOfEveryLengthAndMixEscapeAsGo) {
  // Pieces that end runs of plain text: escapes, markup, multibyte and broken sequences.
  const std::string_view pieces[] = {"a", "plain text ", "\"", "\\", "\n", "\x01", "\x7f", "<", ">", "&",
                                     "\xC3\xA9", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD",
                                     "\xC3", "\xE2\x80", "\xFF", "\xED\xA0\x80", "\xC0\xAF"};
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7FFF; };
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    // Short texts, texts around the 16-byte runs, and texts past one block of the writer.
    size_t target = round % 3 == 0 ? next() % 40 : round % 3 == 1 ? next() % 200 : 16000 + next() % 20000;
    while (s.size() < target) s += pieces[next() % std::size(pieces)];
    std::string want = referenceJsonString(s);
    ASSERT_EQ(writeJsonString(s), want) << round;
    std::string appended = "head";
    appendJsonString(appended, s);
    ASSERT_EQ(appended, "head" + want) << round;
    ASSERT_EQ(jsonStringLength(s), want.size()) << round;
  }
}
