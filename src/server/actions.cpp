#include "server/actions.hpp"

#include <array>
#include <any>
#include <exception>
#include <string_view>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/sqlite.hpp"
#include "server/data_layout.hpp"
#include "server/element_store.hpp"
#include "server/website_writers.hpp"

namespace tandem {
namespace {

// The id that a builder sends for an element it has not stored yet.
constexpr std::string_view unsavedId = "new";

struct RoutinePhrase {
  std::string_view text;
  bool anywhere;  // else: the error text ends with it
};

// A missing row or parent, and the database layer's words for a missing, damaged, locked or
// read-only file.
constexpr std::array<RoutinePhrase, 7> routinePhrases = {{
    {"no rows in result set", true},
    {"no rows matched", true},
    {"already delayed for", true},
    {": no such file or directory", false},
    {": database disk image is malformed", false},
    {": database is locked", false},
    {": attempt to write a readonly database", false},
}};

// What one action did, and whether the database is compacted after it.
struct Applied {
  ActionOutcome outcome;
  bool compact = false;
};

Applied failed(Error e) {
  Applied a;
  a.outcome.error = std::move(e);
  return a;
}

Applied done(bool compact = false) {
  Applied a;
  a.compact = compact;
  return a;
}

// Parks the request under the missing element; a second one for the same element is refused.
Applied park(State& state, const std::shared_ptr<Client>& client, const std::string& missingId,
             const Req& req) {
  if (auto r = state.addDelayed(client, missingId, req); !r) return failed(r.error());
  Applied a;
  a.outcome.parked = true;
  return a;
}

Applied addAction(State& state, const std::shared_ptr<Client>& client, const Req& req,
                  SqliteDb& db) {
  auto element = decodeJsonObject(req.data);
  if (!element) return failed(Error::wrap("json decode failed", element.error()));
  if (auto id = element->find("id"); id != element->end() && id->is_string() && *id == unsavedId)
    return done();
  auto added = addElementToDB(req, db, *element);
  if (!added) {
    if (const Error* delay = added.error().find(ErrorKind::needDelay))
      return park(state, client, delay->detail(), req);
    return failed(added.error());
  }
  if (auto waiting = state.findDelayed(*client, *added)) {
    // The released request runs next and compacts for both.
    Applied a;
    a.outcome.released = std::move(*waiting);
    return a;
  }
  return done(true);
}

// The records of "move", "remove" and "resize", decoded whole both by their handlers and by the
// short-cut for unstored elements, so that a type error is reported either way.
struct MoveRecord {
  std::string id, parentId, refId;
  bool after = false;
  Status decode(const Req& req) {
    return readJsonRecord(req.data, "moveAction",
                          {jsonField("Id", id), jsonField("ParentId", parentId),
                           jsonField("RefId", refId), jsonField("After", after)});
  }
};

struct RemoveRecord {
  std::string id;
  bool fromAllPages = false;
  Status decode(const Req& req) {
    return readJsonRecord(req.data, "removeAction", {jsonField("Id", id), jsonField("FromAllPages", fromAllPages)});
  }
};

struct ResizeRecord {
  std::string id;
  double left = 0, top = 0;
  std::optional<Json> width, height;
  Status decode(const Req& req) {
    return readJsonRecord(req.data, "resizeAction",
                          {jsonField("Id", id), jsonField("Left", left), jsonField("Top", top),
                           jsonField("Width", width), jsonField("Height", height)});
  }
};

// The whole record decoded, and its id.
template <class Record>
Status decodeRecordId(const Req& req, std::string& id) {
  Record r;
  Status decoded = r.decode(req);
  id = std::move(r.id);
  return decoded;
}

Applied moveAction(State& state, const std::shared_ptr<Client>& client, const Req& req,
                   SqliteDb& db) {
  MoveRecord r;
  auto decoded = r.decode(req);
  if (!decoded) return failed(Error::wrap("json decode failed", decoded.error()));
  const std::string& id = r.id;
  const std::string& parentId = r.parentId;
  if (id == unsavedId) return done();
  auto place = placeElement(db, parentId, req.pageId, r.refId, r.after, std::nullopt);
  if (!place) {
    if (place.error().is(ErrorKind::needDelay)) return park(state, client, parentId, req);
    return failed(place.error());
  }
  auto moved = db.exec(
      "UPDATE `elements` SET `parentId`=?, `sortOrder`=?, `pageId`=? WHERE `id`=? AND "
      "(`pageId`=? OR `pageId`='!common')",
      {place->parentId, place->sortOrder, place->pageId, id, req.pageId});
  if (!moved) return failed(Error::wrap("update failed", moved.error()));
  if (*moved == 0) return failed(Error("update failed: no rows matched"));
  return done(true);
}

Applied removeAction(State&, const std::shared_ptr<Client>&, const Req& req, SqliteDb& db) {
  RemoveRecord r;
  auto decoded = r.decode(req);
  if (!decoded) return failed(Error::wrap("json decode failed", decoded.error()));
  if (r.id == unsavedId) return done();
  auto removed = removeElementFromDB(db, r.id, req.pageId, r.fromAllPages);
  if (removed.error) return failed(*removed.error);
  return done(true);
}

Applied resizeAction(State&, const std::shared_ptr<Client>&, const Req& req, SqliteDb& db) {
  ResizeRecord r;
  auto decoded = r.decode(req);
  if (!decoded) return failed(Error::wrap("json decode failed", decoded.error()));
  const std::string& id = r.id;
  if (id == unsavedId) return done();
  Json props = Json::object();
  props["x"] = r.left;
  props["y"] = r.top;
  props["width"] = r.width.value_or(Json(nullptr));
  props["height"] = r.height.value_or(Json(nullptr));
  if (auto r = updateElementPropertiesInDB(id, req.pageId, db, props); !r)
    return failed(Error::wrap("move failed", r.error()));
  return done();
}

Applied updatePropertyAction(State&, const std::shared_ptr<Client>&, const Req& req,
                             SqliteDb& db) {
  std::string id;
  std::optional<Json> properties;
  auto decoded = readJsonRecord(req.data, "propertiesAction",
                                {jsonField("Id", id), jsonObjectField("Properties", properties)});
  if (!decoded) return failed(Error::wrap("json decode failed", decoded.error()));
  if (id == unsavedId || !properties || properties->empty()) return done();
  if (auto r = updateElementPropertiesInDB(id, req.pageId, db, *properties); !r)
    return failed(Error::wrap("update properties failed", r.error()));
  return done();
}

// A settings row of the options table that a module update writes.
struct OptionsRow {
  std::string_view module;
  std::string_view label;  // as the error texts name it
  std::string_view selectSql;
  std::string_view updateSql;
  bool underContent;  // properties go into "content" (else at the top level)
};

constexpr std::array<OptionsRow, 2> optionsRows = {{
    {"SiteModule", "Site", "SELECT `value` FROM `options` WHERE `key`='__Site__'",
     "UPDATE `options` SET `value`=? WHERE `key`='__Site__'", true},
    {"StoreModule", "Store", "SELECT `value` FROM `options` WHERE `key`='__Store__'",
     "UPDATE `options` SET `value`=? WHERE `key`='__Store__'", false},
}};

// Properties of the site module that live elsewhere (the page list); never stored here.
bool pageListProperty(std::string_view name) { return name == "pages" || name == "anchors"; }

Applied writeOptionsRow(const OptionsRow& row, const Json& properties, SqliteDb& db) {
  if (row.underContent) {
    bool any = false;
    for (auto it = properties.begin(); it != properties.end(); ++it)
      any = any || !pageListProperty(it.key());
    if (!any) return done();
  }
  std::string stored;
  {
    auto stmt = db.query(row.selectSql, {});
    Result<bool> found = stmt ? stmt->step() : Result<bool>(fail(stmt.error()));
    if (!found) return failed(wrapf(found.error(), "selecting {} data failed", row.label));
    if (!*found) return failed(wrapf(Error::noRows(), "selecting {} data failed", row.label));
    stored = stmt->columnText(0);
  }
  auto value = decodeJsonObject(stored);
  if (!value) return failed(wrapf(value.error(), "json decode {} data failed", row.label));
  if (row.underContent) {
    auto content = value->find("content");
    if (content == value->end() || !content->is_object()) (*value)["content"] = Json::object();
    Json& target = (*value)["content"];
    for (auto it = properties.begin(); it != properties.end(); ++it)
      if (!pageListProperty(it.key())) target[it.key()] = it.value();
  } else {
    for (auto it = properties.begin(); it != properties.end(); ++it) (*value)[it.key()] = it.value();
  }
  auto updated = db.exec(row.updateSql, {SqlBlob{writeJson(*value)}});
  if (!updated) return failed(wrapf(updated.error(), "update {} data failed", row.label));
  if (*updated == 0) return failed(Error(fmt::format("update {} data failed: no rows matched", row.label)));
  return done();
}

// The blog only asks the others to reload; there is nothing to store.
Applied blogModuleUpdate(const Json& properties) {
  for (auto it = properties.begin(); it != properties.end(); ++it)
    if (it.key() != "reload")
      return failed(Error(fmt::format("unhandled module '{}' property '{}' update", "BlogModule", it.key())));
  return done();
}

Applied updateModuleAction(State&, const std::shared_ptr<Client>&, const Req& req, SqliteDb& db) {
  std::string id;
  std::optional<Json> decodedProps;
  auto decoded = readJsonRecord(req.data, "propertiesAction",
                                {jsonField("Id", id), jsonObjectField("Properties", decodedProps)});
  if (!decoded) return failed(Error::wrap("json decode failed", decoded.error()));
  const Json properties = decodedProps.value_or(Json::object());
  if (id == "BlogModule") return blogModuleUpdate(properties);
  for (const auto& row : optionsRows)
    if (row.module == id) return writeOptionsRow(row, properties, db);
  return failed(Error(fmt::format("unhandled module '{}' update", id)));
}

// The outcome of an action that writes nothing (an unstored element, no properties, a blog
// reload, only the page list of the site, an "add" that does not decode, an unknown module),
// decided before the write transaction so that it never waits for another writer's lock. Empty:
// the action goes to its handler, which also reports the other records' decode errors.
std::optional<Applied> settledWithoutWriting(const Req& req) {
  const std::string& type = req.actionType;
  if (type == "add") {
    auto element = decodeJsonObject(req.data);
    if (!element) return failed(Error::wrap("json decode failed", element.error()));
    auto id = element->find("id");
    if (id != element->end() && id->is_string() && *id == unsavedId) return done();
    return std::nullopt;
  }
  std::string id;
  std::optional<Json> properties;
  Status decoded;
  if (type == "move") {
    decoded = decodeRecordId<MoveRecord>(req, id);
  } else if (type == "remove") {
    decoded = decodeRecordId<RemoveRecord>(req, id);
  } else if (type == "resize") {
    decoded = decodeRecordId<ResizeRecord>(req, id);
  } else if (type == "update-property" || type == "update-module-property") {
    decoded = readJsonRecord(req.data, "propertiesAction", {jsonField("Id", id), jsonObjectField("Properties", properties)});
  } else {
    return std::nullopt;
  }
  // The handler decodes the whole record and reports its own words for a type error.
  if (!decoded) return std::nullopt;
  if (type != "update-module-property") {
    if (id == unsavedId) return done();
    if (type == "update-property" && (!properties || properties->empty())) return done();
    return std::nullopt;
  }
  const Json props = properties.value_or(Json::object());
  if (id == "BlogModule") return blogModuleUpdate(props);
  if (id == "SiteModule") {
    for (auto it = props.begin(); it != props.end(); ++it)
      if (!pageListProperty(it.key())) return std::nullopt;
    return done();
  }
  for (const auto& row : optionsRows)
    if (row.module == id) return std::nullopt;
  return failed(Error(fmt::format("unhandled module '{}' update", id)));
}

using ActionHandler = Applied (*)(State&, const std::shared_ptr<Client>&, const Req&, SqliteDb&);

struct ActionType {
  std::string_view name;
  ActionHandler handler;
};

constexpr std::array<ActionType, 6> actionTypes = {{
    {"add", addAction},
    {"move", moveAction},
    {"remove", removeAction},
    {"resize", resizeAction},
    {"update-property", updatePropertyAction},
    {"update-module-property", updateModuleAction},
}};

}  // namespace

bool isEditAction(std::string_view actionType) {
  for (const auto& t : actionTypes)
    if (t.name == actionType) return true;
  return false;
}

namespace {

// Applies the action; a change that asks for compaction says so and is left to the caller.
Applied applyAction(State& state, const std::shared_ptr<Client>& client, const Req& req) {
  ActionHandler handler = nullptr;
  for (const auto& t : actionTypes)
    if (t.name == req.actionType) handler = t.handler;
  if (!handler) return {};

  if (!client || !state.hasWebsite(client->website)) return failed(Error("no website"));
  std::string path = getDBPath(client->website, state.dataPath);
  // A website the data layout cannot place fails as a missing database would, even when some
  // other program made the shared fallback file.
  if (isFallbackDataPath(path)) return failed(wrapf(Error("unable to open database file"), "failed opening DB '{}'", path));
  auto db = SqliteDb::open(path);
  if (!db) return failed(wrapf(db.error(), "failed opening DB '{}'", path));
  if (auto r = prepareProjectDB(*db); !r) return failed(r.error());
  // Each change is one write transaction whose lock is taken before anything is read: the
  // handlers read an element or a settings row and write it back. What a failing handler did
  // stays, as with statements on their own. A lock that did not clear within the busy wait
  // fails the change before anything is read; on any other failure to begin, the handler runs on
  // its own and fails with its own words.
  if (auto settled = settledWithoutWriting(req)) return std::move(*settled);
  auto begun = db->exec("BEGIN IMMEDIATE");
  if (!begun && isSqliteLocked(begun.error())) return failed(Error::wrap("failed beginning the change", begun.error()));
  Applied applied = handler(state, client, req, *db);
  if (auto committed = begun ? db->exec("COMMIT") : Status{}; !committed) {
    (void)db->exec("ROLLBACK");
    return failed(Error::wrap("failed committing the change", committed.error()));
  }
  if (applied.outcome.error) applied.compact = false;
  return applied;
}

}  // namespace

std::optional<ActionOutcome> actionWithoutWrite(const Req& req) {
  auto settled = settledWithoutWriting(req);
  if (!settled) return std::nullopt;
  return std::move(settled->outcome);
}

bool isRoutineActionError(const Error& err) {
  const std::string& text = err.text();
  for (const auto& p : routinePhrases) {
    bool hit = p.anywhere ? text.find(p.text) != std::string::npos : text.ends_with(p.text);
    if (hit) return true;
  }
  return false;
}

ActionOutcome handleAction(State& state, const std::shared_ptr<Client>& client, const Req& req) {
  try {
    Applied applied = applyAction(state, client, req);
    if (applied.compact) {
      // Reported after the change itself was committed.
      WebsiteWriters::compact({getDBPath(client->website, state.dataPath),
                               [&applied](const Error& err) { applied.outcome.error = err; }});
    }
    return std::move(applied.outcome);
  } catch (const std::exception& e) {
    ActionOutcome outcome;
    outcome.error = Error(e.what());
    return outcome;
  }
}

namespace {

// One builder packet queued for its website's writer. Whether the website had an entry is decided
// when the packet was read: a session that ends meanwhile does not keep its packet from being
// stored.
struct QueuedAction {
  State* state = nullptr;
  std::shared_ptr<Client> client;
  Req req;
  bool websiteKnown = false;
};

// What one applied packet (or a request it released) came to, relayed once the batch is stored.
struct AppliedAction {
  std::shared_ptr<Client> client;
  Req req;
  Applied applied;
  bool wrote = false;      // its handler ran inside the batch's transaction
  bool notStored = false;  // a lock or a lost transaction kept it out: shown to nobody
};

// The batch's one handle and transaction: opened on first need, so that a batch of actions that
// write nothing never touches the file.
class BatchStore {
 public:
  explicit BatchStore(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }

