// The change of one element that elements.update and the layout tools ask for, which the update
// and its refusals both read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace tandem {

// One requested change of an element; an absent field is not changed.
struct McpElementUpdate {
  std::string id;
  std::optional<std::string> pageId;
  std::optional<std::string> parentId;       // "": no parent
  std::optional<std::string> referenceTo;    // "": no reference
  std::optional<std::string> className;      // never ""
  std::optional<std::string> rootBlockType;  // "": none
  std::optional<bool> isBackground;
  std::optional<int64_t> sortOrder;
  std::optional<Json> properties;  // an object with at least one property
};

}  // namespace tandem
