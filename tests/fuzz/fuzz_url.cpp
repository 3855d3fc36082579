// Fuzzes the URL reader (shared links, download URLs, redirect targets), the texts made of a URL
// and the check of a download's URL, which every redirect target also passes.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/url.hpp"
#include "mcp/media/download_guard.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tandem;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = parseUrl(text)) {
    (void)urlString(*url);
    (void)urlRedacted(*url);
    (void)mcpMediaUrlText(*url);
    (void)url->hostname();
    (void)url->port();
    (void)url->decodedPath();
    (void)urlEscapePath(url->path);
  }
  // Every address passes, so the check goes on to the host and port tests; the address test
  // itself reads the machine's interfaces and is covered by the unit tests.
  Json arguments = Json::object();
  arguments["downloadFromUrl"] = std::string(text);
  (void)mcpMediaSource(arguments, [](const McpIpAddress&) { return true; });
  return 0;
}
