#include "mcp/project/page_rules.hpp"

#include "mcp/project/page_texts.hpp"

namespace tandem {

bool mcpPageTypeIsOneOfAKind(int64_t type) { return type == mcpNotFoundPageType || type == mcpMaintenancePageType; }

Status mcpPageCreateServiceRefusal(const std::vector<McpPage>& pages, int64_t type) {
  if (!mcpPageTypeIsOneOfAKind(type)) return {};
  for (const auto& page : pages)
    if (page.type == type)
      return failf("a new {} cannot be created: this project already has one ('{}', '{}'), and a website has one "
                   "page of that kind",
                   mcpPageTypeName(type), page.id, mcpPageShownName(page));
  return {};
}

}  // namespace tandem
