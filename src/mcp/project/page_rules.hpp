// Rules that more than one page tool applies: the one-of-a-kind page types.
#pragma once
#include <cstdint>
#include <vector>

#include "base/error.hpp"
#include "mcp/project/page_model.hpp"

namespace tandem {

// Whether a website keeps at most one page of the type (the custom 404 and maintenance pages).
bool mcpPageTypeIsOneOfAKind(int64_t type);
// Refuses a new page of a one-of-a-kind type when the list already has one (the first of that
// type in list order is named).
Status mcpPageCreateServiceRefusal(const std::vector<McpPage>& pages, int64_t type);

}  // namespace tandem
