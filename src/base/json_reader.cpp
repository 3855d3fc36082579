// The JSON parsers: a one-pass reading of the usual text and nlohmann's careful reading of any
// other, both building the value Go's decoder would, with Go's words for a text they refuse.
#include "base/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_escape.hpp"
#include "base/json_scanner.hpp"
#include "base/text.hpp"

namespace tandem {
namespace {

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
      if (++depth > jsonMaxDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

bool jsonHoldsMoreValuesThan(std::string_view text, size_t limit) {
  if (limit == 0) return !text.empty();
  size_t below = 0;  // values besides the root
  bool inString = false;
  bool opened = false;  // after "[" or "{": the next token decides whether it holds a first value
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (opened) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      opened = false;
      if (c != ']' && c != '}') ++below;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') opened = true;
    else if (c == ',') ++below;
    if (below >= limit) return true;
  }
  return false;
}

namespace {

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
  explicit KeySlots(bool) {}
  J& slot(J& object, std::string&& key) { return object[std::move(key)]; }
};

// For the record reader a repeated key gets a slot of its own at its place, so that the object
// holds every key in the order of the text.
template <>
class KeySlots<OrderedJson> {
 public:
  explicit KeySlots(bool forRecords) : forRecords_(forRecords) {}
  OrderedJson& slot(OrderedJson& object, std::string&& key) {
    auto& entries = static_cast<Entries&>(object.get_ref<OrderedJson::object_t&>());
    if (forRecords_) {
      entries.emplace_back(std::move(key), OrderedJson());
      return entries.back().second;
    }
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

  bool forRecords_;
  std::optional<std::set<size_t, ByKey>> index_;
};

// Builds the value as nlohmann's own parser does (a later duplicate key overwrites the value in
// the place of the first), with two differences: the literal -0 becomes the float -0, as Go reads
// it, where nlohmann takes it as the signed integer 0 (the only literal that yields a signed
// zero) and it would be written back as "0"; and strings are moved out of the lexer instead of
// copied, so a large string (a base64 upload) is not held twice.
// For the record reader the numbers past the largest double were written "0" in the text it
// parses; `oversized` gives their texts by their place among the numbers, and they are kept as
// the fast reading keeps them.
template <class J>
class DomReader {
 public:
  DomReader(J& root, bool forRecords, const std::map<size_t, std::string>* oversized = nullptr)
      : root_(root), forRecords_(forRecords), oversized_(oversized) {}
  bool null() { return put(J(nullptr)); }
  bool boolean(bool v) { return put(J(v)); }
  // Called for negative literals only, so 0 here is the literal -0.
  bool number_integer(typename J::number_integer_t v) {
    if (auto big = nextOversized()) return put(std::move(*big));
    return v == 0 ? put(J(-0.0)) : put(J(v));
  }
  bool number_unsigned(typename J::number_unsigned_t v) {
    if (auto big = nextOversized()) return put(std::move(*big));
    return put(J(v));
  }
  bool number_float(typename J::number_float_t v, const typename J::string_t&) {
    if (auto big = nextOversized()) return put(std::move(*big));
    return put(J(v));
  }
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
    open_.push_back(Open{place(std::move(v)), KeySlots<J>(forRecords_)});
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

  std::optional<J> nextOversized() {
    if (!oversized_) return std::nullopt;
    auto it = oversized_->find(numbers_++);
    if (it == oversized_->end()) return std::nullopt;
    return J::binary(std::vector<std::uint8_t>(it->second.begin(), it->second.end()));
  }

