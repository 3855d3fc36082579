// The template collection under <BuilderPath>/templates: categories, template folders, the tag
// vocabulary, each template's private flag and tags, and the template id.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tandem {

struct McpTemplateInfo {
  std::string id;
  std::string name;
  std::string category;
  std::vector<std::string> tags;
};

struct McpTemplateMetaInfo {
  std::vector<std::string> tags;
  bool isPrivate = false;
};

// The "templates" folder of the builder.
std::string mcpTemplatesDir(const std::string& builderPath);
// Every listed template, category by category, both in byte order of their folder names.
Result<std::vector<McpTemplateInfo>> mcpTemplateCatalog(const std::string& builderPath);
// "<category>/<name>" from the text, or "templateId must be an id templates.list returned".
Result<std::string> mcpTemplateID(std::string_view text);
// Tag id to "<group>:<name>" from "tags.json"; a missing or undecodable file gives none.
Result<std::map<std::string, std::string>> mcpTemplateTagNames(const std::string& path);
// The tag names and private flag of a template's database, opened read-only.
Result<McpTemplateMetaInfo> mcpTemplateMeta(const std::string& dbPath, const std::map<std::string, std::string>& tagNames);

// The records of templates.list.
OrderedJson mcpTemplateListJson(const std::vector<McpTemplateInfo>& templates);

}  // namespace tandem
