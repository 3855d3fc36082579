// The writer behind both HTTP servers' error lines: drops TLS handshake and connection noise
// unless full logging is on.
#pragma once
#include <string_view>

namespace tandem {

class FilteredStderr {
 public:
  explicit FilteredStderr(bool fullLog) : fullLog_(fullLog) {}
  // Whether the line would be dropped.
  bool drops(std::string_view line) const;
  // Writes the line to standard error unless it is dropped.
  void write(std::string_view line) const;

 private:
  const bool fullLog_;
};

}  // namespace tandem
