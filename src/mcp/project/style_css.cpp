#include "mcp/project/style_css.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/text.hpp"
#include "mcp/mcp_log.hpp"

namespace tandem {
namespace {

constexpr std::array<std::string_view, 16> backgroundKeys = {
    "background",     "background2",     "bg",          "bgNormal",        "bgHover",         "bgActive",
    "bgItemNormal",   "bgItemHover",     "bgItemActive", "subBgItemNormal", "subBgItemHover", "subBgItemActive",
    "bgMenu",         "bgSubMenu",       "bgMobMenu",   "fieldsBackground"};
constexpr std::array<std::string_view, 10> borderKeys = {
    "border",      "brdNormal",   "brdHover",    "brdActive",    "brdMenu",
    "brdCollapse", "subBrdNormal", "subBrdHover", "subBrdActive", "fieldsBorder"};
constexpr std::array<std::string_view, 2> cornerKeys = {"borderRadius", "corners"};
constexpr std::array<std::string_view, 3> shadowKeys = {"individualShadow", "shadow", "fieldsShadow"};
constexpr std::array<std::string_view, 20> fontKeys = {
    "txt",          "subtxt",       "txtNormal",  "txtHover",         "txtActive",
    "subtxtNormal", "subtxtHover",  "subtxtActive", "subTxtNormal",   "subTxtHover",
    "subTxtActive", "titleStyle",   "dateStyle",  "descriptionStyle", "nameStyle",
    "priceStyle",   "textStyle",    "labelFont",  "fieldsFont",       "buttonFont"};

template <size_t N>
bool inSet(const std::array<std::string_view, N>& set, std::string_view name) {
  for (auto k : set)
    if (k == name) return true;
  return false;
}

// The member, or null when absent.
const Json* member(const Json& o, std::string_view name) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(std::string(name));
  return it == o.end() ? nullptr : &*it;
}

// A non-empty string member, or "".
std::string textOf(const Json& o, std::string_view name) {
  const Json* v = member(o, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool isNumber(const Json* v) { return v && v->is_number(); }
double numberOr0(const Json* v) { return isNumber(v) ? v->get<double>() : 0.0; }
bool isTrue(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

void setText(Json& css, std::string_view key, std::string value) { css[std::string(key)] = std::move(value); }

}  // namespace

std::string mcpStyleNumber(double value) { return formatPlainDouble(value); }

std::string mcpStylePx(double value) { return mcpStyleNumber(value) + "px"; }

std::string mcpStyleMeasure(const Json* value) {
  if (!value) return {};
  if (value->is_string()) return value->get<std::string>();
  if (value->is_number() && value->get<double>() != 0) return mcpStyleNumber(value->get<double>());
  return {};
}

std::string mcpEncodeCssUrl(std::string_view url) {
  static constexpr std::string_view keep = ";,/?:@&=+$-_.!~*#";
  std::string out;
  out.reserve(url.size());
  for (unsigned char c : url) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        keep.find(static_cast<char>(c)) != std::string_view::npos)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string mcpIdxText(const Json* value, int side, std::string_view defaultText) {
  static constexpr std::array<const char*, 4> sideNames = {"top", "right", "bottom", "left"};
  // Each step takes a nested value again for all sides, so the walk is a loop.
  while (true) {
    if (!value || value->is_null()) return std::string(defaultText);
    if (value->is_object()) {
      value = member(*value, side >= 0 && side < 4 ? sideNames[side] : "top");
      side = -1;
      continue;
    }
    if (value->is_array()) {
      if (value->empty()) return std::string(defaultText);
      size_t at = 0;
      if (value->size() >= 2 && side >= 0 && static_cast<size_t>(side) < value->size()) at = side;
      value = &(*value)[at];
      side = -1;
      continue;
    }
    if (value->is_string()) {
      const auto& s = value->get_ref<const std::string&>();
      return s.empty() ? std::string(defaultText) : s;
    }
    if (value->is_number()) return mcpStyleNumber(value->get<double>());
    return std::string(defaultText);
  }
}

std::string mcpBackgroundPosition(const Json& style) {
  std::string position = textOf(style, "position");
  std::vector<std::string> words;
  for (auto w : fields(position)) words.emplace_back(w);
  if (isTrue(member(style, "useOffset")) && words.size() == 2) {
    if (words[0] != "center") {
      std::string h = mcpStyleMeasure(member(style, "offsetH"));
      if (!h.empty()) words[0] += " " + h;
    }
    if (words[1] != "center") {
      std::string v = mcpStyleMeasure(member(style, "offsetV"));
      if (!v.empty()) words[1] += " " + v;
    }
  }
  return fmt::format("{}", fmt::join(words, " "));
}

void mcpFillBackgroundCss(Json& style) {
  std::string color = textOf(style, "color");
  if (color.empty()) color = "transparent";
  std::string image = textOf(style, "image");
  std::string shorthand = color + " ";
  if (image.empty() || image == "none")
    shorthand += "none";
  else
    shorthand += "url('" + mcpEncodeCssUrl(image) + "')";
  if (auto repeat = textOf(style, "repeat"); !repeat.empty()) shorthand += " " + repeat;
  if (auto attachment = textOf(style, "attachment"); !attachment.empty()) shorthand += " " + attachment;
  if (!textOf(style, "position").empty()) shorthand += " " + mcpBackgroundPosition(style);

  Json css = Json::object();
  css["background"] = shorthand;
  if (auto size = textOf(style, "size"); !size.empty()) css["background-size"] = size;
  if (const Json* opacity = member(style, "opacity"); isNumber(opacity))
    css["opacity"] = opacity->get<double>() / 100;
  style["css"] = std::move(css);
}

void mcpFillFontCss(Json& style) {
  const Json* t = member(style, "style");
  if (t && !t->is_object()) t = nullptr;
  auto fontStyle = [&] { return isTrue(member(*t, "italic")) ? "italic" : "normal"; };
  std::string family = textOf(style, "font");
  Json css = Json::object();
  const Json* size = member(style, "size");
  if (isNumber(size) && size->get<double>() != 0) {
    double px = size->get<double>();
    css["font-size"] = mcpStylePx(px);
    std::string prefix;
    if (t) {
      prefix = std::string(fontStyle()) + " " + (isTrue(member(*t, "bold")) ? "bold" : "normal") + " ";
      css["font-style"] = fontStyle();
    }
    std::string font = prefix + mcpStyleNumber(px) + "px";
    if (!family.empty()) font += " " + family;
    css["font"] = font;
  } else if (t) {
    css["font-style"] = fontStyle();
  }
  if (!family.empty()) css["font-family"] = family;
  if (auto color = textOf(style, "color"); !color.empty()) css["color"] = color;
  if (t) css["text-decoration"] = isTrue(member(*t, "underline")) ? "underline" : "none";
  if (auto align = textOf(style, "align"); !align.empty()) css["text-align"] = align;
  if (const Json* lh = member(style, "lineHeight"); isNumber(lh) && lh->get<double>() != 0)
    css["line-height"] = mcpStylePx(lh->get<double>());
  if (const Json* ls = member(style, "letterSpacing"); isNumber(ls) && ls->get<double>() != 0)
    css["letter-spacing"] = mcpStylePx(ls->get<double>());
  if (auto tt = textOf(style, "textTransform"); !tt.empty()) css["text-transform"] = tt;
  style["css"] = std::move(css);
}

std::string mcpBorderSide(const Json& style, int side) {
  return mcpIdxText(member(style, "weight"), side, "0") + "px " + mcpIdxText(member(style, "style"), side, "none") +
         " " + mcpIdxText(member(style, "color"), side, "#000000");
}

void mcpFillBorderCss(Json& style) {
  bool differ = isTrue(member(style, "differ"));
  const Json* dr = member(style, "differRadius");
  bool differRadius = dr && dr->is_boolean() ? dr->get<bool>() : differ;
  Json css = Json::object();
  if (differ) {
    static constexpr std::array<const char*, 4> names = {"border-top", "border-right", "border-bottom", "border-left"};
    for (int i = 0; i < 4; ++i) css[names[i]] = mcpBorderSide(style, i);
  } else {
    css["border"] = mcpBorderSide(style, -1);
  }
  const Json* radius = member(style, "radius");
  if (radius && !radius->is_null()) {
    std::string text;
    if (differRadius) {
      for (int i = 0; i < 4; ++i) text += (i ? " " : "") + mcpIdxText(radius, i, "0") + "px";
    } else {
      text = mcpIdxText(radius, -1, "0") + "px";
    }
    setText(css, "border-radius", text);
    setText(css, "-webkit-border-radius", text);
    setText(css, "-moz-border-radius", text);
  }
  style["css"] = std::move(css);
}

void mcpFillCornersCss(Json& style) {
  double lt = numberOr0(member(style, "lt"));
  std::string text;
  if (isTrue(member(style, "differ"))) {
    text = fmt::format("{} {} {} {}", mcpStylePx(lt), mcpStylePx(numberOr0(member(style, "rt"))),
                       mcpStylePx(numberOr0(member(style, "rb"))), mcpStylePx(numberOr0(member(style, "lb"))));
  } else {
    std::string one = mcpStylePx(lt);
    text = fmt::format("{} {} {} {}", one, one, one, one);
  }
  Json css = Json::object();
  setText(css, "border-radius", text);
  setText(css, "-moz-border-radius", text);
  setText(css, "-webkit-border-radius", text);
  style["css"] = std::move(css);
}

void mcpFillShadowCss(Json& style) {
  double angle = numberOr0(member(style, "angle"));
  double distance = numberOr0(member(style, "distance"));
  double size = numberOr0(member(style, "size"));
  double blur = numberOr0(member(style, "blur"));
  std::string color = textOf(style, "color");
  double radians = angle / 180 * 3.141592653589793;
  // std::round rounds half away from zero and keeps the sign of a zero.
  double x = std::round((1000 * distance) * std::sin(radians)) / 1000;
  double y = std::round((-1000 * distance) * std::cos(radians)) / 1000;
  Json css = Json::object();
  if (isTrue(member(style, "forText")))
    css["text-shadow"] = fmt::format("{} {} {} {}", mcpStylePx(x), mcpStylePx(y), mcpStylePx(blur), color);
  else
    css["box-shadow"] =
        fmt::format("{} {} {} {} {}", mcpStylePx(x), mcpStylePx(y), mcpStylePx(blur), mcpStylePx(size), color);
  style["css"] = std::move(css);
}

bool mcpFillStyleCss(Json& object, std::string_view name) {
  if (!object.is_object()) return false;
  if (const Json* c = member(object, "class"); c && c->is_string()) return false;
  if (const Json* css = member(object, "css"); css && css->is_object()) return false;
  if (inSet(backgroundKeys, name))
    mcpFillBackgroundCss(object);
  else if (inSet(borderKeys, name))
    mcpFillBorderCss(object);
  else if (inSet(cornerKeys, name))
    mcpFillCornersCss(object);
  else if (inSet(shadowKeys, name))
    mcpFillShadowCss(object);
  else if (inSet(fontKeys, name))
    mcpFillFontCss(object);
  else
    return false;
  return true;
}

namespace {

// Moves a string member `from` to `to` (unless `to` already holds a text); whether it was there.
bool moveText(Json& object, const std::string& from, const char* to) {
  auto it = object.find(from);
  if (it == object.end() || !it->is_string()) return false;
  std::string text = it->get<std::string>();
  object.erase(it);
  auto target = object.find(to);
  bool free = target == object.end() || target->is_null() || (target->is_string() && target->get_ref<const std::string&>().empty());
  if (!text.empty() && free) object[to] = std::move(text);
  return true;
}

}  // namespace

bool mcpCompleteStyleCssUnder(Json& value, std::string_view name) {
  bool changed = false;
  if (value.is_object()) {
    std::vector<std::string> names;
    names.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) names.push_back(it.key());
    for (const auto& key : names) {
      if (key == "css") continue;
      if (key == "txt" && moveText(value, key, "text")) {
        changed = true;
        continue;
      }
      if (key == "subtxt" && moveText(value, key, "subtext")) {
        changed = true;
        continue;
      }
      auto it = value.find(key);
      if (it != value.end() && mcpCompleteStyleCssUnder(*it, key)) changed = true;
    }
    if (mcpFillStyleCss(value, name)) changed = true;
  } else if (value.is_array()) {
    for (auto& item : value)
      if (mcpCompleteStyleCssUnder(item, "")) changed = true;
  }
  return changed;
}

namespace {

struct StoredElementStyle {
  std::string id;
  std::string pageId;
  std::string data;
};

std::mutex repairedLock;
std::set<std::string>& repairedDBs() {
  static std::set<std::string> paths;  // guarded by repairedLock
  return paths;
}

}  // namespace

bool mcpStoredElementStylesRepaired(const std::string& path) {
  std::scoped_lock l(repairedLock);
  return repairedDBs().contains(path);
}

void mcpRepairStoredElementStyles(SqliteDb& db, const std::string& path) {
  if (mcpStoredElementStylesRepaired(path)) return;
  auto tx = SqliteTransaction::begin(db);
  if (!tx) {
    mcpLog("MCP style repair will retry {}: {}", path, tx.error().text());
    return;
  }
  std::vector<StoredElementStyle> rows;
  {
    auto stmt = db.query("SELECT `id`, `pageId`, `data` FROM `elements`", std::vector<SqlValue>{});
    if (!stmt) return;
    while (true) {
      auto more = stmt->step();
      if (!more) return;
      if (!*more) break;
      // A row without its keys cannot be read as an element row: the whole pass waits for the
      // next open rather than repairing some of the rows.
      if (stmt->columnIsNull(0) || stmt->columnIsNull(1)) return;
      rows.push_back({stmt->columnText(0), stmt->columnText(1), stmt->columnText(2)});
    }
  }
  for (const auto& row : rows) {
    auto data = parseJson(row.data);
    if (!data || !data->is_object()) continue;
    if (!mcpCompleteStyleCssUnder(*data, "")) continue;
    auto updated = db.exec("UPDATE `elements` SET `data`=? WHERE `id`=? AND `pageId`=?",
                           {SqlBlob{writeJson(*data)}, row.id, row.pageId});
    if (!updated) {
      mcpLog("MCP style repair will retry element {}: {}", row.id, updated.error().text());
      // The rows written before the failure stay written; the pass runs again at the next open.
      if (auto committed = tx->commit(); !committed)
        mcpLog("MCP style repair will retry {}: {}", path, committed.error().text());
      return;
    }
  }
  if (auto committed = tx->commit(); !committed) {
    mcpLog("MCP style repair will retry {}: {}", path, committed.error().text());
    return;
  }
  std::scoped_lock l(repairedLock);
  repairedDBs().insert(path);
}

}  // namespace tandem
