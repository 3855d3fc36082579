/*
 * Turns a list of file changes into the JSON text of a packet and passes the packet to the state
 * for one domain. Sending wraps a single change in a list and goes through the same builder.
 */
#include "mcp/media/media_packets.hpp"

#include "base/json.hpp"
#include "mcp/toolkit.hpp"
#include "server/state.hpp"

namespace tandem {

std::string_view mcpMediaWrittenAction(bool replaced) { return replaced ? "update" : "add"; }

Result<Req> mcpMediaPacket(const std::string& domain, const std::vector<McpMediaFileChange>& changes) {
  if (changes.empty()) return failf("a media packet carries one file at least");
  OrderedJson files = OrderedJson::array();
  // Entries keep the order of the changes, and a name given twice makes two entries.
  for (const auto& change : changes) {
    OrderedJson file = OrderedJson::object();
    file["name"] = change.name;
    file["action"] = change.action;
    files.push_back(std::move(file));
  }
  OrderedJson data = OrderedJson::object();
  data["files"] = std::move(files);
  // Our writer cannot fail, so "failed encoding the media packet" has no path here.
  return mcpPacket(domain, "", "update-media", writeJson(data));
}

Status sendMcpMediaChange(State& state, const std::string& domain, const std::string& fileName,
                          std::string_view action) {
  // The list holds exactly one change, so the refusal of an empty list cannot arise here.
  auto packet = mcpMediaPacket(domain, {{fileName, std::string(action)}});
  if (!packet) return fail(packet.error());
  state.sendToWebsite(domain, *packet);
  return {};
}

}  // namespace tandem