  J& root_;
  bool forRecords_;
  const std::map<size_t, std::string>* oversized_;
  size_t numbers_ = 0;  // numbers read so far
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

}  // namespace

// The text as the parser reads it: invalid UTF-8 and lone UTF-16 halves read as U+FFFD.
std::string readableText(std::string_view input) {
  std::string text = toValidUtf8(input);
  replaceLoneSurrogates(text);
  return text;
}

namespace {

// The same, copied into `storage` only when something in it reads otherwise.
std::string_view readableText(std::string_view input, std::string& storage) {
  if (validUtf8(input) && nextLoneSurrogate(input, 0) == std::string_view::npos) return input;
  storage = tandem::readableText(input);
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
  FastReader(std::string_view s, bool forRecords) : s_(s), forRecords_(forRecords) {}

  // Whether the value read holds a number past the doubles (read for records only).
  bool sawOversized() const { return sawOversized_; }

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
    KeySlots<J> keys(forRecords_);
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

  bool escape(std::string& out) { return readJsonEscape(s_, i_, out); }

  bool number(J& out) {
    JsonNumber n;
    size_t start = i_;
    bool tooLarge = false;
    if (readJsonNumber(s_, i_, n, forRecords_ ? &tooLarge : nullptr)) {
      std::visit([&](auto v) { out = J(v); }, n);
      return true;
    }
    if (!tooLarge) return false;
    sawOversized_ = true;
    // For the record reader a number past the doubles is kept as its text (a binary value, which
    // no JSON text gives): Go fails only the field that takes it and ignores it under other keys.
    out = J::binary(std::vector<std::uint8_t>(s_.begin() + start, s_.begin() + i_));
    return true;
  }

  std::string_view s_;
  bool forRecords_;
  bool sawOversized_ = false;
  size_t i_ = 0;
};

// `text` is `input` as readableText made it.
template <class J>
Result<J> readCarefully(std::string_view input, std::string_view text, bool forRecords = false,
                        bool* sawOversized = nullptr) {
  // nlohmann skips a byte-order mark and takes a NUL byte for the end of the text; to Go's
  // decoder both are no JSON (a NUL byte can stand nowhere in a JSON text).
  if (text.starts_with("\xEF\xBB\xBF")) return fail(syntaxError(input, text, 1));
  if (size_t nul = text.find('\0'); nul != std::string::npos) return fail(syntaxError(input, text, nul + 1));
  if (tooDeep(text)) return fail(Error(jsonSyntaxError(input).value_or("exceeded max depth"), ErrorKind::json));
  try {
    J out;
    if (forRecords) {
      if (auto replaced = withoutOversizedNumbers(text); !replaced.numbers.empty()) {
        if (sawOversized) *sawOversized = true;
        DomReader<J> reader(out, forRecords, &replaced.numbers);
        J::sax_parse(replaced.text.begin(), replaced.text.end(), &reader);
        return out;
      }
    }
    DomReader<J> reader(out, forRecords);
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
Result<J> parseAs(std::string_view input, bool forRecords = false, bool* sawOversized = nullptr) {
  std::string storage;
  std::string_view text = readableText(input, storage);
  FastReader<J> reader(text, forRecords);
  if (auto fast = reader.read()) {
    if (sawOversized) *sawOversized = reader.sawOversized();
    return std::move(*fast);
  }
  return readCarefully<J>(input, text, forRecords, sawOversized);
}

}  // namespace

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

namespace {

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

}  // namespace

void numbersToDoubles(Json& value) {
  auto toDouble = [](Json& v) {
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>()) : static_cast<double>(v.get<int64_t>());
  };
  if (!value.is_structured()) {
    if (value.is_number_integer()) toDouble(value);
    return;
  }
  // A worklist rather than recursion: a text may nest ten thousand levels deep. Only numbers are
  // replaced, so the pointers into the containers stay valid.
  std::vector<Json*> pending{&value};
  while (!pending.empty()) {
    Json& v = *pending.back();
    pending.pop_back();
    if (v.is_number_integer())
      toDouble(v);
    else if (v.is_structured())
      for (auto& e : v) pending.push_back(&e);
  }
}

Result<Json> parseJson(std::string_view text) {
  auto v = parseAs<Json>(text);
  if (v) numbersToDoubles(*v);
  return v;
}

Result<OrderedJson> parseJsonOrdered(std::string_view text) { return parseAs<OrderedJson>(text); }

Result<OrderedJson> parseJsonForRecords(std::string_view text, bool& sawOversized) {
  sawOversized = false;
  return parseAs<OrderedJson>(text, true, &sawOversized);
}

std::string_view oversizedNumberText(const OrderedJson& v) {
  if (!v.is_binary()) return {};
  const auto& bytes = v.get_binary();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Json takeGeneric(OrderedJson& value) { return takeGenericValue(value); }

std::optional<OrderedJson> readJsonFast(std::string_view text) {
  std::string storage;
  return FastReader<OrderedJson>(readableText(text, storage), false).read();
}

Result<OrderedJson> readJsonCarefully(std::string_view text) {
  std::string storage;
  return readCarefully<OrderedJson>(text, readableText(text, storage));
}

bool readJsonEscape(std::string_view s, size_t& i, std::string& out) {
  if (i + 1 >= s.size()) return false;
  char c = s[i + 1];
  if (char plain = jsonEscapedChar(c)) {
    out += plain;
    i += 2;
    return true;
  }
  if (c != 'u') return false;
  int unit = escapedUnit(s, i);
  if (unit < 0) return false;
  size_t at = i + 6;
  char32_t rune = static_cast<char32_t>(unit);
  if (unit >= 0xD800 && unit <= 0xDFFF) {
    int low = unit <= 0xDBFF ? escapedUnit(s, at) : -1;
    if (low < 0xDC00 || low > 0xDFFF) return false;
    at += 6;
    rune = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
  }
  appendRune(out, rune);
  i = at;
  return true;
}

OversizedNumbers withoutOversizedNumbers(std::string_view text) {
  OversizedNumbers out;
  size_t numbers = 0;
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    size_t end = i;
    JsonNumber n;
    bool tooLarge = false;
    if (!readJsonNumber(text, end, n, &tooLarge) && !tooLarge) {
      // No number stands here: the parser refuses the text at this byte anyway.
      ++i;
      continue;
    }
    if (tooLarge) {
      if (out.numbers.empty()) out.text.reserve(text.size());
      out.text.append(text.substr(copied, i - copied));
      out.text += '0';
      out.numbers.emplace(numbers, std::string(text.substr(i, end - i)));
      copied = end;
    }
    ++numbers;
    i = end;
  }
  if (!out.numbers.empty()) out.text.append(text.substr(copied));
  return out;
}

bool readJsonNumber(std::string_view s, size_t& i, JsonNumber& out, bool* tooLarge) {
  size_t at = i;
  auto is = [&](char c) { return at < s.size() && s[at] == c; };
  auto digits = [&] {
    size_t from = at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    return at - from;
  };
  bool negative = is('-');
  if (negative) ++at;
  if (is('0')) {
    ++at;
  } else if (digits() == 0) {
    return false;
  }
  bool whole = true;
  if (is('.')) {
    ++at;
    if (digits() == 0) return false;
    whole = false;
  }
  if (is('e') || is('E')) {
    ++at;
    if (is('+') || is('-')) ++at;
    if (digits() == 0) return false;
    whole = false;
  }
  const char* first = s.data() + i;
  const char* last = s.data() + at;
  bool fits = true;
  if (whole && negative) {
    int64_t v = 0;
    auto r = std::from_chars(first, last, v);
    fits = r.ec == std::errc() && r.ptr == last;
    if (fits) out = v == 0 ? JsonNumber(-0.0) : JsonNumber(v);
  } else if (whole) {
    uint64_t v = 0;
    auto r = std::from_chars(first, last, v);
    fits = r.ec == std::errc() && r.ptr == last;
    if (fits) out = v;
  } else {
    double v = 0;
    auto r = std::from_chars(first, last, v);
    fits = r.ec == std::errc() && r.ptr == last && std::isfinite(v);
    if (fits) out = v;
  }
  if (!fits) {
    if (!tooLarge) return false;
    // Well formed but past 64 bits or tiny: a double holds it, as the careful reading gives it,
    // unless it is past the doubles.
    double v = std::strtod(std::string(first, last).c_str(), nullptr);
    i = at;
    if (std::isinf(v)) {
      *tooLarge = true;
      return false;
    }
    out = v;
  }
  i = at;
  return true;
}

}  // namespace tandem
