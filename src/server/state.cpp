#include "server/state.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <random>

#include "base/paths.hpp"
#include "server/website_writers.hpp"

namespace tandem {
namespace {

constexpr std::array<const char*, 13> adjectives = {
    "Better", "Careful", "Clever", "Fast",  "Famous", "Gifted", "Helpful",
    "Important", "Powerful", "Snappy", "Jumpy", "Tender", "Vast"};
constexpr std::array<const char*, 17> animals = {
    "Albatross", "Alligator", "Alpaca", "Ant",    "Antelope", "Armadillo", "Badger", "Bat", "Bear",
    "Beaver",    "Bee",       "Beetle", "Boar",   "Bobcat",   "Buffalo",   "Butterfly", "Walrus"};
constexpr std::array<const char*, 14> colors = {
    "#000000", "#FA5B65", "#F68C14", "#61B9FF", "#62CD47", "#7A4CD6", "#D24B69",
    "#A6A6A6", "#EB1E2A", "#F26518", "#2196F3", "#5833A4", "#489335", "#85001D"};

// One generator per thread, each seeded afresh: safe for many tasks without a lock.
size_t drawBelow(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

uint64_t nextSerial() {
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}

int64_t mediaBytesOf(const Config& c) {
  // The setting is unsigned in the file; read as signed, anything below 1 selects 30 MiB. Sizes
  // that would overflow the byte count are capped rather than wrapped.
  int64_t mb = static_cast<int64_t>(c.maxMediaFileDownloadSize);
  if (mb < 1) mb = 30;
  constexpr int64_t maxMb = INT64_MAX / 1048576;
  if (mb > maxMb) mb = maxMb;
  return mb * 1048576;
}

int64_t mediaRateOf(const Config& c) {
  int64_t rate = static_cast<int64_t>(c.maxMediaFileDownloadsPerMinute);
  return rate < 1 ? 180 : rate;
}

int64_t requestBytesOf(int64_t mediaBytes) {
  int64_t body = mediaBytes / 3;
  constexpr int64_t cap = (INT64_MAX - 1048576) / 4;
  if (body > cap) body = cap;
  body = body * 4 + 1048576;
  return body < 33554432 ? 33554432 : body;
}

std::string delayedKey(const Client& client, const std::string& elementId) {
  return client.website + "_" + elementId;
}

Website& entryFor(std::map<std::string, Website>& websites, const std::string& domain) {
  auto [it, fresh] = websites.try_emplace(domain);
  if (fresh) it->second.domain = domain;
  return it->second;
}

}  // namespace

std::string randomName() {
  size_t a = drawBelow(adjectives.size());
  size_t b = drawBelow(animals.size());
  return fmt::format("{} {}", adjectives[a], animals[b]);
}

std::string randomColor() { return colors[drawBelow(colors.size())]; }

State::State(const Config& config, StateHooks hooks)
    : dataPath{pathJoin({config.builderPath, "data"}), pathJoin({config.builderPath, "tdata"})},
      fullLog(config.fullLog),
      builderPath(config.builderPath),
      serviceUser(config.user),
      serviceGroup(config.group),
      mediaDownloadBytes(mediaBytesOf(config)),
      mediaDownloadRate(mediaRateOf(config)),
      requestBodyBytes(requestBytesOf(mediaBytesOf(config))),
      dbMan(config.db),
      writersOwned_(std::make_unique<WebsiteWriters>()),
      writers(*writersOwned_),
      hooks_(std::move(hooks)) {}

State::~State() = default;

void State::setPacketObserver(PacketObserver observer) {
  std::scoped_lock guard(observerLock_);
  if (observer) observer_ = std::make_shared<const PacketObserver>(std::move(observer));
  else observer_.reset();
}

int64_t State::requestBodyLimit() const {
  return requestBodyBytes > 0 ? requestBodyBytes : 33554432;
}

int64_t State::mediaDownloadLimit() const {
  return mediaDownloadBytes > 0 ? mediaDownloadBytes : 31457280;
}

int64_t State::mediaDownloadsPerMinute() const {
  return mediaDownloadRate < 1 ? 180 : mediaDownloadRate;
}

Status State::validateClient(const Client& client) {
  auto pool = dbMan.getDb("local");
  if (!pool) return fail(Error::wrap("no DB", pool.error()));
  // The collation also matches rows that differ in letter case or trailing blanks; the exact row
  // comes first, so such a row never hides it (alone it is still refused below).
  auto rows = (*pool)->query(
      "SELECT `login_hash`, `domain` FROM `auth` WHERE `login_hash`=? ORDER BY BINARY `login_hash`=? DESC",
      {client.lh, client.lh}, 1);
  if (!rows) return fail(Error::wrap("select failed", rows.error()));
  if (rows->empty()) return failf("not logged in");
  const SqlRow& row = rows->front();
  if (row.size() < 2) return fail(Error::wrap("scan failed", Error("missing columns")));
  constexpr std::array<std::string_view, 2> columns = {"login_hash", "domain"};
  for (size_t i = 0; i < columns.size(); ++i)
    if (!row[i]) return fail(Error::wrap("scan failed", sqlNullTextError(i, columns[i])));
  const std::string& loginHash = *row[0];
  const std::string& domain = *row[1];
  if (loginHash != client.lh || domain != client.website)
    return failf("wrong website: '{}' != '{}'", client.website, domain);
  return {};
}

Result<Client> State::addClient(Client client) {
  if (auto v = validateClient(client); !v) return fail(Error::wrap("client validation failed", v.error()));
  std::scoped_lock guard(lock_);
  Website& site = entryFor(websites_, client.website);
  client.id = ++site.lastId;
  if (client.name.empty()) client.name = randomName();
  client.color = randomColor();
  client.serial = nextSerial();
  site.clients[client.id] = client;
  return client;
}

void State::removeClient(const Client& client) {
  std::scoped_lock guard(lock_);
  auto it = websites_.find(client.website);
  if (it == websites_.end()) return;
  it->second.clients.erase(client.id);
  if (it->second.isEmpty()) websites_.erase(it);
}

Client State::addMcpClient(const std::string& domain, const std::string& name) {
  std::scoped_lock guard(lock_);
  Client c;
  c.color = randomColor();
  c.name = name;
  c.website = domain;
  c.isAi = true;
  c.serial = nextSerial();
  Website& site = entryFor(websites_, domain);
  c.id = ++site.lastId;
  site.mcpClients[c.id] = c;
  return c;
}

bool State::removeMcpClient(const Client& client) {
  std::scoped_lock guard(lock_);
  auto it = websites_.find(client.website);
  if (it == websites_.end()) return false;
  auto m = it->second.mcpClients.find(client.id);
  // Only the same AI collaborator leaves: a reused id never removes someone else.
  if (m == it->second.mcpClients.end() || m->second.serial != client.serial) return false;
  it->second.mcpClients.erase(m);
  if (it->second.isEmpty()) websites_.erase(it);
  return true;
}

std::optional<Website> State::getWebsite(const std::string& domain) {
  std::scoped_lock guard(lock_);
  auto it = websites_.find(domain);
  if (it == websites_.end()) return std::nullopt;
  return it->second;
}

bool State::hasWebsite(const std::string& domain) {
  std::scoped_lock guard(lock_);
  return websites_.contains(domain);
}

void State::withWebsites(const std::function<void(const std::map<std::string, Website>&)>& f) {
  std::scoped_lock guard(lock_);
  f(websites_);
}

Status State::addDelayed(const std::shared_ptr<Client>& client, const std::string& elementId,
                         const Req& req) {
  // Only what the request is run and relayed with later: never the session's connection.
  auto sender = std::make_shared<Client>();
  sender->website = client->website;
  sender->id = client->id;
  sender->isAdmin = client->isAdmin;
  std::string key = delayedKey(*client, elementId);
  size_t bytes = reqBytes(req);
  std::scoped_lock guard(lock_);
  if (delayed_.contains(key)) return failf("already delayed for '{}'", elementId);
  Parked& parked = delayedPerWebsite_[client->website];
  if (parked.count >= maxParkedPerWebsite)
    return failf("too many parked requests for website '{}': {}", client->website, parked.count);
  if (parked.bytes + bytes > maxParkedBytesPerWebsite)
    return failf("too many parked requests for website '{}': {} holding {} bytes", client->website,
                 parked.count, parked.bytes);
  delayed_.emplace(std::move(key), ClientReq{std::move(sender), req});
  ++parked.count;
  parked.bytes += bytes;
  return {};
}

std::optional<ClientReq> State::findDelayed(const Client& client, const std::string& elementId) {
  std::scoped_lock guard(lock_);
  auto it = delayed_.find(delayedKey(client, elementId));
  if (it == delayed_.end()) return std::nullopt;
  ClientReq found = std::move(it->second);
  delayed_.erase(it);
  // Counted under the parking client's website: another website's key can spell the same.
  if (auto parked = delayedPerWebsite_.find(found.client->website); parked != delayedPerWebsite_.end()) {
    parked->second.bytes -= std::min(parked->second.bytes, reqBytes(found.req));
    if (--parked->second.count == 0) delayedPerWebsite_.erase(parked);
  }
  return found;
}

}  // namespace tandem
