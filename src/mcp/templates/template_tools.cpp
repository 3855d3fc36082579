#include "mcp/templates/template_tools.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "mcp/mcp_log.hpp"
#include "mcp/project/page_packets.hpp"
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

// The website's gallery: "gallery" in the folder that holds "dat".
std::string pathOfGallery(const std::string& dbPath) { return pathJoin({pathDir(pathDir(dbPath)), "gallery"}); }

// The template tools of one website run one at a time, so two applies, or an apply and a show,
// never interleave. An entry lives while a call holds or waits for it.
class DomainLocks {
 public:
  class Guard {
   public:
    Guard(DomainLocks& locks, std::string domain) : locks_(locks), domain_(std::move(domain)) {
      std::unique_lock l(locks_.lock_);
      Entry& e = locks_.entries_[domain_];
      ++e.users;
      locks_.changed_.wait(l, [&] { return !e.busy; });
      e.busy = true;
    }
    ~Guard() {
      {
        std::scoped_lock l(locks_.lock_);
        auto it = locks_.entries_.find(domain_);
        it->second.busy = false;
        if (--it->second.users == 0) locks_.entries_.erase(it);
      }
      locks_.changed_.notify_all();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    DomainLocks& locks_;
    std::string domain_;
  };

 private:
  struct Entry {
    int users = 0;
    bool busy = false;
  };
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;  // guarded by lock_
};

DomainLocks& templateLocks() {
  static DomainLocks locks;
  return locks;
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

McpTemplateEnv mcpTemplateDefaultEnv() {
  return {&mcpTemplateDrafts(), [] { return std::chrono::system_clock::now(); }};
}

McpToolHandler mcpTemplatesList(State& state) {
  return [&state](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, ctx, request);
    if (!project) return std::move(project.error());
    auto catalog = mcpTemplateCatalog(state.builderPath);
    if (!catalog) return mcpErrorResult(catalog.error().text());
    return mcpStructuredOnlyResult(mcpTemplateListJson(*catalog));
  };
}

McpToolHandler mcpTemplatesApply(State& state, McpTemplateEnv env) {
  return [&state, env](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, ctx, request);
    if (!project) return std::move(project.error());
    const std::string& domain = project->domain;
    std::string given;
    if (auto it = request.arguments.find("templateId"); it != request.arguments.end() && it->is_string())
      given = it->get<std::string>();
    auto id = mcpTemplateID(given);
    if (!id) return mcpErrorResult(id.error().text());

    DomainLocks::Guard one(templateLocks(), domain);
    if (auto installed = mcpTemplateInstall(state, domain, *id, nanosOf(env)); !installed)
      return mcpErrorResult(installed.error().text());
    auto dbPath = mcpProjectDBPath(state, domain);
    if (!dbPath) return mcpErrorResult(dbPath.error().text());
    auto defaults = mcpTemplateRead(*dbPath);
    mcpTemplateGiveCopiedSite(state, *dbPath, pathOfGallery(*dbPath));
    if (!defaults) return mcpErrorResult(defaults.error().text());
    if (auto put = env.drafts->put(domain, McpTemplateDraft{defaults->texts, defaults->pictureFiles}); !put)
      return mcpErrorResult(put.error().text());

    OrderedJson result = OrderedJson::object();
    result["shown"] = false;
    result["templateId"] = *id;
    result["defaults"] = OrderedJson::array();
    for (const auto& d : defaults->defaults) result["defaults"].push_back(mcpTemplateDefaultJson(d));
    result["pictures"] = OrderedJson::array();
    for (const auto& p : defaults->pictures) result["pictures"].push_back(mcpTemplatePictureJson(p));
    result["next"] = applyNext;
    mcpLog("MCP client applied template {} to {} without showing it ({} defaults)", *id, domain,
           defaults->texts.size());
    return mcpStructuredOnlyResult(std::move(result));
  };
}

McpToolHandler mcpTemplatesShow(State& state, McpTemplateEnv env) {
  return [&state, env](const McpCallContext& ctx, const McpCallRequest& request) {
    auto project = mcpCallProject(state, ctx, request);
    if (!project) return std::move(project.error());
    const std::string& domain = project->domain;
    DomainLocks::Guard one(templateLocks(), domain);
    auto draft = env.drafts->get(domain);
    if (!draft)
      return mcpErrorResult(
          "no template is waiting to be shown: call templates.apply first, or change the website with "
          "elements.update");
    auto dbPath = mcpProjectDBPath(state, domain);
    if (!dbPath) return mcpErrorResult(dbPath.error().text());
    auto current = mcpTemplateRead(*dbPath);
    if (!current) return mcpErrorResult(current.error().text());
    std::vector<std::string> texts = stillThere(draft->texts, current->texts);
    std::vector<std::string> pictures = stillThere(draft->pictures, current->pictureFiles);
    if (!texts.empty() || !pictures.empty()) {
      std::string message = "the template is not shown yet";
      if (!texts.empty()) message += ", these default texts are still there: " + joined(texts);
      if (!pictures.empty()) message += ", these pictures are still the template's: " + joined(pictures);
      return mcpErrorResult(std::move(message));
    }
    env.drafts->drop(domain);
    state.sendToWebsite(domain, mcpPageReloadRequest(domain));
    mcpLog("MCP client showed the filled template of {}", domain);
    OrderedJson result = OrderedJson::object();
    result["shown"] = true;
    result["message"] = "The website is on screen. Later edits use elements.update and appear at once.";
    return mcpStructuredOnlyResult(std::move(result));
  };
}

void mcpRegisterTemplateTools(McpServer& server, State& state) {
  mcpRegisterTemplateTools(server, state, mcpTemplateDefaultEnv());
}

void mcpRegisterTemplateTools(McpServer& server, State& state, McpTemplateEnv env) {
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
                 mcpReadOnlyHint(true),
                 mcpDestructiveHint(false),
                 mcpIdempotentHint(true),
                 mcpOpenWorldHint(false),
             },
             mcpTemplatesList(state));
  mcpAddTool(server, "templates.apply",
             {
                 mcpDescription(std::string(mcpTemplateApplyDescription())),
                 mcpStringProperty("templateId",
                                   "The id templates.list returned, exactly, for example \"Business/Design Course\".",
                                   true),
                 mcpReadOnlyHint(false),
                 mcpDestructiveHint(true),
                 mcpIdempotentHint(true),
                 mcpOpenWorldHint(false),
             },
             mcpTemplatesApply(state, env));
  mcpAddTool(server, "templates.show",
             {
                 mcpDescription(
                     "Shows the website once, after the first prompt has replaced every default text and every "
                     "picture. This is the first thing the user sees of that prompt: one reload of the finished "
                     "website, not the template and then the edits. Refused while any default sentence, page "
                     "name, picture src or Gallery file templates.apply returned is still unchanged. After it "
                     "succeeds, a later prompt changes one thing with elements.update, and that change appears "
                     "at once."),
                 mcpReadOnlyHint(false),
                 mcpDestructiveHint(false),
                 mcpIdempotentHint(true),
                 mcpOpenWorldHint(false),
             },
             mcpTemplatesShow(state, env));
}

}  // namespace tandem
