#include "mcp/templates/template_tools.hpp"

#include <map>

#include "base/json.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/mcp_stores.hpp"
#include "mcp/project/page_packets.hpp"
#include "mcp/project/project_db.hpp"
#include "mcp/projects.hpp"
#include "mcp/templates/template_catalog.hpp"
#include "mcp/templates/template_defaults.hpp"
#include "mcp/templates/template_drafts.hpp"
#include "mcp/templates/template_install.hpp"
#include "mcp/toolkit.hpp"
#include "server/state.hpp"

namespace tandem {
namespace {

constexpr std::string_view applyNext =
    "Replace every defaults text and every picture, then call templates.show. A page name is pages.update. A "
    "Picture is properties.src. A Gallery picture is the file at that index of properties.images, not src. The "
    "user sees nothing until that call.";

std::string_view mcpTemplateApplyDescription() {
  return
      "Replaces the whole open website with a template. "
      "It is refused when the website already has text, a picture, a menu, a button or a section: edit it with elements.update and pages.update instead. "
      "The blank canvas is still accepted: header, body and footer, and nothing else. "
      "It copies the template named by templateId in the project and does not show it yet. templateId has to be an id templates.list returned; a blank or a private template is refused. "
      "The previous project is saved first as a backup the builder already restores. The user keeps seeing the website they already had. The answer lists every default text and every picture. "
      "Replace each default where it lives: a TextArea or a Button is properties.text, a page name or a page title is pages.update, a menu name is a name inside properties.tree, a form label is properties.fields or properties.button, and every picture is replaced with media.download and elements.update, all before templates.show. "
      "A Picture is properties.src. A Gallery picture is the file at that index of properties.images: keep the list, and write the path or {\"file\":\"gallery/name.jpg\"}, not src. "
      "templates.show is refused while a default sentence, a page name, a picture src or a Gallery file is still the one the template came with, so the untouched template never reaches the screen. Writes made before templates.show are saved and are not sent to the builder.";
}

int64_t nanosOf(const McpTemplateEnv& env) {
  auto now = env.now ? env.now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " | ";
    out += p;
  }
  return out;
}

// The draft's values that the current project still has under the same keys.
std::vector<std::string> stillThere(const std::map<std::string, std::string>& draft,
                                    const std::map<std::string, std::string>& current) {
  std::vector<std::string> left;
  for (const auto& [key, value] : draft) {
    auto it = current.find(key);
    if ((it == current.end() ? std::string() : it->second) == value) left.push_back(value);
  }
  return left;
}

}  // namespace

McpTemplateEnv mcpTemplateDefaultEnv(McpStores& stores) {
  return {&stores.templateDrafts, [] { return std::chrono::system_clock::now(); }};
}

McpToolHandler mcpTemplatesList(State& state, McpStores& stores) {
  return [&state, &stores](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, stores, ctx, request);
    if (!project) return std::move(project.error());
    auto catalog = mcpTemplateCatalog(state.builderPath);
    if (!catalog) return mcpErrorResult(catalog.error().text());
    return mcpStructuredOnlyResult(mcpTemplateListJson(*catalog));
  };
}

McpToolHandler mcpTemplatesApply(State& state, McpStores& stores, McpTemplateEnv env) {
  return [&state, &stores, env](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, stores, ctx, request);
    if (!project) return std::move(project.error());
    const std::string& domain = project->domain;
    std::string given;
    if (auto it = request.arguments.find("templateId"); it != request.arguments.end() && it->is_string())
      given = it->get<std::string>();
    auto id = mcpTemplateID(given);
    if (!id) return mcpErrorResult(id.error().text());

    auto defaults = mcpTemplateInstall(state, domain, *id, nanosOf(env), env.drafts);
    if (!defaults) return mcpErrorResult(defaults.error().text());

    OrderedJson result = OrderedJson::object();
    result["shown"] = false;
    result["templateId"] = *id;
    result["defaults"] = OrderedJson::array();
    for (const auto& d : defaults->defaults) result["defaults"].push_back(mcpTemplateDefaultJson(d));
    result["pictures"] = OrderedJson::array();
    for (const auto& p : defaults->pictures) result["pictures"].push_back(mcpTemplatePictureJson(p));
    result["next"] = applyNext;
    mcpLog("MCP client applied template {} to {} without showing it ({} defaults)", *id, domain,
           defaults->defaults.size());
    return mcpStructuredOnlyResult(std::move(result));
  };
}

