// The HTML5 named character references (generated table in html_entities.cpp).
#pragma once
#include <cstddef>
#include <string_view>

namespace tandem {

// One reference: its name as written after "&" (with the ";" where the name has one) and its one
// or two code points (second 0 when there is one).
struct HtmlEntity {
  std::string_view name;
  char32_t first;
  char32_t second;
};

// The reference of exactly that name, or null.
const HtmlEntity* findHtmlEntity(std::string_view name);
// The length of the longest name that is valid without a ";".
extern const size_t htmlEntityLongestBareName;

}  // namespace tandem
