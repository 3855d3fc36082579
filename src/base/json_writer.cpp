// The JSON writer: compact output as Go writes it, one escaping for every string.
#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"

namespace tandem {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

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

// How a string literal holds an ASCII byte: as it is, as a backslash and a letter, or as \u00XX;
// bytes of 0x80 and above are looked at as UTF-8.
enum class ByteEscape : unsigned char { none, letter, hex, multibyte };
struct ByteEscapes {
  ByteEscape kind[256];
  char letter[256];
};
constexpr ByteEscapes makeByteEscapes() {
  ByteEscapes t{};
  for (int c = 0; c < 256; ++c) t.kind[c] = c < 0x20 ? ByteEscape::hex : c >= 0x80 ? ByteEscape::multibyte : ByteEscape::none;
  for (auto [c, letter] : {std::pair{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}}) {
    t.kind[static_cast<unsigned char>(c)] = ByteEscape::letter;
    t.letter[static_cast<unsigned char>(c)] = letter;
  }
  for (char c : {'<', '>', '&'}) t.kind[static_cast<unsigned char>(c)] = ByteEscape::hex;
  return t;
}
constexpr ByteEscapes byteEscapes = makeByteEscapes();

// What a sequence of `len` bytes (0: an invalid byte) of code point `cp` is written as when it is
// not written as it stands: U+FFFD for an invalid byte, and the two separators that end a line
// in JavaScript.
const char* multibyteEscape(size_t len, char32_t cp) {
  return len == 0 ? "\\ufffd" : cp == 0x2028 ? "\\u2028" : cp == 0x2029 ? "\\u2029" : nullptr;
}

// The string literal appended to `out`. The record of a tool written again as the text of its
// answer holds a quote every few bytes, where a run-by-run append would cost more than the rest
// of the answer: the bytes go straight into the string's free room, sixteen at a time, and of
// those that need escaping each is written from the table where it stands in its sixteen. When
// the room runs out the string grows as appends grow it, and a caller that reserved the exact
// length never grows it.
void appendEscaped(std::string& out, std::string_view s) {
  // Most strings (keys, names, ids) need no escape at all and are appended as they stand.
  size_t i = skipPlainJsonText(s, 0, true);
  if (i == s.size()) {
    out += '"';
    out.append(s);
    out += '"';
    return;
  }
  out += '"';
  out.append(s.data(), i);
  while (i < s.size()) {
    // Room for the rest as plain text, the least it can take.
    if (size_t want = out.size() + (s.size() - i); want > out.capacity())
      out.reserve(std::max(want + 6, 2 * out.capacity()));
    const size_t base = out.size();
    const size_t from = i;
    out.resize_and_overwrite(out.capacity(), [&](char* p, size_t n) {
      char* d = p + base;
      char* const limit = p + n;
      // Writes the byte (or UTF-8 sequence) at i and moves past it; false when its escape does
      // not fit in the room left.
      auto one = [&]() {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (byteEscapes.kind[c]) {
          case ByteEscape::none:
            if (d == limit) return false;
            *d++ = static_cast<char>(c);
            ++i;
            return true;
          case ByteEscape::letter:
            if (limit - d < 2) return false;
            d[0] = '\\';
            d[1] = byteEscapes.letter[c];
            d += 2;
            ++i;
            return true;
          case ByteEscape::hex:
            if (limit - d < 6) return false;
            std::memcpy(d, "\\u00", 4);
            d[4] = hexDigits[c >> 4];
            d[5] = hexDigits[c & 0xF];
            d += 6;
            ++i;
            return true;
          case ByteEscape::multibyte: break;
        }
        char32_t cp = 0;
        size_t len = utf8SequenceLength(s, i, &cp);
        const char* escape = multibyteEscape(len, cp);
        size_t written = escape ? 6 : len;
        if (static_cast<size_t>(limit - d) < written) return false;
        std::memcpy(d, escape ? escape : s.data() + i, written);
        d += written;
        i += len == 0 ? 1 : len;
        return true;
      };
      while (i < s.size()) {
#if defined(__SSE2__)
        // Sixteen bytes are read only where sixteen are left, and stored only where sixteen fit.
        if (s.size() - i >= 16 && limit - d >= 16) {
          const size_t block = i;
          const size_t stop = i + 16;
          unsigned mask = jsonStopMask16(s.data() + i, true);
          // All sixteen are stored; from each byte that needs a look on, they are stored again.
          std::memcpy(d, s.data() + i, 16);
          while (mask != 0) {
            const size_t at = block + static_cast<size_t>(__builtin_ctz(mask));
            d += at - i;
            i = at;
            if (!one()) return static_cast<size_t>(d - p);
            if (i >= stop) break;
            mask &= ~0u << (i - block);
            if (s.size() - i >= 16 && limit - d >= 16) {
              std::memcpy(d, s.data() + i, 16);
              continue;
            }
            // Too near the end of the text or of the room for sixteen: the rest one by one.
            while (i < stop)
              if (!one()) return static_cast<size_t>(d - p);
            break;
          }
          if (i < stop) {
            d += stop - i;
            i = stop;
          }
          continue;
        }
#endif
        if (!one()) break;
      }
      return static_cast<size_t>(d - p);
    });
    // The next byte's escape did not fit in what was left.
    if (i == from) out.reserve(2 * out.capacity() + 6);
  }
  out += '"';
}

// The shortest digits that read back to `f`, without exponent.
void appendPlainDouble(std::string& out, double f) {
  // What Go writes for them; a style whose arithmetic overflows (a shadow's distance near the
  // largest double) gets these, where the digit padding below would have failed the write.
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f > 0 ? "+Inf" : "-Inf";
    return;
  }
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

void appendJson(std::string& out, const Json& value) { appendValue(out, value); }

void appendJson(std::string& out, const OrderedJson& value) { appendValue(out, value); }

void appendJsonString(std::string& out, std::string_view text) { appendEscaped(out, text); }

size_t jsonStringLength(std::string_view text) {
  // What appendEscaped writes, counted from the same table.
  size_t n = 2;
  for (size_t i = 0; i < text.size();) {
#if defined(__SSE2__)
    // JSON text held as a string has a quote every few bytes: sixteen bytes at a time while the
    // only ones that need escaping are quotes and backslashes, each written with one more.
    for (; text.size() - i >= 16; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      const __m128i quotes = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
      if (jsonStopMask16(text.data() + i, true) != static_cast<unsigned>(_mm_movemask_epi8(quotes))) break;
      // Counted in the register (SSE2 has no population count): a one per quote, summed by halves.
      const __m128i sums = _mm_sad_epu8(_mm_and_si128(quotes, _mm_set1_epi8(1)), _mm_setzero_si128());
      n += 16 + static_cast<size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
    }
    if (i == text.size()) break;
#endif
    const size_t plain = skipPlainJsonText(text, i, true);
    n += plain - i;
    i = plain;
    if (i == text.size()) break;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (byteEscapes.kind[c]) {
      case ByteEscape::none: n += 1; break;
      case ByteEscape::letter: n += 2; break;
      case ByteEscape::hex: n += 6; break;
      case ByteEscape::multibyte: {
        char32_t cp = 0;
        const size_t len = utf8SequenceLength(text, i, &cp);
        n += multibyteEscape(len, cp) ? 6 : len;
        i += len == 0 ? 1 : len;
        continue;
      }
    }
    ++i;
  }
  return n;
}

std::string writeJsonString(std::string_view text) {
  std::string out;
  appendEscaped(out, text);
  return out;
}

std::string formatPlainDouble(double f) {
  std::string out;
  appendPlainDouble(out, f);
  return out;
}

}  // namespace tandem
