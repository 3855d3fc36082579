#include "base/json_scanner.hpp"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tandem {
namespace {

bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool isJsonSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string quotedByte(unsigned char b) {
  if (b == '\'') return R"('\'')";
  if (b == '"') return R"('"')";
  std::string rune;
  appendRune(rune, b);
  std::string quoted = quoteGo(rune);
  quoted.front() = quoted.back() = '\'';
  return quoted;
}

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
    return stack.size() <= jsonMaxDepth || error(c, "exceeded max depth");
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

}  // namespace tandem
