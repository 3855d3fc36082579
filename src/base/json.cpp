#include "base/json.hpp"

#include <charconv>
#include <cmath>

#include <unicode/uchar.h>

#include "base/text.hpp"

namespace tandem {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";
constexpr size_t maxDepth = 10000;  // Go's decoder refuses deeper nesting too

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there starts none.
size_t utf8SequenceLength(std::string_view s, size_t i, char32_t* cp = nullptr) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  size_t n;
  char32_t v;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) n = 2, v = c & 0x1F, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, v = c & 0x0F, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, v = c & 0x07, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = b(i + k);
    if ((d & 0xC0) != 0x80) return 0;
    v = (v << 6) | (d & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  if (cp) *cp = v;
  return n;
}

void appendEscaped(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    i = skipPlainJsonText(s, i, true);
    if (i == s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.append(s.substr(start, i - start));
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += hexDigits[c >> 4];
          out += hexDigits[c & 0xF];
      }
      start = ++i;
      continue;
    }
    char32_t cp = 0;
    size_t n = utf8SequenceLength(s, i, &cp);
    if (n == 0) {
      out.append(s.substr(start, i - start));
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out.append(s.substr(start, i - start));
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + n;
    }
    i += n;
  }
  out.append(s.substr(start));
  out += '"';
}

void appendDouble(std::string& out, double f) {
  if (!std::isfinite(f)) {  // Go refuses these; null keeps the output valid
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
  } else if (a >= 0x1p53) {
    // Every double this large is whole, and the fixed format would print all its exact digits;
    // Go writes the shortest digits that read back to it, padded with zeros.
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string_view s(buf, r.ptr);
    size_t e = s.find('e');
    int exponent = 0;
    std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), exponent);
    std::string digits;
    for (char c : s.substr(0, e))
      if (c != '.') digits += c;
    bool negative = digits[0] == '-';
    size_t significant = digits.size() - (negative ? 1 : 0);
    out += digits;
    out.append(static_cast<size_t>(exponent + 1) - significant, '0');
  } else {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

template <class J>
void appendValue(std::string& out, const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded: out += "null"; break;
    case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
    case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float: appendDouble(out, v.template get<double>()); break;
    case nlohmann::json::value_t::string: appendEscaped(out, v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::binary: out += "null"; break;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      break;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        appendEscaped(out, it.key());
        out += ':';
        appendValue(out, it.value());
      }
      out += '}';
      break;
    }
  }
}

// Nesting depth of the text's arrays and objects, strings skipped.
bool tooDeep(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

Error syntaxError(std::string_view text, size_t byte) {
  // nlohmann reports the 1-based position after the offending byte.
  size_t at = byte > 0 ? byte - 1 : 0;
  if (at >= text.size()) return Error("unexpected end of JSON input", ErrorKind::json);
  char c = text[at];
  auto b = static_cast<unsigned char>(c);
  // A byte past ASCII is shown as the character of that number, as Go's scanner shows it.
  std::string shown = b < 0x20 || c == '\'' ? fmt::format("\\x{:02x}", b)
                      : b >= 0x80         ? std::string{static_cast<char>(0xC0 | b >> 6), static_cast<char>(0x80 | (b & 0x3F))}
                                          : std::string(1, c);
  return Error(fmt::format("invalid character '{}' at offset {}", shown, at), ErrorKind::json);
}

// Builds the value as nlohmann's own parser does, except that the literal -0 becomes the float
// -0, as Go reads it: nlohmann takes it as the signed integer 0 (the only literal that yields a
// signed zero), which would be written back as "0".
template <class J>
class DomReader : public nlohmann::detail::json_sax_dom_parser<J> {
 public:
  using nlohmann::detail::json_sax_dom_parser<J>::json_sax_dom_parser;
  bool number_integer(typename J::number_integer_t value) {
    if (value == 0) return this->number_float(-0.0, "-0");
    return nlohmann::detail::json_sax_dom_parser<J>::number_integer(value);
  }
};

int hexDigit(char h) {
  return h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10 : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
}

// The code unit of a \uXXXX escape at `at` (the backslash), or -1.
int escapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    int d = hexDigit(text[k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// Go's decoder reads an escaped UTF-16 half that is not part of a pair as U+FFFD, where
// nlohmann refuses the text; browsers write such halves for strings cut inside a character.
// Each is replaced by the escape of U+FFFD, of the same length, so offsets stay as they were.
void replaceLoneSurrogates(std::string& text) {
  for (size_t i = text.find('\\'); i != std::string::npos && i < text.size(); i = text.find('\\', i)) {
    int unit = escapedUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      i += 2;  // any other escape, or a backslash that is no escape
      continue;
    }
    int next = unit <= 0xDBFF ? escapedUnit(text, i + 6) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {
      i += 12;
      continue;
    }
    text.replace(i, 6, "\\ufffd");
    i += 6;
  }
}

template <class J>
Result<J> parseAs(std::string_view input) {
  std::string text = toValidUtf8(input);
  replaceLoneSurrogates(text);
  // nlohmann skips a byte-order mark; to Go's decoder it is no JSON.
  if (text.starts_with("\xEF\xBB\xBF")) return fail(syntaxError(text, 1));
  if (tooDeep(text)) return fail(Error("exceeded max depth", ErrorKind::json));
  try {
    J out;
    DomReader<J> reader(out);
    J::sax_parse(text, &reader);
    return out;
  } catch (const nlohmann::json::parse_error& e) {
    return fail(syntaxError(text, e.byte));
  } catch (const nlohmann::json::out_of_range& e) {
    // A number too large for a double: Go's decoder takes the text and then fails to store it.
    std::string_view what = e.what();
    size_t close = what.rfind('\'');
    size_t open = close == std::string_view::npos || close == 0 ? std::string_view::npos : what.rfind('\'', close - 1);
    if (e.id == 406 && open != std::string_view::npos)
      return fail(Error(fmt::format("json: cannot unmarshal number {} into Go value of type float64",
                                    what.substr(open + 1, close - open - 1)),
                        ErrorKind::json));
    return fail(Error(e.what(), ErrorKind::json));
  } catch (const std::exception& e) {
    return fail(Error(e.what(), ErrorKind::json));
  }
}

Json toGeneric(const OrderedJson& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(toGeneric(e));
      return out;
    }
    case nlohmann::json::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = toGeneric(it.value());
      return out;
    }
    case nlohmann::json::value_t::number_integer: return static_cast<double>(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return static_cast<double>(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return v.get<double>();
    case nlohmann::json::value_t::string: return v.get<std::string>();
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    default: return nullptr;
  }
}

// How Go's decoder names the offending value: the number's text only when the field is numeric.
std::string jsonTypeWord(const OrderedJson& v, bool numericTarget = true) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return numericTarget ? "number " + writeJson(v) : "number";
    default: return "null";
  }
}

}  // namespace