  // The open, set-up handle, or the error of opening it (tried again for the next action).
  Result<SqliteDb*> handle() {
    if (db_) return &*db_;
    auto db = SqliteDb::open(path_);
    if (!db) return fail(wrapf(db.error(), "failed opening DB '{}'", path_));
    if (auto r = prepareProjectDB(*db); !r) return fail(r.error());
    db_ = std::move(*db);
    return &*db_;
  }
  // Begins the write transaction unless one is open; false when the handler must run on its own
  // (any failure to begin but a lock, as a single action would). A lock is the error.
  Result<bool> begin(size_t first) {
    if (inTransaction_) return true;
    auto begun = db_->exec("BEGIN IMMEDIATE");
    if (!begun && isSqliteLocked(begun.error())) return fail(Error::wrap("failed beginning the change", begun.error()));
    if (!begun) return false;
    inTransaction_ = true;
    firstInTransaction_ = first;
    return true;
  }
  // Whether SQLite rolled the open transaction back by itself (after an I/O error, a full disk).
  bool transactionLost() {
    if (!inTransaction_ || !sqlite3_get_autocommit(db_->handle())) return false;
    inTransaction_ = false;
    return true;
  }
  // Commits the open transaction; on failure it is rolled back.
  Status commit() {
    if (!inTransaction_) return {};
    inTransaction_ = false;
    auto committed = db_->exec("COMMIT");
    if (!committed) (void)db_->exec("ROLLBACK");
    return committed;
  }
  bool inTransaction() const { return inTransaction_; }
  void close() { db_.reset(); }
  size_t firstInTransaction() const { return firstInTransaction_; }

