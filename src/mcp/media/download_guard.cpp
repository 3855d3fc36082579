/*
 * Decides whether a media download may go to a given URL or address. mcpMediaSource reads the tool
 * argument, parses it and hands the URL to mcpMediaSourceCheck, which judges the scheme first,
 * then the host: an address literal by the caller's predicate, a name by its spelling. Names are
 * not resolved here, so the addresses behind them have to pass the same predicate when they are
 * dialled. That predicate ends in addressPublic, which tests an address against two range tables,
 * the IPv4 addresses embedded in it and this machine's interfaces. Each table is parsed once, and
 * an entry that does not parse ends the process.
 */
#include "mcp/media/download_guard.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.hpp"

namespace tandem {

namespace {

constexpr std::string_view sourceArgument = "downloadFromUrl";

// The classes of the address test, one range each.
constexpr std::array<std::string_view, 12> refusedClassTexts = {
    "0.0.0.0/32",     "::/128",       // unspecified
    "127.0.0.0/8",    "::1/128",      // loopback
    "10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "fc00::/7",  // private
    "169.254.0.0/16", "fe80::/10",    // link-local unicast
    "224.0.0.0/4",    "ff00::/8",     // multicast of every scope
};

// Parsed at the first call and kept for the life of the process; the initialisation of a local
// static is thread-safe, so concurrent first calls need no lock.
const std::vector<McpMediaRange>& refusedClasses() {
  static const std::vector<McpMediaRange> ranges =
      mcpMediaRangesOrExit(refusedClassTexts);
  return ranges;
}

// Built when the program starts, so a broken table stops it before anything is served.
const std::vector<McpMediaRange>& blockedAtStart = mcpMediaBlockedRanges();

// Lists the interfaces anew on each call, so an address assigned after the program started is seen
// too. The caller passes an unmapped address, because the interface's address is unmapped before
// the two are compared.
bool ownInterfaceAddress(const McpIpAddress& address) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  // Leaves the loop at the first match but not the function, so the list is still freed below.
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    // An interface may have a null address or one of another family, such as a link-layer address;
    // fromSockaddr gives none for these and the entry is skipped.
    auto own = McpIpAddress::fromSockaddr(i->ifa_addr);
    if (own && own->unmapped() == address) found = true;
  }
  freeifaddrs(list);
  return found;
}

// Bytes 4 to 15 stay zero. The defaulted operator== compares all sixteen, so two equal IPv4
// addresses match only while their unused tails agree.
McpIpAddress v4Of(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  McpIpAddress v4;
  v4.bytes[0] = a;
  v4.bytes[1] = b;
  v4.bytes[2] = c;
  v4.bytes[3] = d;
  return v4;
}

// The prefix may hold at most 16 bytes, as the index is not checked against the address.
bool hasPrefix(const McpIpAddress& a, std::initializer_list<uint8_t> prefix) {
  size_t i = 0;
  for (uint8_t b : prefix)
    if (a.bytes[i++] != b) return false;
  return true;
}

