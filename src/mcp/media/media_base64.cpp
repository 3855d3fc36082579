/*
 * Converts between bytes and padded base64. Both directions move three bytes as one 24-bit value
 * of four 6-bit digits. The decoder takes whole groups in a fast loop and falls back to single
 * characters for line breaks, padding and errors, so the offset in an error is that of the very
 * character at fault.
 */
#include "mcp/media/media_base64.hpp"

#include <array>
#include <cstdint>

namespace tandem {
namespace {

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t invalid = 0xFF;
constexpr uint8_t padding = 0xFE;
constexpr uint8_t lineBreak = 0xFD;

// Maps a byte to its digit 0 to 63, or to one of the marks from 0xFD up, so a single comparison
// with 64 tells digits from all the rest. Built at compile time.
constexpr std::array<uint8_t, 256> decodeTable = [] {
  std::array<uint8_t, 256> t{};
  t.fill(invalid);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  t['='] = padding;
  t['\r'] = lineBreak;
  t['\n'] = lineBreak;
  return t;
}();

std::unexpected<Error> corrupt(size_t at) { return failf("illegal base64 data at input byte {}", at); }

}  // namespace

std::string mcpMediaBase64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 5 bytes give 7 / 3 * 4 = 8 characters.
  out.resize((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
    out[o++] = alphabet[v >> 18 & 63];
    out[o++] = alphabet[v >> 12 & 63];
    out[o++] = alphabet[v >> 6 & 63];
    out[o++] = alphabet[v & 63];
  }
  if (size_t rest = n - i; rest > 0) {
    // The absent bytes count as zero bits: "M" (0x4D) gives the digits 19 and 16, then two pads,
    // "TQ==".
    uint32_t v = uint32_t(in[i]) << 16 | (rest == 2 ? uint32_t(in[i + 1]) << 8 : 0);
    out[o++] = alphabet[v >> 18 & 63];
    out[o++] = alphabet[v >> 12 & 63];
    out[o++] = rest == 2 ? alphabet[v >> 6 & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

Result<std::string> mcpMediaBase64Decode(std::string_view text) {
  std::string out;
  out.resize(text.size() / 4 * 3 + 3);  // at least the decoded length; cut to it at the end
  size_t o = 0;
  const auto* in = reinterpret_cast<const uint8_t*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  uint32_t group = 0;
  int have = 0;  // characters of the current group of four
  while (i < n) {
    // Whole groups of four plain characters at once: an upload is mostly nothing else.
    if (have == 0) {
      while (n - i >= 4) {
        uint8_t a = decodeTable[in[i]], b = decodeTable[in[i + 1]], c = decodeTable[in[i + 2]], e = decodeTable[in[i + 3]];
        // The OR of four digits stays below 64, while a mark in any place lifts it above. `i` has
        // not moved, so the slow path sees the same four characters again.
        if ((a | b | c | e) >= 64) break;
        uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | e;
        out[o++] = static_cast<char>(v >> 16);
        out[o++] = static_cast<char>(v >> 8 & 0xFF);
        out[o++] = static_cast<char>(v & 0xFF);
        i += 4;
      }
      // The fast loop may have used up the text; reading on would pass its end.
      if (i >= n) break;
    }
    uint8_t d = decodeTable[in[i]];
    if (d == lineBreak) {
      ++i;
      continue;
    }
    if (d == invalid) return corrupt(i);
    if (d == padding) {
      // "=" only as the third or fourth character; "xx=" needs a second "=".
      if (have < 2) return corrupt(i);
      // Two digits need two pads and three need one; line breaks may stand between them.
      int pads = 4 - have;
      size_t at = i;
      for (int p = 0; p < pads; ++p) {
        while (at < n && decodeTable[in[at]] == lineBreak) ++at;
        if (at >= n) return corrupt(n);
        if (decodeTable[in[at]] != padding) return corrupt(at);
        ++at;
      }
      while (at < n && decodeTable[in[at]] == lineBreak) ++at;
      if (at < n) return corrupt(at);  // nothing may follow the padding
      // Moves the digits to the top of the 24 bits: for "TQ==" the group 0x4D0 shifted by 12 is
      // 0x4D0000, whose top byte is "M". Three digits yield a second byte.
      group <<= 6 * pads;
      out[o++] = static_cast<char>(group >> 16);
      if (have == 3) out[o++] = static_cast<char>(group >> 8 & 0xFF);
      out.resize(o);
      return out;
    }
    group = group << 6 | d;
    if (++have == 4) {
      out[o++] = static_cast<char>(group >> 16);
      out[o++] = static_cast<char>(group >> 8 & 0xFF);
      out[o++] = static_cast<char>(group & 0xFF);
      group = 0;
      have = 0;
    }
    ++i;
  }
  // The text ended inside a group without padding, so its length is reported as the offset.
  if (have != 0) return corrupt(n);
  out.resize(o);
  return out;
}

}  // namespace tandem