 private:
  const std::string path_;
  std::optional<SqliteDb> db_;
  bool inTransaction_ = false;
  size_t firstInTransaction_ = 0;
};

// Every change that the transaction begun at `first` held is not in the database: each fails with
// `cause`; shown to nobody unless `relayed` (the words of the action step for any failure but a
// lock).
void markNotStored(std::vector<AppliedAction>& done, size_t first, const Error& cause, bool relayed) {
  for (size_t i = first; i < done.size(); ++i) {
    if (!done[i].wrote) continue;
    done[i].applied.outcome.error = cause;
    done[i].applied.compact = false;
    done[i].notStored = !relayed;
  }
}

void queueReleased(State& state, std::shared_ptr<Client> client, Req req);

// Applies one packet inside the batch; a released request is applied right after it.
void applyQueued(BatchStore& store, State& state, std::shared_ptr<Client> client, Req req, bool websiteKnown,
                 std::vector<AppliedAction>& done) {
  for (;;) {
    AppliedAction a{client, req, {}, false, false};
    ActionHandler handler = nullptr;
    for (const auto& t : actionTypes)
      if (t.name == req.actionType) handler = t.handler;
    if (!handler) {
      done.push_back(std::move(a));
      return;
    }
    if (!client || !websiteKnown) {
      a.applied = failed(Error("no website"));
      done.push_back(std::move(a));
      return;
    }
    auto db = store.handle();
    if (!db) {
      a.applied = failed(db.error());
    } else if (auto settled = settledWithoutWriting(req)) {
      a.applied = std::move(*settled);
    } else if (auto begun = store.begin(done.size()); !begun) {
      a.applied = failed(begun.error());
      a.notStored = true;
    } else {
      try {
        a.applied = handler(state, client, req, **db);
      } catch (const std::exception& e) {
        a.applied = failed(Error(e.what()));
      }
      a.wrote = *begun;
      if (a.applied.outcome.error) a.applied.compact = false;
      if (*begun && store.transactionLost()) {
        // What this transaction had stored is gone with it. The change that failed keeps its own
        // error; the ones before it are told why they are gone.
        std::optional<Error> own = a.applied.outcome.error;
        Error lost = Error::wrap("the change was rolled back", own.value_or(Error("transaction ended")));
        done.push_back(std::move(a));
        markNotStored(done, store.firstInTransaction(), lost, false);
        if (own) done.back().applied.outcome.error = std::move(own);
        return;
      }
    }
    // A lock that outlasted the busy wait kept this change out of the database.
    if (a.applied.outcome.error && isSqliteLocked(*a.applied.outcome.error)) a.notStored = true;
    std::optional<ClientReq> released = std::move(a.applied.outcome.released);
    a.applied.outcome.released.reset();
    done.push_back(std::move(a));
    if (!released) return;
    // The released request goes on as if its own client had just sent it, on that client's
    // website: the parked key can read the same for two websites ("a_b" + "_c" and "a" + "_b_c").
    if (released->client && getDBPath(released->client->website, state.dataPath) != store.path()) {
      queueReleased(state, std::move(released->client), std::move(released->req));
      return;
    }
    client = std::move(released->client);
    req = std::move(released->req);
    websiteKnown = true;
  }
}

// The action step's line for a failed action: always for one that `always` marks, else unless routine
// (all with full logging).
void logActionError(bool fullLog, std::string_view actionType, std::string_view website, const Error& err,
                    bool always) {
  if (always || fullLog || !isRoutineActionError(err))
    errorLogger().printf("Handle action '{}' for website '{}' error: {}", actionType, website, err);
}

void logAction(const State& state, const AppliedAction& a) {
  // A change kept out of the database is an error whatever its words: no builder is shown it.
  logActionError(state.fullLog, a.req.actionType, a.client->website, *a.applied.outcome.error, a.notStored);
}

// The queued packets of one website, in queue order: applied in one write transaction, committed
// once, compacted when nothing else waits, then logged and relayed in the order they were applied.
std::optional<WriterCompaction> runActionBatch(const std::string& database, std::vector<std::any>& payloads) {
  std::vector<AppliedAction> done;
  BatchStore store(database);
  State* state = nullptr;
  for (auto& payload : payloads) {
    auto& q = std::any_cast<QueuedAction&>(payload);
    state = q.state;
    applyQueued(store, *q.state, std::move(q.client), std::move(q.req), q.websiteKnown, done);
  }
  if (!state) return std::nullopt;
  if (store.inTransaction()) {
    size_t first = store.firstInTransaction();
    if (auto committed = store.commit(); !committed) {
      markNotStored(done, first, Error::wrap("failed committing the change", committed.error()),
                    !isSqliteLocked(committed.error()));
    }
  }
  store.close();  // before the VACUUM and the relays

  // The last compacting change reports the VACUUM's failure; it runs before the relays when
  // nothing else of the website waits, as after a single action, else once at the burst's end.
  AppliedAction* compacting = nullptr;
  for (auto& a : done)
    if (a.applied.compact && !a.applied.outcome.error) compacting = &a;
  std::optional<WriterCompaction> deferred;
  if (compacting) {
    std::string actionType = compacting->req.actionType;
    std::string website = compacting->client->website;
    bool fullLog = state->fullLog;
    deferred = WriterCompaction{database, [actionType, website, fullLog](const Error& err) {
                                  logActionError(fullLog, actionType, website, err, false);
                                }};
  }
  // A packet on its own is compacted before it is relayed, as a single action is, so a reader that
  // the relay wakes finds the file at rest; a batch leaves it to the end of the burst.
  WebsiteWriters& writers = state->writers;
  if (payloads.size() == 1 && !writers.othersQueued(database)) {
    auto earlier = writers.takeCompaction(database);
    if (deferred || earlier) {
      WriterCompaction now{database, {}};
      std::optional<Error> failure;
      now.onFailure = [&failure](const Error& err) { failure = err; };
      WebsiteWriters::compact(now);
      if (failure) {
        if (compacting) compacting->applied.outcome.error = *failure;
        else if (earlier && earlier->onFailure) earlier->onFailure(*failure);
      }
      deferred.reset();
    }
  }
  for (const auto& a : done) {
    if (a.applied.outcome.error) logAction(*state, a);
    if (a.applied.outcome.parked || a.notStored) continue;
    state->sendToOthers(*a.client, a.req);
  }
  return deferred;
}

const WriterBatchKind builderActions{runActionBatch};

// Queues the packet on the writer of its client's website; `done` runs once its batch has run.
// The entry owns its client and packet: once queued, it is stored even if the session ends.
Status queueAction(State& state, std::shared_ptr<Client> client, Req req, std::function<void()> done,
                   bool heldAlready) {
  const std::string website = client->website;
  const size_t bytes = reqBytes(req) + sizeof(Req);
  QueuedAction queued{&state, std::move(client), std::move(req), state.hasWebsite(website)};
  return state.writers.enqueueBatched(getDBPath(website, state.dataPath), bytes, &builderActions, std::move(queued),
                                      std::move(done), heldAlready);
}

// A request released for another website's database goes to that website's writer, where it is
// handled after what already waits there. It was admitted when it was read, so a full queue takes
// it all the same: it is no longer parked anywhere else.
void queueReleased(State& state, std::shared_ptr<Client> client, Req req) {
  (void)queueAction(state, std::move(client), std::move(req), {}, true);
}

}  // namespace

boost::asio::awaitable<void> actionStep(State& state, std::shared_ptr<Client> client, Req req) {
  namespace asio = boost::asio;
  if (!client) co_return;
  const std::string website = client->website;
  const std::string actionType = req.actionType;
  auto ex = co_await asio::this_coro::executor;
  std::optional<Error> refused;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [shared, ex] {
          auto hex = asio::get_associated_executor(*shared, ex);
          asio::post(hex, std::move(*shared));
        };
        auto pushed = queueAction(state, client, std::move(req), resume, false);
        if (!pushed) {
          refused = pushed.error();
          resume();
        }
      },
      asio::use_awaitable);
  if (refused) logActionError(state.fullLog, actionType, website, *refused, true);
}

}  // namespace tandem