// The IPv4 addresses an IPv6 address carries: IPv4-compatible (::a.b.c.d), 6to4 (2002::/16),
// NAT64 (64:ff9b::/96, and 64:ff9b:1::/48 with the address at either place it may stand).
std::vector<McpIpAddress> embeddedV4(const McpIpAddress& a) {
  const auto& b = a.bytes;
  std::vector<McpIpAddress> out;
  if (std::all_of(b.begin(), b.begin() + 12, [](uint8_t x) { return x == 0; })) out.push_back(v4Of(b[12], b[13], b[14], b[15]));
  // 6to4 holds the IPv4 address right after its 16-bit prefix: 2002:a00:1:: has the bytes 0a 00 00
  // 01 there, which is 10.0.0.1.
  if (hasPrefix(a, {0x20, 0x02})) out.push_back(v4Of(b[2], b[3], b[4], b[5]));
  if (hasPrefix(a, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) out.push_back(v4Of(b[12], b[13], b[14], b[15]));
  if (hasPrefix(a, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) {
    out.push_back(v4Of(b[12], b[13], b[14], b[15]));
    // With a 48-bit prefix the IPv4 address is split around byte 8, a reserved octet of the
    // format, so that byte is left out. Both places are reported, and the caller refuses the
    // address when either one fails.
    out.push_back(v4Of(b[6], b[7], b[9], b[10]));
  }
  return out;
}

// Passes an address that no test refuses. Embedded IPv4 addresses go through the same tests at
// depth 1, where no further unpacking takes place, so the recursion is one level deep.
bool addressPublic(const McpIpAddress& address, int depth) {
  McpIpAddress a = address.unmapped();
  for (const auto& r : refusedClasses())
    if (r.contains(a)) return false;
  for (const auto& r : mcpMediaBlockedRanges())
    if (r.contains(a)) return false;
  if (a.v6 && depth == 0)
    for (const auto& v4 : embeddedV4(a))
      if (!addressPublic(v4, depth + 1)) return false;
  return !ownInterfaceAddress(a);
}

}  // namespace

// ---- Addresses -------------------------------------------------------------------------------

std::optional<McpIpAddress> McpIpAddress::parse(std::string_view text) {
  // The longest text form of an IPv6 address has 45 characters, so the bound of 64 turns away no
  // valid address and spares the copy of a long host name.
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  McpIpAddress a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.v6 = true;
    return a;
  }
  return std::nullopt;
}