std::string writeJson(const Json& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

std::string writeJson(const OrderedJson& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

void appendJsonString(std::string& out, std::string_view text) { appendEscaped(out, text); }

std::string writeJsonString(std::string_view text) {
  std::string out;
  appendEscaped(out, text);
  return out;
}

void numbersToDoubles(Json& value) {
  if (value.is_number_integer()) {
    value = value.is_number_unsigned() ? static_cast<double>(value.get<uint64_t>())
                                       : static_cast<double>(value.get<int64_t>());
  } else if (value.is_structured()) {
    for (auto& e : value) numbersToDoubles(e);
  }
}

Result<Json> parseJson(std::string_view text) {
  auto v = parseAs<Json>(text);
  if (v) numbersToDoubles(*v);
  return v;
}

Result<OrderedJson> parseJsonOrdered(std::string_view text) { return parseAs<OrderedJson>(text); }

JsonField jsonField(std::string_view name, std::string& out) {
  return {name, [&out](const OrderedJson& v) -> std::optional<std::string> {
            if (v.is_null()) return std::nullopt;
            if (!v.is_string()) return "string";
            out = v.get<std::string>();
            return std::nullopt;
          }};
}

JsonField jsonField(std::string_view name, bool& out) {
  return {name, [&out](const OrderedJson& v) -> std::optional<std::string> {
            if (v.is_null()) return std::nullopt;
            if (!v.is_boolean()) return "bool";
            out = v.get<bool>();
            return std::nullopt;
          }};
}

JsonField jsonField(std::string_view name, uint64_t& out) {
  return {name, [&out](const OrderedJson& v) -> std::optional<std::string> {
            if (v.is_null()) return std::nullopt;
            if (!v.is_number_unsigned()) return "uint64";
            out = v.get<uint64_t>();
            return std::nullopt;
          }};
}

JsonField jsonField(std::string_view name, int64_t& out) {
  return {name, [&out](const OrderedJson& v) -> std::optional<std::string> {
            if (v.is_null()) return std::nullopt;
            if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
              out = static_cast<int64_t>(v.get<uint64_t>());
            } else if (v.is_number_integer() && !v.is_number_unsigned()) {
              out = v.get<int64_t>();
            } else if (v.is_number_float() && v.get<double>() == 0 && std::signbit(v.get<double>())) {
              out = 0;  // the literal -0
            } else {
              return "int64";
            }
            return std::nullopt;
          }};
}

JsonField jsonField(std::string_view name, double& out) {
  return {name, [&out](const OrderedJson& v) -> std::optional<std::string> {
            if (v.is_null()) return std::nullopt;
            if (!v.is_number()) return "float64";
            out = v.get<double>();
            return std::nullopt;
          }};
}

JsonField jsonField(std::string_view name, std::optional<Json>& out) {
  return {name, [&out](const OrderedJson& v) -> std::optional<std::string> {
            out = toGeneric(v);
            return std::nullopt;
          }};
}

JsonField jsonObjectField(std::string_view name, std::optional<Json>& out) {
  return {name, [&out](const OrderedJson& v) -> std::optional<std::string> {
            if (v.is_null()) return std::nullopt;
            if (!v.is_object()) return "map[string]interface {}";
            out = toGeneric(v);
            return std::nullopt;
          }};
}

Status readJsonRecord(const OrderedJson& value, std::string_view typeName,
                      const std::vector<JsonField>& fields) {
  if (value.is_null()) return {};
  if (!value.is_object())
    return failf("json: cannot unmarshal {} into Go value of type main.{}", jsonTypeWord(value, false),
                 typeName);
  std::optional<Error> first;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const JsonField* target = nullptr;
    for (const auto& f : fields)
      if (f.name == it.key()) {
        target = &f;
        break;
      }
    if (!target)
      for (const auto& f : fields)
        if (equalFold(f.name, it.key())) {
          target = &f;
          break;
        }
    if (!target) continue;
    if (auto goType = target->set(it.value()); goType && !first)
      first = Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                                jsonTypeWord(it.value(), *goType == "uint64" || *goType == "int64" ||
                                                             *goType == "float64"),
                                typeName, target->name, *goType),
                    ErrorKind::json);
  }
  if (first) return fail(*first);
  return {};
}

Status readJsonRecord(std::string_view text, std::string_view typeName,
                      const std::vector<JsonField>& fields) {
  auto v = parseJsonOrdered(text);
  if (!v) return fail(v.error());
  return readJsonRecord(*v, typeName, fields);
}

}  // namespace tandem