McpToolHandler mcpTemplatesShow(State& state, McpStores& stores, McpTemplateEnv env) {
  return [&state, &stores, env](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, stores, ctx, request);
    if (!project) return std::move(project.error());
    const std::string& domain = project->domain;
    // On the website's writer: no write slips in between the check and the reload, and the
    // reload keeps its place among the builders' relays.
    Status shown = mcpProjectWrite(state, domain, [&]() -> Status {
      auto draft = env.drafts->get(domain);
      if (!draft)
        return failf(
            "no template is waiting to be shown: call templates.apply first, or change the website with "
            "elements.update");
      auto dbPath = mcpProjectDBPath(state, domain);
      if (!dbPath) return fail(dbPath.error());
      auto current = mcpTemplateRead(*dbPath);
      if (!current) return fail(current.error());
      std::vector<std::string> texts = stillThere(draft->texts, current->texts);
      std::vector<std::string> pictures = stillThere(draft->pictures, current->pictureFiles);
      if (!texts.empty() || !pictures.empty()) {
        std::string message = "the template is not shown yet";
        if (!texts.empty()) message += ", these default texts are still there: " + joined(texts);
        if (!pictures.empty()) message += ", these pictures are still the template's: " + joined(pictures);
        return fail(Error(std::move(message)));
      }
      // A draft whose file stays would hold the website again after a restart.
      if (auto dropped = env.drafts->drop(domain); !dropped) return dropped;
      state.sendToWebsite(domain, mcpPageReloadRequest(domain));
      return {};
    });
    if (!shown) return mcpErrorResult(shown.error().text());
    mcpLog("MCP client showed the filled template of {}", domain);
    OrderedJson result = OrderedJson::object();
    result["shown"] = true;
    result["message"] = "The website is on screen. Later edits use elements.update and appear at once.";
    return mcpStructuredOnlyResult(std::move(result));
  };
}

void mcpRegisterTemplateTools(McpServer& server, State& state, McpStores& stores) {
  mcpRegisterTemplateTools(server, state, stores, mcpTemplateDefaultEnv(stores));
}

void mcpRegisterTemplateTools(McpServer& server, State& state, McpStores& stores, McpTemplateEnv env) {
  mcpAddTool(server, "templates.list",
             {
                 mcpDescription(
                     "Lists the website templates of this builder: id, name, category and tags. Call it only "
                     "when the open website is still the blank canvas: header, body and footer, and nothing "
                     "else. If the website already has text, a picture, a menu, a button or a section, do not "
                     "pick one and do not call templates.apply: edit the website instead. On the blank canvas "
                     "the first prompt picks one by meaning and passes its id to templates.apply. A blank "
                     "template and a private template are not listed. This call changes nothing and shows "
                     "nothing."),
                 mcpHints({.readOnly = true, .idempotent = true}),
             },
             mcpTemplatesList(state, stores));
  mcpAddTool(server, "templates.apply",
             {
                 mcpDescription(std::string(mcpTemplateApplyDescription())),
                 mcpStringProperty("templateId",
                                   "The id templates.list returned, exactly, for example \"Business/Design Course\".",
                                   true),
                 mcpHints({.destructive = true, .idempotent = true}),
             },
             mcpTemplatesApply(state, stores, env));
  mcpAddTool(server, "templates.show",
             {
                 mcpDescription(
                     "Shows the website once, after the first prompt has replaced every default text and every "
                     "picture. This is the first thing the user sees of that prompt: one reload of the finished "
                     "website, not the template and then the edits. Refused while any default sentence, page "
                     "name, picture src or Gallery file templates.apply returned is still unchanged. After it "
                     "succeeds, a later prompt changes one thing with elements.update, and that change appears "
                     "at once."),
                 mcpHints({.idempotent = true}),
             },
             mcpTemplatesShow(state, stores, env));
}

}  // namespace tandem
