// The section plan: the slot texts checked and planned into sections, each composed into its
// element tree (a hero cover or a stack).
#pragma once
#include <string>
#include <vector>

#include "mcp/layouts/layout_tables.hpp"
#include "mcp/layouts/section_plan.hpp"

namespace tandem {

// One tree per section that has a filled slot, in layout order, or the first refusal.
Result<std::vector<McpLayoutBuilt>> mcpLayoutPlan(const McpLayoutDef& layout, const McpThemeDef& theme,
                                                  const std::string& bodyId, const McpLayoutTexts& texts);
// The hero cover for a hero with a picture, else the stack.
McpLayoutTree mcpLayoutCompose(const std::string& sectionId, const std::string& sectionElementId,
                               const std::string& bodyId, const std::vector<McpLayoutFilled>& filled,
                               const McpThemeDef& theme, int64_t sortOrder, int64_t y);

}  // namespace tandem
