// The guard of media downloads: the URL check, the local host names and the address test.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/url.hpp"

struct sockaddr;

namespace tandem {

// An IPv4 or IPv6 address; IPv4 in the first four bytes.
struct McpIpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};

  // Parses an IPv4 address of four decimal parts without leading zeros, or an IPv6 address
  // without a zone.
  static std::optional<McpIpAddress> parse(std::string_view text);
  static std::optional<McpIpAddress> fromSockaddr(const sockaddr* address);
  // The IPv4 address of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), else the address itself.
  McpIpAddress unmapped() const;
  bool isMapped() const;
  std::string text() const;
  bool operator==(const McpIpAddress&) const = default;
};

// A range of addresses, "a.b.c.d/n" or "x::/n".
struct McpMediaRange {
  McpIpAddress base;
  int bits = 0;
  bool contains(const McpIpAddress& address) const;
};

Result<McpMediaRange> mcpMediaRange(std::string_view text);
// The ranges of the texts; a text that does not parse ends the program with
// "invalid media download range '<text>': <cause>".
std::vector<McpMediaRange> mcpMediaRangesOrExit(std::span<const std::string_view> texts);

// The ten ranges never reached besides the classes of the address test.
inline constexpr std::array<std::string_view, 10> mcpMediaBlockedRangeTexts = {
    "0.0.0.0/8",      "240.0.0.0/4",     "100.64.0.0/10",   "198.18.0.0/15", "192.0.0.0/24",
    "192.0.2.0/24",   "198.51.100.0/24", "203.0.113.0/24",  "2001:db8::/32", "64:ff9b::/96",
};
// Parsed at program initialisation.
const std::vector<McpMediaRange>& mcpMediaBlockedRanges();

// True when the address may be reached: not absent, unspecified, loopback, private,
// link-local, multicast, in a blocked range or an address of this machine's interfaces; an IPv4
// address embedded in IPv6 (mapped, compatible, 6to4, NAT64) is judged as that IPv4 address.
bool mcpMediaAddressPublic(const std::optional<McpIpAddress>& address);

// The one address predicate that the URL check and the dial ask.
using McpMediaAddressTest = std::function<bool(const McpIpAddress&)>;
McpMediaAddressTest mcpMediaAddressAllowed();

// True when the host name is one of this machine or of a local network.
bool mcpMediaHostLocal(std::string_view host);

// A URL as messages and log lines print it: the standard form, a password masked.
std::string mcpMediaUrlText(const Url& url);

// The URL check of the argument and of every redirect target.
Status mcpMediaSourceCheck(const Url& url, const McpMediaAddressTest& allowed);
// The parsed and checked URL of "downloadFromUrl", or its refusal.
Result<Url> mcpMediaSource(const Json& arguments, const McpMediaAddressTest& allowed);

// A copy of the addresses, IPv4 (IPv4-mapped among them) first, each group in its order.
std::vector<McpIpAddress> mcpMediaDialOrder(const std::vector<McpIpAddress>& addresses);

}  // namespace tandem
