// Template defaults: the page names and titles, texts, labels, menu names and pictures a project
// holds, as the plain texts and files under the draft keys that templates.show compares.
#pragma once
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace tandem {

struct McpTemplateDefault {
  std::string id;
  std::string className;  // "Page", "TextArea", "Button", "Form" or "Menu"
  std::string property;   // "name", "title", "text", "fields" or "tree"
  std::string text;
};

struct McpTemplatePicture {
  std::string id;
  std::string src;
  std::string property;  // "src" or "images"
  std::optional<int64_t> index;
};

struct McpTemplateDefaults {
  std::vector<McpTemplateDefault> defaults;
  std::vector<McpTemplatePicture> pictures;
  std::map<std::string, std::string> texts;     // draft key to plain text
  std::map<std::string, std::string> pictureFiles;  // draft key to file
};

// The stored text without tags, with HTML character references decoded and white space runs
// collapsed to one blank (none at the ends).
std::string mcpTemplatePlain(std::string_view stored);
// HTML character references decoded: the HTML5 named table and the numeric rules.
std::string mcpHtmlUnescape(std::string_view text);
// Each page text of a "name" or "title" value that counts, with its key ending ("" or ":<code>").
void mcpTemplatePageTexts(const Json& value, const std::function<void(const std::string& plain, const std::string& ending)>& collect);
// A Gallery's files in order, blank entries left out.
std::vector<std::string> mcpTemplateGalleryFiles(const Json* content);
// A Menu's item names, depth first in pre-order.
std::vector<std::string> mcpTemplateMenuNames(const Json* content);
// Reads the defaults of a project database (opened without setup); errors "failed opening
// project: <cause>" and "select failed: <cause>".
Result<McpTemplateDefaults> mcpTemplateRead(const std::string& dbPath);

// The JSON records of templates.apply.
OrderedJson mcpTemplateDefaultJson(const McpTemplateDefault& d);
OrderedJson mcpTemplatePictureJson(const McpTemplatePicture& p);

}  // namespace tandem
