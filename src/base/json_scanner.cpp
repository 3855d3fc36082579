/*
 * Checks JSON syntax one byte at a time as a state machine and words its errors as Go does.
 * jsonSyntaxError feeds each byte to step, which passes it to the handler for state_; the handler
 * moves state_ on or refuses the byte. stack_ holds, for each open object or array, what it is
 * waiting for, so a finished value knows what may follow. After a refusal no byte is accepted, and
 * error_ keeps its reason. finish has to come after the last byte, because a truncated text may
 * have had no byte refused.
 */
#include "base/json_scanner.hpp"

#include <optional>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace tandem {
namespace {

bool isHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool isJsonSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The two quote characters are handled first because their escaping swaps inside single quotes: '
// needs the backslash and " does not. Any other byte is quoted as a rune by itself, and its outer
// quotes are then replaced.
std::string quotedByte(unsigned char b) {
  if (b == '\'') return R"('\'')";
  if (b == '"') return R"('"')";
  std::string rune;
  appendRune(rune, b);
  std::string quoted = quoteGo(rune);
  quoted.front() = quoted.back() = '\'';
  return quoted;
}

bool JsonScanner::step(unsigned char c) {
  switch (state_) {
    case State::beginValue: return beginValue(c);
    case State::beginValueOrEmpty: return beginValueOrEmpty(c);
    case State::beginStringOrEmpty: return beginStringOrEmpty(c);
    case State::beginString: return beginString(c);
    case State::endValue: return endValue(c);
    case State::endTop: return endTop(c);
    case State::inString: return inString(c);
    case State::inStringEsc: return inStringEsc(c);
    case State::inStringEscU: return inStringEscU(c);
    case State::neg: return neg(c);
    case State::one: return one(c);
    case State::zero: return zero(c);
    case State::dot: return dot(c);
    case State::dot0: return dot0(c);
    case State::e: return e(c);
    case State::eSign: return eSign(c);
    case State::e0: return e0(c);
    case State::literal: return literal(c);
    case State::refused: return false;
  }
  return false;
}

bool JsonScanner::finish() {
  if (state_ == State::refused) return false;
  if (state_ == State::endTop) return true;
  // Go feeds one space at the end, which completes a number or names what a literal lacks.
  if (!step(' ')) return false;
  // For the text 12 the space goes from one through zero and endValue to endTop, so the number
  // counts as complete.
  if (state_ == State::endTop) return true;
  // The space was accepted but the value is still open, as with an empty text, "[1" or a string
  // without its closing quote.
  error_ = "unexpected end of JSON input";
  state_ = State::refused;
  return false;
}

// Only the byte after '[' is read in this state. A comma leads to beginValue instead, so [] passes
// and [1,] is refused.
bool JsonScanner::beginValueOrEmpty(unsigned char c) {
  if (isJsonSpace(c)) return true;
  if (c == ']') return handOn(State::endValue, c);
  return beginValue(c);
}

bool JsonScanner::beginValue(unsigned char c) {
  if (isJsonSpace(c)) return true;
  switch (c) {
    // state_ is set before push because push may refuse for depth, and the refused state must be
    // the one that stays.
    case '{': state_ = State::beginStringOrEmpty; return push(c, Parse::objectKey);
    case '[': state_ = State::beginValueOrEmpty; return push(c, Parse::arrayValue);
    case '"': state_ = State::inString; return true;
    case '-': state_ = State::neg; return true;
    case '0': state_ = State::zero; return true;
    case 't': return beginLiteral("true");
    case 'f': return beginLiteral("false");
    case 'n': return beginLiteral("null");
    default: break;
  }
  if (c >= '1' && c <= '9') return state_ = State::one, true;
  return refuse(c, "looking for beginning of value");
}

bool JsonScanner::beginStringOrEmpty(unsigned char c) {
  if (isJsonSpace(c)) return true;
  if (c == '}') {
    // push left objectKey on top, for which endValue would demand a colon; as objectValue the '}'
    // closes the empty object.
    stack_.back() = Parse::objectValue;
    return handOn(State::endValue, c);
  }
  return beginString(c);
}

bool JsonScanner::beginString(unsigned char c) {
  if (isJsonSpace(c)) return true;
  if (c == '"') return state_ = State::inString, true;
  return refuse(c, "looking for beginning of object key string");
}

bool JsonScanner::endValue(unsigned char c) {
  // This comes before the space test so that a space after a top-level value moves the state to
  // endTop, which finish looks for.
  if (stack_.empty()) return handOn(State::endTop, c);
  if (isJsonSpace(c)) return true;
  switch (stack_.back()) {
    case Parse::objectKey:
      // Keys and string values share the inString states, so only the top of the stack tells that
      // the string just ended was a key.
      if (c == ':') return stack_.back() = Parse::objectValue, state_ = State::beginValue, true;
      return refuse(c, "after object key");
    case Parse::objectValue:
      // beginString does not take '}', so {"a":1,} is refused.
      if (c == ',') return stack_.back() = Parse::objectKey, state_ = State::beginString, true;
      if (c == '}') return pop(), true;
      return refuse(c, "after object key:value pair");
    case Parse::arrayValue:
      if (c == ',') return state_ = State::beginValue, true;
      if (c == ']') return pop(), true;
      return refuse(c, "after array element");
  }
  return true;
}

bool JsonScanner::endTop(unsigned char c) {
  // Go complains here and stops at the next byte or at the end; the text is refused either way.
  return isJsonSpace(c) || refuse(c, "after top-level value");
}

bool JsonScanner::inString(unsigned char c) {
  if (c == '"') return state_ = State::endValue, true;
  if (c == '\\') return state_ = State::inStringEsc, true;
  return c >= 0x20 || refuse(c, "in string literal");
}

bool JsonScanner::inStringEsc(unsigned char c) {
  // read_ counts the hex digits here and the matched letters in literal, so each use has to set it
  // anew.
  if (c == 'u') return state_ = State::inStringEscU, read_ = 0, true;
  if (std::string_view("bfnrt\\/\"").find(static_cast<char>(c)) != std::string_view::npos)
    return state_ = State::inString, true;
  return refuse(c, "in string escape code");
}

bool JsonScanner::inStringEscU(unsigned char c) {
  if (!isHex(c)) return refuse(c, "in \\u hexadecimal character escape");
  if (++read_ == 4) state_ = State::inString;
  return true;
}

bool JsonScanner::neg(unsigned char c) {
  if (c == '0') return state_ = State::zero, true;
  if (c >= '1' && c <= '9') return state_ = State::one, true;
  return refuse(c, "in numeric literal");
}

bool JsonScanner::one(unsigned char c) {
  if (isDigit(c)) return true;
  return zero(c);
}

// No digit may follow a leading zero: in 01 the 1 is handed to endValue and refused as a character
// after the finished value.
bool JsonScanner::zero(unsigned char c) {
  if (c == '.') return state_ = State::dot, true;
  if (c == 'e' || c == 'E') return state_ = State::e, true;
  return handOn(State::endValue, c);
}

bool JsonScanner::dot(unsigned char c) {
  if (isDigit(c)) return state_ = State::dot0, true;
  return refuse(c, "after decimal point in numeric literal");
}

bool JsonScanner::dot0(unsigned char c) {
  if (isDigit(c)) return true;
  if (c == 'e' || c == 'E') return state_ = State::e, true;
  return handOn(State::endValue, c);
}

// The sign is optional but a digit is not: both 1e and 1e+ end in eSign's refusal.
bool JsonScanner::e(unsigned char c) {
  if (c == '+' || c == '-') return state_ = State::eSign, true;
  return eSign(c);
}

bool JsonScanner::eSign(unsigned char c) {
  if (isDigit(c)) return state_ = State::e0, true;
  return refuse(c, "in exponent of numeric literal");
}

bool JsonScanner::e0(unsigned char c) {
  if (isDigit(c)) return true;
  return handOn(State::endValue, c);
}

bool JsonScanner::literal(unsigned char c) {
  // The index stays in range because the state is left as soon as read_ reaches the word's length.
  char want = literal_[read_];
  if (c != static_cast<unsigned char>(want))
    return refuse(c, fmt::format("in literal {} (expecting '{}')", literal_, want));
  if (++read_ == literal_.size()) state_ = State::endValue;
  return true;
}

// For a byte that ends one thing and belongs to the next: in [12] the ']' ends the number and must
// also close the array. The state is set first because step chooses the handler by it.
bool JsonScanner::handOn(State next, unsigned char c) {
  state_ = next;
  return step(c);
}

// The first letter is read.
bool JsonScanner::beginLiteral(std::string_view word) {
  literal_ = word;
  read_ = 1;
  state_ = State::literal;
  return true;
}

bool JsonScanner::push(unsigned char c, Parse p) {
  stack_.push_back(p);
  // The new level is already counted, so exactly jsonMaxDepth open levels pass and one more is
  // refused.
  return stack_.size() <= jsonMaxDepth || refuse(c, "exceeded max depth");
}

void JsonScanner::pop() {
  stack_.pop_back();
  // Closing the outermost bracket goes straight to endTop, so finish needs no extra space for it.
  state_ = stack_.empty() ? State::endTop : State::endValue;
}

bool JsonScanner::refuse(unsigned char c, std::string_view context) {
  error_ = fmt::format("invalid character {} {}", quotedByte(c), context);
  state_ = State::refused;
  return false;
}

// The syntax error that Go's decoder reports for the text; none when Go would read the text.
std::optional<std::string> jsonSyntaxError(std::string_view text) {
  JsonScanner scanner;
  for (char c : text)
    if (!scanner.step(static_cast<unsigned char>(c))) return scanner.error();
  if (!scanner.finish()) return scanner.error();
  return std::nullopt;
}

}  // namespace tandem
