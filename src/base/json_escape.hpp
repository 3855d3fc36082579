// The one-letter escapes of JSON strings, shared by the readers that decode strings themselves.
#pragma once

namespace tandem {

// The character that the escape "\e" stands for, or 0 when e is not one of the eight one-letter
// escapes (a "\u" escape is read by its caller).
constexpr char jsonEscapedChar(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

}  // namespace tandem
