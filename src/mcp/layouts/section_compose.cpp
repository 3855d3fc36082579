/*
 * Turns a layout and the caller's slot texts into a list of section element trees, or stops at the
 * first refusal. mcpLayoutPlan does all its checks before it builds anything, then goes through
 * the sections in layout order, gives each one with text a new element id and hands it to
 * mcpLayoutCompose. That picks the hero cover or the stack and returns a tree whose height sets
 * where the next section starts.
 */
#include "mcp/layouts/section_compose.hpp"

#include <fmt/format.h>

#include "mcp/layouts/section_trees.hpp"
#include "mcp/project/element_ids.hpp"

namespace tandem {
namespace {

// The space between two planned sections.
constexpr int64_t sectionGap = 24;

}  // namespace

Result<std::vector<McpLayoutBuilt>> mcpLayoutPlan(const McpLayoutDef& layout, const McpThemeDef& theme,
                                                  const std::string& bodyId, const McpLayoutTexts& texts) {
  std::map<std::string, const McpLayoutSlotDef*> index;
  // The pointers refer to slots inside layout, so the index is valid only while layout lives.
  for (const auto& section : layout.sections)
    for (const auto& slot : section.slots) index[section.id + "." + slot.role] = &slot;

  for (const auto& [slotId, text] : texts) {
    auto def = index.find(slotId);
    if (def == index.end()) return failf("unknown slot {}", quoteGo(slotId));
    // An empty text counts as not filled and skips the text checks, but its slot id must still
    // exist.
    if (text.empty()) continue;
    if (auto ok = mcpLayoutSlotText(slotId, text, *def->second); !ok) return fail(ok.error());
  }
  for (const auto& [slotId, def] : index) {
    if (!def->required) continue;
    auto text = texts.find(slotId);
    if (text == texts.end() || text->second.empty()) return failf("{} is required", slotId);
  }

  std::vector<McpLayoutBuilt> plan;
  int64_t sortOrder = 0;
  int64_t y = 0;
  for (const auto& section : layout.sections) {
    std::vector<McpLayoutFilled> filled;
    for (const auto& slot : section.slots) {
      auto text = texts.find(section.id + "." + slot.role);
      if (text != texts.end() && !text->second.empty()) filled.push_back(McpLayoutFilled{slot, text->second});
    }
    if (filled.empty()) continue;
    std::string elementId = mcpNewElementId();
    McpLayoutTree tree = mcpLayoutCompose(section.id, elementId, bodyId, filled, theme, sortOrder, y);
    plan.push_back(McpLayoutBuilt{section.id, elementId, std::move(tree.element), std::move(tree.slots)});
    sortOrder += 1;
    // Only planned sections advance the place and y: after a 720 high hero cover the next one
    // starts at 744.
    y += tree.height + sectionGap;
  }
  return plan;
}

McpLayoutTree mcpLayoutCompose(const std::string& sectionId, const std::string& sectionElementId,
                               const std::string& bodyId, const std::vector<McpLayoutFilled>& filled,
                               const McpThemeDef& theme, int64_t sortOrder, int64_t y) {
  McpLayoutTexts byRole;
  std::vector<McpLayoutSlotDef> defs;
  for (const auto& slot : filled) {
    // The keys have no section prefix here: "hero.heading" is looked up as "heading".
    byRole[slot.def.role] = slot.text;
    defs.push_back(slot.def);
  }
  auto picture = byRole.find("picture");
  if (sectionId == "hero" && picture != byRole.end() && !picture->second.empty())
    return mcpLayoutHeroCover(sectionElementId, bodyId, defs, byRole, sortOrder, theme, y);
  return mcpLayoutStack(sectionId, sectionElementId, bodyId, defs, byRole, theme, sortOrder, y);
}

}  // namespace tandem
