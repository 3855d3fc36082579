// The fetch of a media download: our own dial of checked addresses, redirects checked hop by hop, the
// answer's status, type and length rules, and its body read in pieces (gzip unpacked on the way).
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/url.hpp"
#include "mcp/media/download_guard.hpp"

namespace tandem {

// The network as a download sees it: the address predicate and the resolver. Tests put loopback
// servers behind names of their own; every tool call uses mcpMediaNet().
struct McpMediaNet {
  McpMediaAddressTest addressAllowed;
  // Every address of a host name, IPv4 and IPv6, in the resolver's order.
  std::function<Result<std::vector<McpIpAddress>>(const std::string& host)> resolve;
};
McpMediaNet mcpMediaNet();

// Asked while a download waits; true stops it (the call's connection closed).
using McpMediaCancelled = std::function<bool()>;

inline constexpr std::chrono::seconds mcpMediaTotalTimeout{120};
inline constexpr std::chrono::seconds mcpMediaDialTimeout{5};
inline constexpr int mcpMediaMaxRequests = 5;
inline constexpr std::string_view mcpMediaUserAgent = "builder-tandem/1.1.12";

// A download error that blocks the session's downloads for a while; its text is the error's.
Error mcpMediaPenalty(std::string text);
bool mcpMediaPenalised(const Error& error);

// A connection to the first checked address of the host that answers, with its address.
struct McpMediaConnection {
  UniqueFd fd;
  McpIpAddress address;
  uint16_t port = 0;
};
// Resolves the host, orders the addresses IPv4 first and connects to each that passes the
// address test in turn, `mcpMediaDialTimeout` each (less when the deadline is nearer).
Result<McpMediaConnection> mcpMediaDial(const McpMediaNet& net, const std::string& host, const std::string& port,
                                        std::chrono::steady_clock::time_point deadline,
                                        const McpMediaCancelled& cancelled);

// The redirect policy: `made` requests so far (the first included); the next target must pass
// the URL check, and after 5 requests none is followed.
Status mcpMediaRedirectCheck(const Url& next, size_t made, const McpMediaAddressTest& allowed);

// The answer's body, read in pieces; a gzip answer comes unpacked.
class McpMediaBody {
 public:
  virtual ~McpMediaBody() = default;
  // Up to `n` bytes into `buffer`; 0 at the end of the body.
  virtual Result<size_t> read(char* buffer, size_t n) = 0;
};

// An open answer of a 2xx status with a type the library holds.
struct McpMediaAnswer {
  Url url;  // the URL of the last request
  int status = 0;
  std::string statusText;                // "200 OK"
  std::string mediaType;                 // mcpMediaContentType of the answer
  std::optional<int64_t> declaredLength; // absent without Content-Length and for a gzip answer
  std::string extension;                 // the served extension
  std::unique_ptr<McpMediaBody> body;
};

// Fetches the URL within `limit` bytes: the answer, or an error (penalised where the answer
// serves no library file).
Result<McpMediaAnswer> mcpMediaFetch(const McpMediaNet& net, const Url& url, int64_t limit,
                                     const McpMediaCancelled& cancelled);

// The media type of a Content-Type value: up to its first ";", trimmed and lower-cased.
std::string mcpMediaContentType(std::string_view value);
// The refusal of a type the library does not hold (penalised).
Error mcpMediaContentTypeRefusal(const Url& url, std::string_view mediaType);
// The extension a served media type is stored under, or "" when it is none of the library's.
std::string mcpMediaServedExtension(std::string_view mediaType);

}  // namespace tandem
