// Go's JSON syntax check, a byte at a time, and the byte rules the parsers share with it.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tandem {

// Go's decoder refuses deeper nesting of arrays and objects too.
constexpr size_t jsonMaxDepth = 10000;

bool isJsonSpace(unsigned char c);
// A byte as Go's scanner quotes it in its errors: the character of that number, quoted as Go
// quotes a string but between single quotes.
std::string quotedByte(unsigned char b);

// Checks a text's syntax as Go's decoder does, by the same state machine, so that a refused text
// is refused at the same byte and in the same words. Feed it every byte, then the end.
class JsonScanner {
 public:
  // Takes the next byte; false once the text is refused (error() says why).
  bool step(unsigned char c);
  // Takes the end of the text; false when the text is refused (error() says why).
  bool finish();
  const std::string& error() const { return error_; }

 private:
  enum class State {
    beginValue, beginValueOrEmpty, beginStringOrEmpty, beginString, endValue, endTop,
    inString, inStringEsc, inStringEscU, neg, one, zero, dot, dot0, e, eSign, e0, literal, refused
  };
  // What the innermost open array or object reads next.
  enum class Parse : unsigned char { objectKey, objectValue, arrayValue };

  // One step for each state. A state that ends at this byte hands it on to the next one.
  bool beginValue(unsigned char c);
  bool beginValueOrEmpty(unsigned char c);
  bool beginStringOrEmpty(unsigned char c);
  bool beginString(unsigned char c);
  bool endValue(unsigned char c);
  bool endTop(unsigned char c);
  bool inString(unsigned char c);
  bool inStringEsc(unsigned char c);
  bool inStringEscU(unsigned char c);
  bool neg(unsigned char c);
  bool one(unsigned char c);
  bool zero(unsigned char c);
  bool dot(unsigned char c);
  bool dot0(unsigned char c);
  bool e(unsigned char c);
  bool eSign(unsigned char c);
  bool e0(unsigned char c);
  bool literal(unsigned char c);

  bool handOn(State next, unsigned char c);
  bool beginLiteral(std::string_view word);
  bool push(unsigned char c, Parse p);
  void pop();
  bool refuse(unsigned char c, std::string_view context);

  State state_ = State::beginValue;
  std::vector<Parse> stack_;  // the open arrays and objects, at most jsonMaxDepth + 1
  std::string_view literal_;  // true, false or null while one is read
  size_t read_ = 0;           // letters of the literal, or hex digits of the \u escape, read so far
  std::string error_;
};

}  // namespace tandem
