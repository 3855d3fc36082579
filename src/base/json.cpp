#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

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

// The shortest digits that read back to `f`, without exponent.
void appendPlainDouble(std::string& out, double f) {
  char buf[400];
  if (std::fabs(f) >= 0x1p53) {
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
    return;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void appendDouble(std::string& out, double f) {
  if (!std::isfinite(f)) {  // Go refuses these; null keeps the output valid
    out += "null";
    return;
  }
  double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
  } else {
    appendPlainDouble(out, f);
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

// A byte as Go's scanner quotes it in its errors: the character of that number, quoted as Go
// quotes a string but between single quotes.
std::string quotedByte(unsigned char b) {
  if (b == '\'') return R"('\'')";
  if (b == '"') return R"('"')";
  std::string rune;
  appendRune(rune, b);
  std::string quoted = quoteGo(rune);
  quoted.front() = quoted.back() = '\'';
  return quoted;
}

bool isJsonSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The error of a text that nlohmann refused: Go's words when its scanner refuses the text too,
// otherwise the byte nlohmann stopped at.
Error syntaxError(std::string_view original, std::string_view text, size_t byte) {
  if (auto goError = jsonSyntaxError(original)) return Error(std::move(*goError), ErrorKind::json);
  // nlohmann reports the 1-based position after the offending byte.
  size_t at = byte > 0 ? byte - 1 : 0;
  if (at >= text.size()) return Error("unexpected end of JSON input", ErrorKind::json);
  return Error(fmt::format("invalid character {} at offset {}", quotedByte(static_cast<unsigned char>(text[at])), at),
               ErrorKind::json);
}

// Where a parser puts the value of an object's key: the existing slot of a repeated key, else a
// new one at the end. Generic maps find keys in logarithmic time by themselves; an ordered
// object looks them up one by one, so past a few keys it gets an index of its own, or an object
// of n keys (any peer can send one) would take n² steps to read. The index is ordered, not
// hashed, so no choice of keys can make it slow.
template <class J>
class KeySlots {
 public:
  J& slot(J& object, std::string&& key) { return object[std::move(key)]; }
};

template <>
class KeySlots<OrderedJson> {
 public:
  OrderedJson& slot(OrderedJson& object, std::string&& key) {
    auto& entries = static_cast<Entries&>(object.get_ref<OrderedJson::object_t&>());
    if (!index_) {
      for (auto& e : entries)
        if (e.first == key) return e.second;
      entries.emplace_back(std::move(key), OrderedJson());
      if (entries.size() >= indexFrom) {
        index_.emplace(ByKey{&entries});
        for (size_t i = 0; i < entries.size(); ++i) index_->insert(i);
      }
      return entries.back().second;
    }
    if (auto it = index_->find(std::string_view(key)); it != index_->end()) return entries[*it].second;
    entries.emplace_back(std::move(key), OrderedJson());
    index_->insert(entries.size() - 1);
    return entries.back().second;
  }

 private:
  using Entries = OrderedJson::object_t::Container;
  static constexpr size_t indexFrom = 16;

  // Positions in the object, ordered by the key there; positions stay valid as it grows.
  struct ByKey {
    using is_transparent = void;
    const Entries* entries;
    std::string_view at(size_t i) const { return (*entries)[i].first; }
    bool operator()(size_t a, size_t b) const { return at(a) < at(b); }
    bool operator()(size_t a, std::string_view b) const { return at(a) < b; }
    bool operator()(std::string_view a, size_t b) const { return a < at(b); }
  };

  std::optional<std::set<size_t, ByKey>> index_;
};

// Builds the value as nlohmann's own parser does (a later duplicate key overwrites the value in
// the place of the first), with two differences: the literal -0 becomes the float -0, as Go reads
// it, where nlohmann takes it as the signed integer 0 (the only literal that yields a signed
// zero) and it would be written back as "0"; and strings are moved out of the lexer instead of
// copied, so a large string (a base64 upload) is not held twice.
template <class J>
class DomReader {
 public:
  explicit DomReader(J& root) : root_(root) {}
  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  // Called for negative literals only, so 0 here is the literal -0.
  bool number_integer(typename J::number_integer_t v) { return v == 0 ? put(J(-0.0)) : put(J(v)); }
  bool number_unsigned(typename J::number_unsigned_t v) { return put(J(v)); }
  bool number_float(typename J::number_float_t v, const typename J::string_t&) { return put(J(v)); }
  bool string(typename J::string_t& v) { return put(J(std::move(v))); }
  bool binary(typename J::binary_t& v) { return put(J(std::move(v))); }
  bool start_object(std::size_t) { return open(J::object()); }
  bool key(typename J::string_t& k) {
    Open& object = open_.back();
    element_ = &object.keys.slot(*object.value, std::move(k));
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(J::array()); }
  bool end_array() { return close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  J* place(J&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& parent = *open_.back().value;
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *element_ = std::move(v);
    return element_;
  }
  bool put(J&& v) {
    place(std::move(v));
    return true;
  }
  bool open(J&& v) {
    open_.push_back(Open{place(std::move(v)), {}});
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }

  struct Open {
    J* value;
    KeySlots<J> keys;  // used when the value is an object
  };

  J& root_;
  // The arrays and objects still open; each lies inside the one before, as its last element.
  std::vector<Open> open_;
  J* element_ = nullptr;  // the value of the key last read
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

// Where the next escaped UTF-16 half that is not part of a pair starts, from `from` on, or npos.
size_t nextLoneSurrogate(std::string_view text, size_t from) {
  for (size_t i = text.find('\\', from); i != std::string_view::npos && i < text.size(); i = text.find('\\', i)) {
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
    return i;
  }
  return std::string_view::npos;
}

// Go's decoder reads an escaped UTF-16 half that is not part of a pair as U+FFFD, where
// nlohmann refuses the text; browsers write such halves for strings cut inside a character.
// Each is replaced by the escape of U+FFFD, of the same length, so offsets stay as they were.
void replaceLoneSurrogates(std::string& text) {
  for (size_t i = nextLoneSurrogate(text, 0); i != std::string::npos; i = nextLoneSurrogate(text, i + 6))
    text.replace(i, 6, "\\ufffd");
}

// The text as the parser reads it: invalid UTF-8 and lone UTF-16 halves read as U+FFFD.
std::string readableText(std::string_view input) {
  std::string text = toValidUtf8(input);
  replaceLoneSurrogates(text);
  return text;
}

// The same, copied into `storage` only when something in it reads otherwise.
std::string_view readableText(std::string_view input, std::string& storage) {
  if (validUtf8(input) && nextLoneSurrogate(input, 0) == std::string_view::npos) return input;
  storage = readableText(input);
  return storage;
}

// The index of the first byte from `i` on that ends a plain run inside a JSON string: '"', '\\'
// or a control byte; s.size() when there is none. Other bytes are taken as they are, since the
// text is valid UTF-8.
size_t skipStringRun(std::string_view s, size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i high = _mm_set1_epi8(static_cast<char>(0xE0)), zero = _mm_setzero_si128();
  while (s.size() - i >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(v, high), zero),
                               _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (int mask = _mm_movemask_epi8(hit)) return i + static_cast<size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  for (; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') break;
  }
  return i;
}

// Reads the usual text, valid UTF-8 JSON without a remark from either decoder, in one pass,
// into the value that DomReader would build (the literal -0 as the float -0, a later duplicate
// key in the place of the first), each plain string copied once at its exact size. It gives up
// on anything else (a syntax error, a number past the doubles or the integers, an escaped UTF-16
// half that is not part of a pair, nesting past fastDepth), and the careful reading takes over.
template <class J>
class FastReader {
 public:
  explicit FastReader(std::string_view s) : s_(s) {}

  std::optional<J> read() {
    J out;
    skipSpace();
    if (!value(out, 0)) return std::nullopt;
    skipSpace();
    if (i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  // Deeper texts are read by the careful reading, which needs no stack for its depth.
  static constexpr size_t fastDepth = 256;

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void skipSpace() {
    while (i_ < s_.size() && isJsonSpace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }

  bool value(J& out, size_t depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = J(std::move(text));
        return true;
      }
      case 't': return literal("true", out, J(true));
      case 'f': return literal("false", out, J(false));
      case 'n': return literal("null", out, J(nullptr));
      default: return number(out);
    }
  }

  bool literal(std::string_view word, J& out, J v) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    out = std::move(v);
    return true;
  }

  bool object(J& out, size_t depth) {
    if (depth > fastDepth) return false;
    ++i_;
    out = J::object();
    skipSpace();
    if (at('}')) return ++i_, true;
    KeySlots<J> keys;
    for (;;) {
      if (!at('"')) return false;
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (!at(':')) return false;
      ++i_;
      skipSpace();
      if (!value(keys.slot(out, std::move(key)), depth)) return false;
      skipSpace();
      if (at('}')) return ++i_, true;
      if (!at(',')) return false;
      ++i_;
      skipSpace();
    }
  }

  bool array(J& out, size_t depth) {
    if (depth > fastDepth) return false;
    ++i_;
    out = J::array();
    skipSpace();
    if (at(']')) return ++i_, true;
    for (;;) {
      out.push_back(J());
      if (!value(out.back(), depth)) return false;
      skipSpace();
      if (at(']')) return ++i_, true;
      if (!at(',')) return false;
      ++i_;
      skipSpace();
    }
  }

  bool string(std::string& out) {
    size_t start = ++i_;
    size_t end = skipStringRun(s_, start);
    out.assign(s_.data() + start, end - start);
    i_ = end;
    for (;;) {
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      if (c == '"') return ++i_, true;
      if (c != '\\' || !escape(out)) return false;  // a control byte, or a bad escape
      end = skipStringRun(s_, i_);
      out.append(s_.data() + i_, end - i_);
      i_ = end;
    }
  }

  bool escape(std::string& out) {
    if (i_ + 1 >= s_.size()) return false;
    const size_t at = i_;
    char c = s_[i_ + 1];
    i_ += 2;
    switch (c) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    int unit = escapedUnit(s_, at);
    if (unit < 0) return false;
    i_ += 4;
    char32_t rune = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      int low = unit <= 0xDBFF ? escapedUnit(s_, i_) : -1;
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i_ += 6;
      rune = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
    }
    appendRune(out, rune);
    return true;
  }

  bool number(J& out) {
    size_t start = i_;
    bool negative = at('-');
    if (negative) ++i_;
    auto digits = [&] {
      size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (at('0')) {
      ++i_;
    } else if (digits() == 0) {
      return false;
    }
    bool whole = true;
    if (at('.')) {
      ++i_;
      if (digits() == 0) return false;
      whole = false;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (digits() == 0) return false;
      whole = false;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (whole && negative) {
      int64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec != std::errc() || r.ptr != last) return false;
      out = v == 0 ? J(-0.0) : J(v);
    } else if (whole) {
      uint64_t v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec != std::errc() || r.ptr != last) return false;
      out = J(v);
    } else {
      double v = 0;
      if (auto r = std::from_chars(first, last, v); r.ec != std::errc() || r.ptr != last || !std::isfinite(v))
        return false;
      out = J(v);
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

// `text` is `input` as readableText made it.
template <class J>
Result<J> readCarefully(std::string_view input, std::string_view text) {
  // nlohmann skips a byte-order mark and takes a NUL byte for the end of the text; to Go's
  // decoder both are no JSON (a NUL byte can stand nowhere in a JSON text).
  if (text.starts_with("\xEF\xBB\xBF")) return fail(syntaxError(input, text, 1));
  if (size_t nul = text.find('\0'); nul != std::string::npos) return fail(syntaxError(input, text, nul + 1));
  if (tooDeep(text)) return fail(Error(jsonSyntaxError(input).value_or("exceeded max depth"), ErrorKind::json));
  try {
    J out;
    DomReader<J> reader(out);
    J::sax_parse(text.begin(), text.end(), &reader);
    return out;
  } catch (const nlohmann::json::parse_error& e) {
    return fail(syntaxError(input, text, e.byte));
  } catch (const nlohmann::json::out_of_range& e) {
    // A number too large for a double: Go's decoder takes the text and then fails to store it,
    // once the whole text has passed its syntax check.
    if (auto goError = jsonSyntaxError(input)) return fail(Error(std::move(*goError), ErrorKind::json));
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

template <class J>
Result<J> parseAs(std::string_view input) {
  std::string storage;
  std::string_view text = readableText(input, storage);
  if (auto fast = FastReader<J>(text).read()) return std::move(*fast);
  return readCarefully<J>(input, text);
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

Json takeGenericValue(OrderedJson& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array: {
      Json out = Json::array();
      for (auto& e : v) out.push_back(takeGenericValue(e));
      return out;
    }
    case nlohmann::json::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = takeGenericValue(it.value());
      return out;
    }
    case nlohmann::json::value_t::string: return Json(std::move(v.get_ref<std::string&>()));
    default: return toGeneric(v);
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

// The syntax error that Go's decoder reports for the text, found by its own state machine, so
// that the words and the byte named are Go's; none when Go would read the text.
std::optional<std::string> jsonSyntaxError(std::string_view text) {
  enum class St {
    beginValue, beginValueOrEmpty, beginStringOrEmpty, beginString, endValue, endTop,
    inString, inStringEsc, escU, escU1, escU12, escU123, neg, one, zero, dot, dot0, e, eSign, e0,
    t, tr, tru, f, fa, fal, fals, n, nu, nul
  };
  enum Parse : unsigned char { objectKey, objectValue, arrayValue };
  std::vector<Parse> stack;
  St st = St::beginValue;
  bool endTop = false;
  std::optional<std::string> err;
  auto error = [&](unsigned char c, std::string_view context) {
    err = fmt::format("invalid character {} {}", quotedByte(c), context);
    return false;
  };
  auto push = [&](unsigned char c, Parse p) {
    stack.push_back(p);
    return stack.size() <= maxDepth || error(c, "exceeded max depth");
  };
  auto pop = [&] {
    stack.pop_back();
    if (stack.empty()) st = St::endTop, endTop = true;
    else st = St::endValue;
  };
  // One byte; false once the text is refused. A state that hands the byte on to the next state
  // changes `st` and goes round again.
  auto step = [&](unsigned char c) -> bool {
    for (;;) switch (st) {
      case St::beginValueOrEmpty:
        if (isJsonSpace(c)) return true;
        if (c == ']') {
          st = St::endValue;
          continue;
        }
        [[fallthrough]];
      case St::beginValue:
        if (isJsonSpace(c)) return true;
        switch (c) {
          case '{': st = St::beginStringOrEmpty; return push(c, objectKey);
          case '[': st = St::beginValueOrEmpty; return push(c, arrayValue);
          case '"': st = St::inString; return true;
          case '-': st = St::neg; return true;
          case '0': st = St::zero; return true;
          case 't': st = St::t; return true;
          case 'f': st = St::f; return true;
          case 'n': st = St::n; return true;
          default: break;
        }
        if (c >= '1' && c <= '9') return st = St::one, true;
        return error(c, "looking for beginning of value");
      case St::beginStringOrEmpty:
        if (isJsonSpace(c)) return true;
        if (c == '}') {
          stack.back() = objectValue;
          st = St::endValue;
          continue;
        }
        [[fallthrough]];
      case St::beginString:
        if (isJsonSpace(c)) return true;
        if (c == '"') return st = St::inString, true;
        return error(c, "looking for beginning of object key string");
      case St::endValue:
        if (stack.empty()) {
          st = St::endTop, endTop = true;
          continue;
        }
        if (isJsonSpace(c)) return true;
        switch (stack.back()) {
          case objectKey:
            if (c == ':') return stack.back() = objectValue, st = St::beginValue, true;
            return error(c, "after object key");
          case objectValue:
            if (c == ',') return stack.back() = objectKey, st = St::beginString, true;
            if (c == '}') return pop(), true;
            return error(c, "after object key:value pair");
          case arrayValue:
            if (c == ',') return st = St::beginValue, true;
            if (c == ']') return pop(), true;
            return error(c, "after array element");
        }
        return true;
      case St::endTop:
        // Go complains here and stops at the next byte or at the end; the text is refused either way.
        return isJsonSpace(c) || error(c, "after top-level value");
      case St::inString:
        if (c == '"') return st = St::endValue, true;
        if (c == '\\') return st = St::inStringEsc, true;
        return c >= 0x20 || error(c, "in string literal");
      case St::inStringEsc:
        if (c == 'u') return st = St::escU, true;
        if (std::string_view("bfnrt\\/\"").find(static_cast<char>(c)) != std::string_view::npos)
          return st = St::inString, true;
        return error(c, "in string escape code");
      case St::escU:
      case St::escU1:
      case St::escU12:
      case St::escU123:
        if (!isHex(c)) return error(c, "in \\u hexadecimal character escape");
        st = st == St::escU ? St::escU1 : st == St::escU1 ? St::escU12 : st == St::escU12 ? St::escU123 : St::inString;
        return true;
      case St::neg:
        if (c == '0') return st = St::zero, true;
        if (c >= '1' && c <= '9') return st = St::one, true;
        return error(c, "in numeric literal");
      case St::one:
        if (c >= '0' && c <= '9') return true;
        [[fallthrough]];
      case St::zero:
        if (c == '.') return st = St::dot, true;
        if (c == 'e' || c == 'E') return st = St::e, true;
        st = St::endValue;
        continue;
      case St::dot:
        if (c >= '0' && c <= '9') return st = St::dot0, true;
        return error(c, "after decimal point in numeric literal");
      case St::dot0:
        if (c >= '0' && c <= '9') return true;
        if (c == 'e' || c == 'E') return st = St::e, true;
        st = St::endValue;
        continue;
      case St::e:
        if (c == '+' || c == '-') return st = St::eSign, true;
        [[fallthrough]];
      case St::eSign:
        if (c >= '0' && c <= '9') return st = St::e0, true;
        return error(c, "in exponent of numeric literal");
      case St::e0:
        if (c >= '0' && c <= '9') return true;
        st = St::endValue;
        continue;
      case St::t: return c == 'r' ? (st = St::tr, true) : error(c, "in literal true (expecting 'r')");
      case St::tr: return c == 'u' ? (st = St::tru, true) : error(c, "in literal true (expecting 'u')");
      case St::tru: return c == 'e' ? (st = St::endValue, true) : error(c, "in literal true (expecting 'e')");
      case St::f: return c == 'a' ? (st = St::fa, true) : error(c, "in literal false (expecting 'a')");
      case St::fa: return c == 'l' ? (st = St::fal, true) : error(c, "in literal false (expecting 'l')");
      case St::fal: return c == 's' ? (st = St::fals, true) : error(c, "in literal false (expecting 's')");
      case St::fals: return c == 'e' ? (st = St::endValue, true) : error(c, "in literal false (expecting 'e')");
      case St::n: return c == 'u' ? (st = St::nu, true) : error(c, "in literal null (expecting 'u')");
      case St::nu: return c == 'l' ? (st = St::nul, true) : error(c, "in literal null (expecting 'l')");
      case St::nul: return c == 'l' ? (st = St::endValue, true) : error(c, "in literal null (expecting 'l')");
    }
  };
  for (char c : text)
    if (!step(static_cast<unsigned char>(c))) return err;
  // At the end Go feeds one space, which completes a number or a literal's last letter.
  if (endTop) return std::nullopt;
  if (!step(' ')) return err;
  if (endTop) return std::nullopt;
  return std::string("unexpected end of JSON input");
}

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
            // A second spelling of the key adds to the map read first, as Go decodes into a map
            // it already holds.
            if (out && out->is_object()) {
              for (auto it = v.begin(); it != v.end(); ++it) (*out)[it.key()] = toGeneric(it.value());
            } else {
              out = toGeneric(v);
            }
            return std::nullopt;
          }};
}

namespace {

// Finds how the text wrote the number under one key of its top-level object (the last of a
// repeated key): Go names a number in a type error as written, which the parsed value no longer
// holds ("1e3" reads back as 1000).
struct TopLevelNumberText {
  using J = OrderedJson;
  std::string_view wanted;
  std::optional<std::string> found;
  size_t depth = 0;
  bool underWanted = false;

  bool value() {
    if (depth == 1) underWanted = false;
    return true;
  }
  bool number(std::string text) {
    if (depth == 1 && underWanted) found = std::move(text);
    return value();
  }
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  // nlohmann reads every number without a sign as unsigned, so a signed zero was written "-0".
  bool number_integer(J::number_integer_t v) { return number(v == 0 ? "-0" : std::to_string(v)); }
  bool number_unsigned(J::number_unsigned_t v) { return number(std::to_string(v)); }
  bool number_float(J::number_float_t, const J::string_t& text) { return number(text); }
  bool string(J::string_t&) { return value(); }
  bool binary(J::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    value();
    ++depth;
    return true;
  }
  bool key(J::string_t& k) {
    if (depth == 1) underWanted = k == wanted;
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) { return start_object(0); }
  bool end_array() { return end_object(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

using NumberText = std::function<std::optional<std::string>(std::string_view key)>;

Status readRecord(const OrderedJson& value, std::string_view typeName, const std::vector<JsonField>& fields,
                  const NumberText& numberText) {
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
    auto goType = target->set(it.value());
    if (!goType || first) continue;
    bool numericTarget = *goType == "uint64" || *goType == "int64" || *goType == "float64";
    std::string word = jsonTypeWord(it.value(), numericTarget);
    if (numericTarget && it.value().is_number() && numberText)
      if (auto written = numberText(it.key())) word = "number " + *written;
    first = Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", word, typeName,
                              target->name, *goType),
                  ErrorKind::json);
  }
  if (first) return fail(*first);
  return {};
}

}  // namespace

Json takeGeneric(OrderedJson& value) { return takeGenericValue(value); }

std::optional<OrderedJson> readJsonFast(std::string_view text) {
  std::string storage;
  return FastReader<OrderedJson>(readableText(text, storage)).read();
}

Result<OrderedJson> readJsonCarefully(std::string_view text) {
  std::string storage;
  return readCarefully<OrderedJson>(text, readableText(text, storage));
}

std::string formatPlainDouble(double f) {
  std::string out;
  appendPlainDouble(out, f);
  return out;
}

Status readJsonRecord(const OrderedJson& value, std::string_view typeName,
                      const std::vector<JsonField>& fields) {
  return readRecord(value, typeName, fields, nullptr);
}

Status readJsonRecord(std::string_view text, std::string_view typeName,
                      const std::vector<JsonField>& fields) {
  auto v = parseJsonOrdered(text);
  if (!v) return fail(v.error());
  return readRecord(*v, typeName, fields, [text](std::string_view key) {
    // Only on a type error: the text is read once more, as the parser read it.
    TopLevelNumberText finder;
    finder.wanted = key;
    OrderedJson::sax_parse(readableText(text), &finder);
    return finder.found;
  });
}

}  // namespace tandem
