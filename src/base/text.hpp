// Unicode text helpers with Go's meaning (code points, simple case folding, white space,
// categories) on UTF-8 strings, through ICU; invalid bytes read as U+FFFD, one byte each.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tandem {

inline constexpr char32_t runeError = 0xFFFD;

#if defined(__SSE2__)
// Of the sixteen bytes at `p`, a bit for each that skipPlainJsonText stops at.
inline unsigned jsonStopMask16(const char* p, bool markup) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed: bytes of 0x80 and above are negative, so one compare finds them and control bytes.
  __m128i hit = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  if (markup)
    hit = _mm_or_si128(hit, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('&')))));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// Of each byte, whether skipPlainJsonText stops at it always or only with `markup`.
inline constexpr unsigned char jsonStopAlways = 1, jsonStopMarkup = 2;
inline constexpr struct JsonStopBytes {
  unsigned char bits[256];
  constexpr JsonStopBytes() : bits{} {
    for (int c = 0; c < 256; ++c) bits[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' ? jsonStopAlways : 0;
    for (int c : {'<', '>', '&'}) bits[c] = jsonStopMarkup;
  }
  constexpr unsigned char operator[](unsigned char c) const { return bits[c]; }
} jsonStopBytes;

// The index of the first byte from `i` on that a JSON string reader or writer must look at:
// a control byte, a non-ASCII byte, '"' or '\\', and with `markup` also '<', '>' and '&';
// s.size() when there is none. Sixteen bytes at a time: large packets are mostly plain text.
inline size_t skipPlainJsonText(std::string_view s, size_t i, bool markup) {
#if defined(__SSE2__)
  for (; s.size() - i >= 16; i += 16)
    if (unsigned mask = jsonStopMask16(s.data() + i, markup)) return i + static_cast<size_t>(__builtin_ctz(mask));
#endif
  const unsigned stops = markup ? jsonStopAlways | jsonStopMarkup : jsonStopAlways;
  while (i < s.size() && (jsonStopBytes[static_cast<unsigned char>(s[i])] & stops) == 0) ++i;
  return i;
}

// Decodes the code point at `i` and advances `i` past it: an invalid or truncated sequence, an
// overlong form or a surrogate reads as U+FFFD and advances one byte (Go's utf8.DecodeRune).
char32_t decodeRune(std::string_view s, size_t& i);
// Appends the UTF-8 form of `c` (U+FFFD for a surrogate or a value past U+10FFFF).
void appendRune(std::string& out, char32_t c);
// Go's utf8.RuneCountInString: an invalid byte counts as one.
size_t runeCount(std::string_view s);
// Go's utf8.ValidString.
bool validUtf8(std::string_view s);
// The text with every invalid byte replaced by U+FFFD.
std::string toValidUtf8(std::string_view s);

// Go's strings.TrimSpace: Unicode white space removed at both ends; an invalid byte is not space.
std::string_view trimSpace(std::string_view s);
// Go's strings.Fields: the runs of text between Unicode white space.
std::vector<std::string_view> fields(std::string_view s);
// Go's strings.EqualFold: equal under Unicode simple case folding.
bool equalFold(std::string_view a, std::string_view b);
// Go's strings.ToLower / ToUpper: each code point mapped on its own (invalid bytes become U+FFFD).
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
// One code point, as Go's unicode package judges it.
char32_t toLowerRune(char32_t c);
char32_t foldRune(char32_t c);  // simple case folding
bool isSpaceRune(char32_t c);   // unicode.IsSpace
bool isLetterRune(char32_t c);  // unicode.IsLetter: category L
bool isNumberRune(char32_t c);  // unicode.IsNumber: category N
bool isDigitRune(char32_t c);   // unicode.IsDigit: category Nd
bool isPrintRune(char32_t c);   // unicode.IsPrint: L, M, N, P, S and the ASCII space
bool isControlRune(char32_t c); // unicode.IsControl: C0, DEL and C1

// Go's strconv.Quote, which %q prints for a string: double quotes, the escapes \a \b \f \n \r
// \t \v \\ \", printable code points as they are, others as \xNN (invalid bytes), \uNNNN or
// \UNNNNNNNN.
std::string quoteGo(std::string_view s);

// A float as Go's %v prints it: the shortest form that reads back the same, in %e form
// ("1e+06", "1.5e-05") when the decimal exponent is below -4 or at least 6, else plain ("0.5",
// "123456"); "NaN", "+Inf", "-Inf".
std::string formatGoFloat(double f);

}  // namespace tandem
