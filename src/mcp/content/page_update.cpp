// pages.update: the texts a call names and the home-page flag, written in one transaction.
#include "mcp/content/page_writes.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/project/arguments.hpp"
#include "mcp/project/page_packets.hpp"
#include "mcp/project/page_slugs.hpp"
#include "mcp/project/page_texts.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/projects.hpp"
#include "mcp/toolkit.hpp"
#include "server/element_store.hpp"

namespace tandem {
namespace {

// An argument has to be listed here as well as in the tool's options, and a text also in
// `textFields`; one that is missing here is refused before its value is looked at.
constexpr std::string_view updateArguments[] = {"id", "isHomePage", "name", "title", "description", "keywords",
                                                "urlSlug"};

// An empty status means the name is accepted. `type` and `data` are singled out ahead of the
// general refusal because they do exist on a page, and the caller is told what to do instead.
Status updateArgumentRefusal(std::string_view name) {
  for (auto a : updateArguments)
    if (a == name) return {};
  if (mcpPageCommonArgument(name)) return {};
  if (name == "type")
    return failf("argument '{}' is not a property a page can be given: a page is created with the kind of page it is, "
                 "and is not made another kind of page - create a page of that kind and delete this one instead",
                 name);
  if (name == "data")
    return failf("argument '{}' is the whole serialized data of a page and cannot be written as it is: name the "
                 "properties the page is given",
                 name);
  return failf("argument '{}' is not a property of a page", name);
}

// The texts of an update with their data keys, in the order they are fitted and listed.
struct TextField {
  // The name used in the call, which is also the name reported back in `changed`.
  std::string_view argument;
  // The property in the page's stored data; it differs from the argument for `urlSlug`, which is
  // kept as `alias`.
  std::string_view key;
  // A pointer to the member of the request, so that parsing, the test for an empty call and the
  // change can run over one table.
  std::optional<Json> McpPageUpdate::*field;
};
// The order here decides the order of the texts in the reply. The key `alias` also selects the
// slug branch in `changePage`, so renaming it would skip the check against the other pages.
constexpr TextField textFields[] = {
    {"name", "name", &McpPageUpdate::name},
    {"title", "title", &McpPageUpdate::title},
    {"description", "description", &McpPageUpdate::description},
    {"keywords", "keywords", &McpPageUpdate::keywords},
    {"urlSlug", "alias", &McpPageUpdate::urlSlug},
};

// What counts is whether a value was given, not what it is: `isHomePage: false` is a change and
// takes the write path.
bool givesNothing(const McpPageUpdate& update) {
  if (update.isHomePage) return false;
  for (const auto& f : textFields)
    if (update.*f.field) return false;
  return true;
}

// The page as found, for a call that names nothing: read without taking the write lock.
Result<McpPageUpdated> unchangedPage(State& state, const std::string& domain, const std::string& id) {
  // Nothing is begun here, so the handle only serves reads, and the page list is not sent to the
  // clients.
  auto db = openMcpProjectDB(state, domain);
  if (!db) return fail(db.error());
  auto pages = queryMcpPages(*db);
  if (!pages) return fail(pages.error());
  const McpPage* page = mcpFindPage(*pages, id);
  if (!page) return failf("page '{}' not found in project '{}'", id, domain);
  // Read for what it reports: a broken "__Site__" row is logged on every call.
  (void)mcpPageSiteLanguages(*db);
  // The page is copied out because `page` points into the local list. The empty `changed` is what
  // makes the handler answer that nothing was given to change.
  return McpPageUpdated{*page, {}};
}

}  // namespace

// Checks the names of all arguments before reading a value, so one unknown property refuses the
// whole call even when the rest is valid. Nothing here needs the database; rules that depend on
// the website or its pages wait for `changePage`.
Result<McpPageUpdate> mcpPageUpdateFrom(const Json& arguments) {
  if (arguments.is_object())
    for (auto it = arguments.begin(); it != arguments.end(); ++it)
      if (auto refused = updateArgumentRefusal(it.key()); !refused) return fail(refused.error());
  McpPageUpdate update;
  auto id = mcpElementArgumentText(arguments, "id");
  if (!id) return fail(id.error());
  // An empty ID is treated like a missing one.
  if (id->empty()) return failf("argument '{}' is required", "id");
  update.id = std::move(*id);
  // Without the argument the optional stays empty, which later means the flag is left alone; that
  // is different from a given `false`.
  if (const Json* home = mcpGivenArgument(arguments, "isHomePage")) {
    if (!home->is_boolean()) return failf("argument '{}' must be a boolean", "isHomePage");
    update.isHomePage = home->get<bool>();
  }
  for (const auto& f : textFields) {
    const Json* value = mcpGivenArgument(arguments, f.argument);
    // A text that was not given stays absent and its stored value is kept. This is not the same as
    // an empty text, which is a value to be written.
    if (!value) continue;
    // Looks at the value alone; fitting it to the languages of the website happens inside the
    // transaction.
    auto text = mcpPageTextValue(*value, f.argument);
    if (!text) return fail(text.error());
    update.*f.field = std::move(*text);
  }
  return update;
}

// An absent flag passes. So does `true` on a regular page, even one that is already the home page,
// and `false` on a page that is not. Refused are `true` on a popup, for example, and `false` on
// the current home page, which would leave the website without one.
Status mcpPageHomePageRefusal(std::optional<bool> isHomePage, const McpPage& page) {
  if (!isHomePage) return {};
  if (*isHomePage && page.type != mcpRegularPageType)
    return failf("page '{}' ('{}') is a {} and cannot be the page the website opens on: a website opens on one of its "
                 "pages",
                 page.id, mcpPageShownName(page), mcpPageTypeName(page.type));
  if (!*isHomePage && page.isHomePage)
    return failf("page '{}' ('{}') is the page the website opens on and is not told it is not one: a website opens on "
                 "one page, so another page is made the page the website opens on instead",
                 page.id, mcpPageShownName(page));
  return {};
}

Result<Json> mcpPageDataMap(std::string_view data) {
  if (data.empty()) return Json::object();
  auto object = decodeJsonObject(data);
  // The wording continues the caller's own prefix, giving "failed changing page ..." followed by
  // this reason.
  if (!object) return fail(Error::wrap("its serialized data is not an object of properties", object.error()));
  return object;
}

Result<Json> mcpPageDataMapOf(SqliteDb& db, const std::string& id) {
  auto stmt = db.query("SELECT `data` FROM `pages` WHERE `id`=?", {id});
  if (!stmt) return fail(Error::wrap("failed reading the data of the page", stmt.error()));
  auto row = stmt->step();
  // Two different outcomes: a failed step is a database error, while a step that succeeds without
  // a row means there is no such page.
  if (!row) return fail(Error::wrap("failed reading the data of the page", row.error()));
  if (!*row) return failf("page '{}' not found", id);
  return mcpPageDataMap(stmt->columnText(0));
}

std::string mcpPagePropertyList(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string out = names.front();
  for (size_t i = 1; i < names.size(); ++i) {
    // The last name gets " and ", those between get a comma. With three names, i=1 gives 2, not 3,
    // so ", "; i=2 gives 3, so " and ".
    out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

namespace {

// The first row of the page, which the caller found among them.
const McpStoredPage& storedPageOf(const std::vector<McpStoredPage>& rows, const std::string& id) {
  for (const auto& p : rows)
    if (p.id == id) return p;
  // Reached when no row has the ID, which callers must have ruled out; the rows must not be empty
  // either, as `front()` needs an element.
  return rows.front();
}

// The change as it runs on the website's writer.
Result<McpPageUpdated> changePage(State& state, const std::string& domain, const McpPageUpdate& update) {
  // The order is read, refuse, write, commit, then tell the clients. The refusals all return
  // before the commit, and the packet is sent after it, so clients hear of a change that is saved.
  auto db = openMcpProjectDB(state, domain);
  if (!db) return fail(db.error());
  // Taken before anything is read, so that the rules and the stored data that the change rests
  // on are what it is written over.
  auto tx = SqliteTransaction::begin(*db);
  if (!tx) return fail(Error::wrap("failed beginning the change of a page", tx.error()));

  // The rows are read once: the rules rest on them, and once the change is written over them
  // they are the page list the clients are sent. Rows that hold what the readers would refuse are
  // read by them instead, so that they fail with their own words.
  std::optional<std::vector<McpStoredPage>> stored;
  // A failure here is not reported: `stored` stays empty, and that alone selects the slower path
  // through `queryMcpPages` now and the read back after the commit.
  if (auto plain = mcpPlainStoredPages(*db); plain) stored = std::move(*plain);
  // Every page is read into a value only for the URL slug's check against the others; otherwise
  // the page itself is, and the others' data is only checked (with the same log lines) by writing
  // their entries of the page list packet, which stand in the packet for the rows left unchanged.
  Result<std::vector<McpPage>> pages = std::vector<McpPage>();
  // Set when the plain rows are used and no slug is given. `pages` then stays an empty list, which
  // is fine because the slug check is the one later step that walks it.
  std::optional<McpPage> only;
  std::optional<McpPageEntryTexts> entries;
  if (!stored) {
    pages = queryMcpPages(*db);
  } else if (update.urlSlug) {
    pages = mcpPagesOf(*stored);
  } else {
    entries = mcpPageEntryTexts(*stored);
    std::vector<bool> parses(entries->spans.size());
    // A non-empty entry text stands for data that could be parsed, so `mcpPageOf` is given that
    // finding for each row.
    for (size_t k = 0; k < parses.size(); ++k) parses[k] = !entries->entry(k).empty();
    only = mcpPageOf(*stored, update.id, parses);
  }
  if (!pages) return fail(pages.error());
  // `found` points into `only` or `pages`, so neither may be changed while it is in use. If `only`
  // is empty on the plain path, the search runs over an empty list and ends in the refusal below.
  const McpPage* found = only ? &*only : mcpFindPage(*pages, update.id);
  if (!found) return failf("page '{}' not found in project '{}'", update.id, domain);
  if (auto refused = mcpPageHomePageRefusal(update.isHomePage, *found); !refused) return fail(refused.error());

  // Read within the transaction, so the texts are fitted to the languages that hold at the moment
  // of writing.
  McpSiteLanguages site = mcpPageSiteLanguages(*db);
  std::vector<std::string> changed;
  // Added ahead of the texts, so a call giving `urlSlug` and `isHomePage` is reported as
  // "isHomePage and urlSlug".
  if (update.isHomePage) changed.emplace_back("isHomePage");
  // Collects the fitted values by data key. Nothing is written until all of them have passed, so a
  // refused slug does not leave a new title behind.
  Json noted = Json::object();
  for (const auto& f : textFields) {
    const std::optional<Json>& given = update.*f.field;
    if (!given) continue;
    if (f.key == "alias") {
      // Normalized before the comparison, because it is the stored form that must not clash with
      // another page.
      Json slug = mcpPageUrlSlugOnSite(*given, site);
      std::vector<McpPage> others;
      others.reserve(pages->size());
      // The page itself is left out, otherwise giving a page the slug it already has would be
      // refused as taken.
      for (const auto& p : *pages)
        if (p.id != found->id) others.push_back(p);
      McpSlugHolder holder = mcpPageUrlSlugTaken(others, slug, site);
      // A null `page` means that the slug is free.
      if (holder.page) return fail(mcpPageUrlSlugRefusal(slug, holder));
      noted["alias"] = std::move(slug);
    } else {
      Json text = mcpPageTextOnSite(*given, site);
      // Checked after fitting, since the rule concerns the name in the default language and not
      // the raw argument.
      if (f.key == "name")
        if (auto refused = mcpPageNameOnSiteRefusal(text, site.defaultLanguage); !refused)
          return fail(refused.error());
      noted[std::string(f.key)] = std::move(text);
    }
    // Records the caller's name for the property, `urlSlug` rather than `alias`.
    changed.emplace_back(f.argument);
  }

  // Read whenever something changes: stored data that is no object ends the call before any
  // write, also one that only moves the home page.
  Result<Json> data = stored ? mcpPageDataMap(storedPageOf(*stored, update.id).data) : mcpPageDataMapOf(*db, update.id);
  if (!data) return fail(wrapf(data.error(), "failed changing page '{}'", update.id));
  // Stays empty when just the home flag changes, so the `data` column is not rewritten; the rows
  // in memory below follow the same condition.
  std::optional<std::string> written;
  if (!noted.empty()) {
    // Each given property is replaced as a whole and the rest are kept: `{"title":"A","x":1}`
    // given the title "B" becomes `{"title":"B","x":1}`. For a text by language this means that a
    // language left out is gone. The values are moved out, so `noted` must not be read afterwards.
    for (auto it = noted.begin(); it != noted.end(); ++it) (*data)[it.key()] = std::move(it.value());
    written = writeJson(*data);
    if (auto r = db->exec("UPDATE `pages` SET `data`=? WHERE `id`=?", {*written, update.id}); !r)
      return fail(Error::wrap("failed changing the data of the page", r.error()));
  }
  // Clearing must come before setting; the other way round it would wipe the flag just given to
  // this page. It covers all pages, so at most one carries the flag afterwards.
  if (update.isHomePage && *update.isHomePage)
    if (auto r = db->exec("UPDATE `pages` SET `isFront`=0 WHERE `isFront`!=0", {}); !r)
      return fail(Error::wrap("failed clearing the front page flag", r.error()));
  // Also runs for `false`, which the refusal above lets through for a page that is not the home
  // page, and writes 0.
  if (update.isHomePage)
    if (auto r = db->exec("UPDATE `pages` SET `isFront`=? WHERE `id`=?", {int64_t{*update.isHomePage ? 1 : 0}, update.id});
        !r)
      return fail(Error::wrap("failed setting the front page flag", r.error()));
  if (auto committed = tx->commit(); !committed)
    return fail(Error::wrap("failed saving the change of the page", committed.error()));

  // Without plain rows there is nothing in memory to bring up to date, so the page and the list
  // are read again from the database.
  if (!stored) {
    auto page = queryMcpPage(*db, update.id);
    if (!page) return fail(page.error());
    if (auto sent = mcpSendPageList(state, *db, domain); !sent) return fail(sent.error());
    return McpPageUpdated{std::move(*page), std::move(changed)};
  }
  // The rows as the transaction left them: the written data, the home flag moved.
  std::vector<bool> rewritten(stored->size());
  // Repeats the SQL updates on the rows in memory and marks those whose prepared entry no longer
  // fits. If A is the home page and B is made it, A and B are marked and C keeps its entry. Any
  // new write to `pages` above needs its counterpart here, or the clients would be sent an
  // outdated list.
  for (size_t k = 0; k < stored->size(); ++k) {
    McpStoredPage& p = (*stored)[k];
    if (p.id == update.id) {
      if (written) p.data = *written;
      if (update.isHomePage) p.isFront = *update.isHomePage ? 1 : 0;
      rewritten[k] = true;
    } else if (update.isHomePage && *update.isHomePage) {
      // The old flag has to be tested before the next line clears it, as it tells whether this row
      // changes at all.
      if (p.isFront != 0) rewritten[k] = true;
      p.isFront = 0;
    }
  }
  // Taken after the loop, so that the returned page shows the new data and flag.
  const McpStoredPage& row = storedPageOf(*stored, update.id);
  McpPage page;
  page.id = row.id;
  page.type = row.type;
  page.isHomePage = row.isFront != 0;
  // Fills in the texts from the row's data; the ID, the type and the flag come from columns and
  // are set separately above.
  if (auto parsed = parseMcpPageData(row.data, page); !parsed)
    return fail(wrapf(parsed.error(), "failed parsing the data of page '{}'", update.id));
  // Prepared entries exist when no slug was given; otherwise a null pointer is passed and there
  // are none to reuse.
  state.sendToWebsite(domain, mcpPageListPacketFrom(*stored, *db, domain, entries ? &*entries : nullptr, rewritten));
  return McpPageUpdated{std::move(page), std::move(changed)};
}

}  // namespace

Result<McpPageUpdated> updateMcpPage(State& state, const std::string& domain, const McpPageUpdate& update) {
  // A call that names nothing writes nothing, so it reads on a handle of its own off the writer.
  if (givesNothing(update)) return unchangedPage(state, domain, update.id);
  // The lambda captures by reference, so it has to have finished when `mcpProjectWrite` returns;
  // its result is what is returned here.
  return mcpProjectWrite(state, domain, [&] { return changePage(state, domain, update); });
}

// Describes the arguments that `mcpPageUpdateFrom` reads, so the two must be changed together.
// `id` is the required one, and `name` is added here because the shared metadata arguments do not
// include it.
std::vector<McpToolOption> mcpPagesUpdateOptions() {
  std::vector<McpToolOption> options = {
      mcpDescription(
          "Changes the properties of a page of the pages table of the project named by `loginHashOrSharedLink`, the "
          "way the builder changes one: the properties the call names are written and everything else the page has "
          "stays as it is, including the properties of it this tool does not know about (its background, the size "
          "of a popup, the snippets of its head and body). `name` is the name of the page in the builder's page list "
          "and cannot be emptied - a page is listed by it, so its name in the language the website is shown in "
          "cannot be empty. `title`, `description` and `keywords` are its search engine metadata, and `urlSlug` is "
          "the part of its URL that can be chosen (`alias` in the data of the page). Each of them is a string, or, "
          "on a multilingual website, an object that maps a language to that text, and a text a call names is the "
          "whole text the page has afterwards, so a language left out of such an object is a language the page has "
          "no text in. `urlSlug` is stored the way the builder's own alias field keeps what is typed into it (a "
          "link loses its scheme, and the characters a URL cannot hold become dashes) and is refused when another "
          "page of the website already has it, compared without their case, while a page keeps the slug it has. "
          "`isHomePage` hands the flag of the page the website opens on to this page, which only a regular page can "
          "carry, and the page that carries it cannot be told it does not: a website opens on one page, so another "
          "page is made the page it opens on instead. The kind of a page is set when the page is created, so `type` "
          "is not a property a page can be given. The WebSocket clients of the website are given the page list when "
          "the call names a property, the packet the builder's own Pages dialog sends when it saves one, which a "
          "client applies to the list it holds instead of reloading the website; a call that names none changes "
          "nothing and tells nobody. The page is returned the way `pages.list` returns one."),
      mcpStringProperty("id", "ID of the page to change, for example \"a188dda860e600506015caca74ad1773\".", true),
      mcpBooleanProperty("isHomePage",
                         "Whether the page is the page the website opens on. Only a regular page can be the page a "
                         "website opens on, and the page that is it is not told it is not one: another page is made "
                         "the page the website opens on instead."),
      mcpPageTextArgument("name",
                          "The name of the page in the page list of the builder, for example \"Contacts\". The name "
                          "of the page in the language the website is shown in cannot be emptied.",
                          false),
  };
  auto texts = mcpPageMetadataArguments();
  options.insert(options.end(), texts.begin(), texts.end());
  // Repeating a call gives the page the same values again. There is no read-only hint, as the tool
  // writes.
  options.push_back(mcpHints({.idempotent = true}));
  return options;
}

// Turns the call into a request, runs it and reports the result as both text and a record.
McpToolHandler mcpPagesUpdate(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, stores, ctx, request);
    if (!project) return std::move(project.error());
    auto update = mcpPageUpdateFrom(request.arguments);
    // A refused argument is answered in its own words before the project's database is opened,
    // whereas errors from the change itself get a prefix below.
    if (!update) return mcpErrorResult(update.error().text());
    auto updated = updateMcpPage(state, project->domain, *update);
    if (!updated) return mcpErrorFromStep("failed changing page", &updated.error());
    std::string shown = mcpPageShownName(updated->page);
    std::string given = mcpPagePropertyList(updated->changed);
    mcpLog("MCP client changed page: {} ({}, '{}', given {})", project->domain, updated->page.id, shown, given);
    // The ordered type keeps `domain` ahead of `page` in the record.
    OrderedJson record = OrderedJson::object();
    record["domain"] = project->domain;
    record["page"] = mcpPageRecord(updated->page);
    std::string text =
        updated->changed.empty()
            ? fmt::format("Page '{}' ('{}') of project '{}' was given nothing to change, so it is what it was",
                          updated->page.id, shown, project->domain)
            : fmt::format("Changed page '{}' ('{}') of project '{}': it was given {}, and the clients of the website "
                          "were given the new list of pages",
                          updated->page.id, shown, project->domain, given);
    return mcpStructuredResult(std::move(text), std::move(record));
  };
}

}  // namespace tandem
