#include "mcp/project/arguments.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"

namespace tandem {

const Json* mcpGivenArgument(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(std::string(name));
  if (it == arguments.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<std::vector<std::string>> mcpArgumentValues(std::string_view name, const Json& value) {
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  if (value.is_array() && !value.empty()) {
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& e : value) {
      if (!e.is_string()) break;
      out.push_back(e.get<std::string>());
    }
    if (out.size() == value.size()) return out;
  }
  return failf("argument '{}' must be a string or an array of strings", name);
}

namespace {

Result<std::string> trimmedText(const Json& object, std::string_view name, std::string_view what) {
  if (!object.is_object()) return std::string();
  auto it = object.find(std::string(name));
  if (it == object.end() || it->is_null()) return std::string();
  if (!it->is_string()) return failf("{} '{}' must be a string", what, name);
  return std::string(trimSpace(it->get_ref<const std::string&>()));
}

}  // namespace

Status mcpArgumentNulRefusal(std::string_view name, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return {};
  return failf("argument '{}' must not contain a NUL byte", name);
}

Result<std::string> mcpElementArgumentText(const Json& arguments, std::string_view name) {
  return trimmedText(arguments, name, "argument");
}

Result<std::string> mcpElementFieldText(const Json& element, std::string_view name) {
  return trimmedText(element, name, "element");
}

Result<int64_t> mcpWholeNumberArgument(const Json& value, std::string_view name) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      uint64_t u = value.get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return failf("argument '{}' must be a whole number, got {}", name, u);
      return static_cast<int64_t>(u);
    }
    int64_t i = value.get<int64_t>();
    if (i < 0) return failf("argument '{}' cannot be negative", name);
    return i;
  }
  if (!value.is_number_float()) return failf("argument '{}' must be a number", name);
  double f = value.get<double>();
  // Past 2^63 the number no longer fits the integer it would become.
  if (std::isnan(f) || std::isinf(f) || f != std::trunc(f) || f >= 9223372036854775808.0)
    return failf("argument '{}' must be a whole number, got {}", name, formatGoFloat(f));
  if (f < 0) return failf("argument '{}' cannot be negative", name);
  return static_cast<int64_t>(f);
}

std::string mcpTruncatedNote(bool truncated, int64_t n) {
  return truncated ? fmt::format(", truncated at {}", n) : std::string();
}

}  // namespace tandem
