// pages.create: a new page with its root blocks, in one transaction.
#include <array>
#include <span>

#include "mcp/content/page_writes.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/project/arguments.hpp"
#include "mcp/project/element_ids.hpp"
#include "mcp/project/page_packets.hpp"
#include "mcp/project/page_rules.hpp"
#include "mcp/project/page_slugs.hpp"
#include "mcp/project/page_texts.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/projects.hpp"
#include "mcp/toolkit.hpp"

namespace tandem {
namespace {

// One row of the fixed layout of a page. createPage writes each row as one element: the sort order
// goes into its column and flex into the element's data. The string views point at literals, so
// the tables below can be constexpr.
struct RootBlock {
  std::string_view rootBlockType;
  std::string_view name;
  int64_t sortOrder;
  bool flex;
};

// The sort orders are written to the database as they stand here, so 0, 1, 2 puts the header
// before the body and the body before the footer. Only the body has flex set, which gives it a
// flexGrow and flexShrink of 1 against 0 for the other two.
constexpr std::array<RootBlock, 3> headerBodyFooter = {{
    {"header", "Header", 0, false},
    {"body", "Body", 1, true},
    {"footer", "Footer", 2, false},
}};
// A page with a body alone keeps the body where it stands on a full page.
constexpr std::array<RootBlock, 1> bodyAlone = {{{"body", "Body", 1, true}}};

// Popups and maintenance pages get one block; any other type, the custom 404 page included, falls
// through to three. The span refers to arrays with static storage, so it stays valid after the
// return.
std::span<const RootBlock> rootBlocksOf(int64_t type) {
  if (type == mcpPopupPageType || type == mcpMaintenancePageType) return bodyAlone;
  return headerBodyFooter;
}

// The names pages.create accepts besides the common ones. A name added here must also be read in
// mcpPageCreateFrom, otherwise the call is accepted and the value is silently dropped.
constexpr std::string_view createArguments[] = {"type", "isHomePage", "name", "title", "description", "keywords",
                                                "urlSlug"};

// A linear search is enough for a list this short. A name not found in it may still be one of the
// common arguments, which pages.delete lets through with the same helper.
bool isCreateArgument(std::string_view name) {
  for (auto a : createArguments)
    if (a == name) return true;
  return mcpPageCommonArgument(name);
}

// An empty Status means the name is accepted. Accepted names leave first, so the special answers
// for `data` and `id` and the general one at the end are reached only by names the call cannot
// carry.
Status createArgumentRefusal(std::string_view name) {
  if (isCreateArgument(name)) return {};
  if (name == "data")
    return failf("argument '{}' is the whole serialized data of a page and cannot be written as it is: name the "
                 "properties the page is created with",
                 name);
  if (name == "id")
    return failf("argument '{}' is not a property of a page: the ID of a page is made with the page, the way the "
                 "builder makes it",
                 name);
  return failf("argument '{}' is not a property of a page", name);
}

// Leaves `out` untouched when the argument is not given, so the caller can tell a text that was
// left out from one that was given empty. A value that cannot be a page text is returned as an
// error.
Status readText(const Json& arguments, std::string_view name, std::optional<Json>& out) {
  const Json* value = mcpGivenArgument(arguments, name);
  if (!value) return {};
  auto text = mcpPageTextValue(*value, name);
  if (!text) return fail(text.error());
  out = std::move(*text);
  return {};
}

// Looks only at rows without a parent, so the sort orders of subpages have no influence. With
// top-level sort orders 1, 2 and 5 the new page gets 6. It has to run in the transaction that
// inserts the page, so that the number still holds when it is used.
Result<int64_t> nextTopSortOrder(SqliteDb& db) {
  auto stmt = db.query("SELECT MAX(`sortOrder`) FROM `pages` WHERE `parentId` IS NULL", {});
  if (!stmt) return fail(Error::wrap("select failed", stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(Error::wrap("select failed", row.error()));
  // MAX over no rows still yields one row, holding NULL. The null check is therefore what
  // recognises a website without top-level pages, whose first page gets 1.
  if (!*row || stmt->columnIsNull(0)) return 1;
  auto last = sqlScanInt64(*stmt, 0, "MAX(`sortOrder`)");
  if (!last) return fail(Error::wrap("select failed", last.error()));
  return *last + 1;
}

// The data of the page `id` about to be created, or the refusal of the database's rules.
Result<Json> newPageData(SqliteDb& db, const McpPageCreate& create, const std::string& id) {
  // Read once and used for each text and for the slug, so that all of them are shaped for the same
  // set of languages.
  McpSiteLanguages site = mcpPageSiteLanguages(db);
  Json data = Json::object();
  // A missing name is turned into an empty text, so it meets the same check as an empty one. That
  // keeps the rule in force for a caller of addMcpPage that did not go through mcpPageCreateFrom.
  Json name = mcpPageTextOnSite(create.name.value_or(Json("")), site);
  // A Status is true when nothing was refused, so `!refused` is the branch that carries the
  // refusal. The same reading applies to the other checks here.
  if (auto refused = mcpPageNameOnSiteRefusal(name, site.defaultLanguage); !refused) return fail(refused.error());
  if (create.isHomePage) {
    // The rule pages.update holds a page to: a website opens on a regular page.
    McpPage page;
    // The rule takes an McpPage and the new page has no row to read one from, so one is filled
    // with the ID, type and name of the page to be.
    page.id = id;
    page.type = create.type;
    // This has to be a copy: the name is moved into the data further down and must still be whole
    // there.
    page.name = name;
    if (auto refused = mcpPageHomePageRefusal(true, page); !refused) return fail(refused.error());
  }
  data["name"] = std::move(name);
  // Only texts that were given become keys. One that was left out leaves no key at all, which is
  // different from a key with an empty text.
  if (create.title) data["title"] = mcpPageTextOnSite(*create.title, site);
  if (create.description) data["description"] = mcpPageTextOnSite(*create.description, site);
  if (create.keywords) data["keywords"] = mcpPageTextOnSite(*create.keywords, site);

  // One reading of the list serves both the check on the type and the check on the slug. The new
  // page is not in it, as its row is inserted later, so its slug cannot collide with itself.
  auto pages = queryMcpPages(db);
  if (!pages) return fail(pages.error());
  if (auto refused = mcpPageCreateServiceRefusal(*pages, create.type); !refused) return fail(refused.error());
  if (create.urlSlug) {
    // The slug is first brought into the form it is stored in and then compared, so the check sees
    // exactly what is written under `alias`, not what the caller typed.
    Json slug = mcpPageUrlSlugOnSite(*create.urlSlug, site);
    McpSlugHolder holder = mcpPageUrlSlugTaken(*pages, slug, site);
    if (holder.page) return fail(mcpPageUrlSlugRefusal(slug, holder));
    data["alias"] = std::move(slug);
  }
  if (create.type == mcpPopupPageType) data["popupMode"] = true;
  // A page of a kind the website has one of starts switched off and marked noindex. For the other
  // types neither key is written.
  if (mcpPageTypeIsOneOfAKind(create.type)) {
    data["enabled"] = false;
    data["noindex"] = true;
  }
  return data;
}

}  // namespace

// The upper check relies on the maintenance page having the highest number: 3 passes and 4 is
// refused. A new kind of page needs this bound and the message extended together.
Result<int64_t> mcpPageTypeArgument(const Json& value) {
  auto type = mcpWholeNumberArgument(value, "type");
  if (!type) return fail(type.error());
  if (*type > mcpMaintenancePageType)
    return failf("argument '{}' must be {} (a page), {} (a popup), {} (the custom 404 page) or {} (the custom "
                 "maintenance page), got {}",
                 "type", mcpRegularPageType, mcpPopupPageType, mcpNotFoundPageType, mcpMaintenancePageType, *type);
  return *type;
}

// All names are checked before any value is read, so an unknown argument is reported even when a
// known one has a bad value. Fields that were not given keep the defaults of McpPageCreate.
Result<McpPageCreate> mcpPageCreateFrom(const Json& arguments) {
  if (arguments.is_object())
    for (auto it = arguments.begin(); it != arguments.end(); ++it)
      if (auto refused = createArgumentRefusal(it.key()); !refused) return fail(refused.error());
  McpPageCreate create;
  if (const Json* type = mcpGivenArgument(arguments, "type")) {
    auto t = mcpPageTypeArgument(*type);
    if (!t) return fail(t.error());
    create.type = *t;
  }
  if (const Json* home = mcpGivenArgument(arguments, "isHomePage")) {
    if (!home->is_boolean()) return failf("argument '{}' must be a boolean", "isHomePage");
    create.isHomePage = home->get<bool>();
  }
  // Each pair ties a name to the address of its field, so the loop fills `create` directly. The
  // first bad text ends the reading, in the order listed here.
  for (auto [name, field] : {std::pair{"name", &create.name}, std::pair{"title", &create.title},
                             std::pair{"description", &create.description}, std::pair{"keywords", &create.keywords},
                             std::pair{"urlSlug", &create.urlSlug}})
    if (auto ok = readText(arguments, name, *field); !ok) return fail(ok.error());
  // Catches a missing name and an empty string. A name given as an object of languages passes
  // here, because which language must not be empty is known only once the database is open;
  // newPageData checks that.
  if (!create.name || (create.name->is_string() && create.name->get_ref<const std::string&>().empty()))
    return failf("argument '{}' is required: a page is listed by its name, so the name it has in the language the "
                 "website is shown in cannot be empty",
                 "name");
  return create;
}

// Builds the data of one root element. The flag becomes a number used for both flexGrow and
// flexShrink, so a block either grows and shrinks with the page or does neither.
Json mcpPageRootBlockData(std::string_view rootBlockType, std::string_view name, int64_t sortOrder, bool flex) {
  int flexValue = flex ? 1 : 0;
  Json content = Json::object();
  content["background"] = nullptr;
  content["backgroundElement"] = nullptr;
  content["childrenLayout"] = "vertical";
  content["wrapResolution"] = "phone";
  content["hAlign"] = "center";
  content["vAlign"] = "center";
  content["hSpacing"] = "center";
  content["vSpacing"] = "center";
  content["wrap"] = "nowrap";
  content["padding"] = Json::object({{"paddingTop", 0}, {"paddingRight", 0}, {"paddingBottom", 0}, {"paddingLeft", 0}});
  content["margin"] = Json::object({{"marginTop", 0}, {"marginRight", 0}, {"marginBottom", 0}, {"marginLeft", 0}});
  content["flexGrow"] = flexValue;
  content["flexShrink"] = flexValue;

  Json data = Json::object();
  data["x"] = 0;
  data["y"] = 0;
  data["zIndex"] = 2;
  data["width"] = "100%";
  data["height"] = "auto";
  data["minWidth"] = 360;
  data["minHeight"] = 100;
  data["maxWidth"] = 1200;
  data["maxHeight"] = 600;
  // Each limit is stored as a value and a flag. The minimums of 360 and 100 are switched on, while
  // the maximums of 1200 and 600 are kept as values with their flags off.
  data["useMinWidth"] = true;
  data["useMaxWidth"] = false;
  data["useMinHeight"] = true;
  data["useMaxHeight"] = false;
  data["isCommon"] = false;
  data["elemClassName"] = "";
  data["name"] = std::string(name);
  data["content"] = std::move(content);
  return data;
}

namespace {

// The creation as it runs on the website's writer.
Result<McpPage> createPage(State& state, const std::string& domain, const McpPageCreate& create) {
  // The steps run in a fixed order: open, begin, check, write, commit, then read back and tell the
  // clients. A failure at any step before the commit returns without committing.
  auto db = openMcpProjectDB(state, domain);
  if (!db) return fail(db.error());
  // Taken before anything is read, so that the languages, the one-of-a-kind rule and the slug
  // check rest on what the page is written next to.
  auto tx = SqliteTransaction::begin(*db);
  if (!tx) return fail(Error::wrap("failed beginning the creation of a page", tx.error()));

  // Made before the data, because the home page rule, the row of the page and the `pageId` of each
  // root element all need the same ID.
  std::string id = mcpNewElementId();
  auto data = newPageData(*db, create, id);
  if (!data) return fail(data.error());
  std::string dataText = writeJson(*data);

  auto sortOrder = nextTopSortOrder(*db);
  if (!sortOrder) return fail(sortOrder.error());
  // Must come before the insert: the update clears every row that has the flag and would otherwise
  // clear it on the new page too.
  if (create.isHomePage)
    if (auto r = db->exec("UPDATE `pages` SET `isFront`=0 WHERE `isFront`!=0", {}); !r)
      return fail(Error::wrap("failed clearing the front page flag", r.error()));
  // The parent is a literal NULL, which makes this a top-level page, the same kind of row
  // nextTopSortOrder took its maximum from.
  if (auto r = db->exec("INSERT INTO `pages` (`id`, `parentId`, `isFront`, `type`, `sortOrder`, `data`) VALUES (?, "
                        "NULL, ?, ?, ?, ?)",
                        {id, int64_t{create.isHomePage ? 1 : 0}, create.type, *sortOrder, dataText});
      !r)
    return fail(Error::wrap("insert failed", r.error()));
  // Each block gets an ID of its own and belongs to the page through `pageId`; its parent is NULL
  // because it is a root. A regular page adds three rows here, a popup one.
  for (const RootBlock& block : rootBlocksOf(create.type)) {
    std::string blockData = writeJson(mcpPageRootBlockData(block.rootBlockType, block.name, block.sortOrder, block.flex));
    if (auto r = db->exec("INSERT INTO `elements` (`id`, `pageId`, `parentId`, `referenceTo`, `isBackground`, "
                          "`class`, `rootBlockType`, `sortOrder`, `data`) VALUES (?, ?, NULL, NULL, 0, ?, ?, ?, ?)",
                          {mcpNewElementId(), id, std::string("LayoutElement"), std::string(block.rootBlockType),
                           block.sortOrder, SqlBlob{std::move(blockData)}});
        !r)
      return fail(wrapf(r.error(), "failed creating the {} block of the page", block.rootBlockType));
  }
  // From here on the page is stored. The steps below read it back and send the list, and an error
  // from them does not undo the creation.
  if (auto committed = tx->commit(); !committed) return fail(Error::wrap("failed saving the page", committed.error()));

  auto page = queryMcpPage(*db, id);
  if (!page) return fail(page.error());
  // Sent only after the commit, so that clients are not told of a page that failed to be saved.
  if (auto sent = mcpSendPageList(state, *db, domain); !sent) return fail(sent.error());
  return page;
}

}  // namespace

// The lambda holds its arguments by reference, so it must have run by the time mcpProjectWrite
// returns.
Result<McpPage> addMcpPage(State& state, const std::string& domain, const McpPageCreate& create) {
  return mcpProjectWrite(state, domain, [&] { return createPage(state, domain, create); });
}

// These texts are what a client sees, and they spell out the type numbers and the root blocks by
// hand. A change to the page types or to rootBlocksOf has to be repeated here.
std::vector<McpToolOption> mcpPagesCreateOptions() {
  std::vector<McpToolOption> options = {
      mcpDescription(
          mcpBlankCanvasNote() +
          "Creates a page in the pages table of the project named by `loginHashOrSharedLink`, the way the builder "
          "creates one: the page carries the properties of the call and nothing else, and its root elements are "
          "created with it, because the root elements of a page are the page itself. A regular page and the custom "
          "404 page are created with a header, a body and a footer in that order, a popup and the custom "
          "maintenance page with a body alone. The ID is made by this service the way the builder makes one, and "
          "the page is created after the last page of the website; `isHomePage` makes it the page the "
          "website opens on and clears the flag of the page that was. A `type` of 0 is a regular page, 1 a popup, "
          "2 the custom 404 page and 3 the custom maintenance page; a website has one 404 page and one maintenance "
          "page, so a second one of those is refused. `name` is required and cannot be empty - it is the name of "
          "the page in the page list of the builder, which asks for it as well. `title`, `description` and "
          "`keywords` are its search engine metadata. `urlSlug` is kept the way the builder's own alias field keeps "
          "what is typed into it (a link loses its scheme, and the characters a URL cannot hold become dashes) and "
          "is refused when another page already has it - the slugs are compared without their case, the way the "
          "builder's own generator compares the URL slugs of a website. `name`, `title`, `description`, "
          "`keywords` and `urlSlug` are each a string, or, on a multilingual website, an object that maps a "
          "language to the text of that language. The WebSocket clients of the website are given the page list "
          "after the page is created, the packet the builder's own Pages dialog sends when it saves a page, which "
          "a client applies to the list it holds instead of reloading the website. The page is returned the way "
          "`pages.list` returns one."),
      mcpNumberProperty("type",
                        "Kind of the page: 0 a regular page, 1 a popup, 2 the custom 404 page, 3 the custom "
                        "maintenance page. A regular page and the custom 404 page are created with a header, a body "
                        "and a footer, a popup and the custom maintenance page with a body alone. Default is 0."),
      mcpBooleanProperty("isHomePage",
                         "Whether the page is the page the website opens on. That page is the only front page of the "
                         "website, so the flag is taken from the page that was it."),
      mcpPageTextArgument("name",
                          "The name of the page in the page list of the builder, for example \"Contacts\". It is "
                          "required, and the name of the page in the language the website is shown in cannot be "
                          "empty.",
                          true),
  };
  // A name offered here must also pass isCreateArgument, or the tool would refuse an argument it
  // advertises.
  auto texts = mcpPageMetadataArguments();
  options.insert(options.end(), texts.begin(), texts.end());
  options.push_back(mcpHints({}));
  return options;
}

// The handler keeps references to the state and the stores, so both must outlive it. The project
// is resolved first, so a call that names none fails before its other arguments are looked at.
McpToolHandler mcpPagesCreate(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, stores, ctx, request);
    // This error is already a complete tool result and is returned as it is, unlike the errors
    // below, which are first turned into one.
    if (!project) return std::move(project.error());
    auto create = mcpPageCreateFrom(request.arguments);
    if (!create) return mcpErrorResult(create.error().text());
    auto page = addMcpPage(state, project->domain, *create);
    if (!page) return mcpErrorFromStep("failed creating page", &page.error());
    std::string shown = mcpPageShownName(*page);
    mcpLog("MCP client created page: {} ({}, '{}', {})", project->domain, page->id, shown, mcpPageTypeName(page->type));
    OrderedJson record = OrderedJson::object();
    record["domain"] = project->domain;
    record["page"] = mcpPageRecord(*page);
    return mcpStructuredResult(fmt::format("Created page '{}' ('{}') in project '{}': the page is blank, its root "
                                           "elements are created with it, and the clients of the website were given "
                                           "the new list of pages",
                                           page->id, shown, project->domain),
                               std::move(record));
  };
}

}  // namespace tandem