// Keeps the address bytes and drops the port and the IPv6 scope. The family field decides how the
// memory is read, so the pointer must refer to a structure as large as that family needs.
std::optional<McpIpAddress> McpIpAddress::fromSockaddr(const sockaddr* address) {
  if (!address) return std::nullopt;
  McpIpAddress a;
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    std::memcpy(a.bytes.data(), &in->sin_addr, 4);
    return a;
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    a.v6 = true;
    std::memcpy(a.bytes.data(), &in6->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

bool McpIpAddress::isMapped() const {
  return v6 && std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         bytes[10] == 0xff && bytes[11] == 0xff;
}

McpIpAddress McpIpAddress::unmapped() const {
  if (!isMapped()) return *this;
  return v4Of(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string McpIpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

bool McpMediaRange::contains(const McpIpAddress& address) const {
  if (address.v6 != base.v6) return false;
  int full = bits / 8;
  for (int i = 0; i < full; ++i)
    if (address.bytes[i] != base.bytes[i]) return false;
  int rest = bits % 8;
  // Also keeps the index in bounds: for a /128 range `full` is 16, one past the last byte.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (address.bytes[full] & mask) == (base.bytes[full] & mask);
}

Result<McpMediaRange> mcpMediaRange(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return failf("no '/'");
  auto address = McpIpAddress::parse(text.substr(0, slash));
  if (!address) return failf("bad address {}", quoteGo(text.substr(0, slash)));
  auto bitsText = text.substr(slash + 1);
  // from_chars leaves the value alone when it finds no number, so -1 remains as an invalid count.
  int bits = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  int most = address->v6 ? 128 : 32;
  // from_chars stops at the first character that is no digit, so the end is compared too: "8x" is
  // refused. A leading zero is refused as in "08", while a plain "0" is accepted.
  if (ec != std::errc() || end != bitsText.data() + bitsText.size() || bitsText.empty() || bits < 0 ||
      bits > most || (bitsText.size() > 1 && bitsText[0] == '0'))
    return failf("bad bits after slash: {}", quoteGo(bitsText));
  return McpMediaRange{*address, bits};
}

std::vector<McpMediaRange> mcpMediaRangesOrExit(std::span<const std::string_view> texts) {
  std::vector<McpMediaRange> out;
  for (auto text : texts) {
    auto range = mcpMediaRange(text);
    if (!range) {
      std::string message = fmt::format("invalid media download range '{}': {}\n", text, range.error());
      std::fwrite(message.data(), 1, message.size(), stderr);
      std::fflush(stderr);
      // _Exit runs no static destructors and need not flush streams, hence the explicit flush
      // before it.
      std::_Exit(2);
    }
    out.push_back(*range);
  }
  return out;
}

const std::vector<McpMediaRange>& mcpMediaBlockedRanges() {
  static const std::vector<McpMediaRange> ranges = mcpMediaRangesOrExit(mcpMediaBlockedRangeTexts);
  return ranges;
}

// An absent address, such as one that did not parse, is refused.
bool mcpMediaAddressPublic(const std::optional<McpIpAddress>& address) {
  return address && addressPublic(*address, 0);
}

McpMediaAddressTest mcpMediaAddressAllowed() {
  return [](const McpIpAddress& a) { return mcpMediaAddressPublic(a); };
}

// ---- Names and URLs --------------------------------------------------------------------------

bool mcpMediaHostLocal(std::string_view host) {
  // One trailing dot marks a fully qualified name; without this cut "localhost." and
  // "printer.local." would match no entry below.
  if (host.ends_with(".")) host.remove_suffix(1);
  std::string name = toLower(host);
  for (std::string_view exact : {"localhost", "ip6-loopback", "broadcasthost", "ip6-localhost"})
    if (name == exact) return true;
  // Each suffix starts with a dot, so "notlocal.example" and "mylocal" do not match here; a bare
  // "local" falls to the last rule.
  for (std::string_view suffix : {".localhost", ".local", ".localdomain", ".internal", ".home.arpa"})
    if (name.ends_with(suffix)) return true;
  // A name of a single label, such as "router", resolves through local search domains or hosts
  // files and counts as local. An empty name does as well.
  return name.find('.') == std::string::npos;
}

std::string mcpMediaUrlText(const Url& url) { return urlRedacted(url); }

Status mcpMediaSourceCheck(const Url& url, const McpMediaAddressTest& allowed) {
  if (url.scheme != "http" && url.scheme != "https") {
    if (url.scheme.empty())
      return failf("argument '{}' must be an http or an https URL, and '{}' names no scheme of its own",
                   sourceArgument, mcpMediaUrlText(url));
    return failf("argument '{}' must be an http or an https URL, and '{}' is of the scheme '{}'", sourceArgument,
                 mcpMediaUrlText(url), url.scheme);
  }
  std::string host = url.hostname();
  if (host.empty()) return failf("argument '{}' names no host", sourceArgument);
  // A literal is settled here and does not reach the name test, which would refuse an IPv6 address
  // for having no dot.
  if (auto literal = McpIpAddress::parse(host)) {
    if (!allowed(*literal))
      return failf(
          "argument '{}' names '{}', an address of this machine or of a network around it: this service "
          "downloads only from the public internet",
          sourceArgument, host);
    return {};
  }
  if (mcpMediaHostLocal(host))
    return failf(
        "argument '{}' names '{}', a host of this machine or of a network around it: this service downloads "
        "only from the public internet",
        sourceArgument, host);
  return {};
}

Result<Url> mcpMediaSource(const Json& arguments, const McpMediaAddressTest& allowed) {
  // A lookup by key is made on an object alone; for other kinds of JSON the end iterator stands in
  // and the next line refuses them.
  auto it = arguments.is_object() ? arguments.find(std::string(sourceArgument)) : arguments.end();
  if (!arguments.is_object() || it == arguments.end()) return failf("argument '{}' is required", sourceArgument);
  if (!it->is_string()) return failf("argument '{}' must be a string", sourceArgument);
  auto url = parseUrl(trimSpace(it->get_ref<const std::string&>()));
  if (!url) return fail(wrapf(url.error(), "argument '{}' must be a URL", sourceArgument));
  if (auto st = mcpMediaSourceCheck(*url, allowed); !st) return fail(st.error());
  return url;
}

std::vector<McpIpAddress> mcpMediaDialOrder(const std::vector<McpIpAddress>& addresses) {
  std::vector<McpIpAddress> out = addresses;
  // The partition is stable, so the resolver's preference survives within each group: v6 A, v4 B,
  // mapped C, v6 D becomes B, C, A, D.
  std::stable_partition(out.begin(), out.end(), [](const McpIpAddress& a) { return !a.v6 || a.isMapped(); });
  return out;
}

}  // namespace tandem
