// The tool media.delete: a library file removed with its metadata row and its two thumbnails in
// the gallery's "thumbs" folder.
#pragma once
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "mcp/media/media_library.hpp"
#include "mcp_server/mcp_tools.hpp"

namespace tandem {

class State;
struct McpStores;

// The name without its extension (from the last dot of its last part, if any), "." and `ext`.
std::string mcpMediaSwappedExtension(std::string_view name, std::string_view ext);
// The name without its extension, "_large" and the extension with its dot; a name without an
// extension comes back unchanged.
std::string mcpMediaLargeThumbnailName(std::string_view name);
// The base thumbnail (the name of an image, else the name with "png") and its large variant.
std::pair<std::string, std::string> mcpMediaThumbnailNames(const McpMediaFound& file);

struct McpMediaDeleted {
  bool metadata = false;  // a `files` row was removed
  int thumbnails = 0;     // thumbnail files removed, 0 to 2
};

// Removes the two thumbnails from "thumbs", opened as a folder without following a link (a
// missing folder, a plain file or a link removes nothing); entries are removed relative to it.
// A failure other than a missing name is logged and not counted.
int mcpMediaDeleteThumbs(State& state, std::string_view domain, const McpMediaFound& file);
// On the website's writer: the row (through openMcpProjectDB), then the file, then the thumbnails.
Result<McpMediaDeleted> mcpMediaDeleteFile(State& state, std::string_view domain, const McpMediaFound& file);
McpCallResult mcpMediaDeletedResult(std::string_view domain, const McpMediaDeleted& deleted,
                                    const McpMediaFound& file);

McpTool mcpMediaDeleteTool();
McpToolHandler mcpMediaDelete(State& state, McpStores& stores);

}  // namespace tandem
