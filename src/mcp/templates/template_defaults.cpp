#include "mcp/templates/template_defaults.hpp"

#include <array>

#include <re2/re2.h>

#include "base/sqlite.hpp"
#include "base/text.hpp"
#include "mcp/templates/html_entities.hpp"

namespace tandem {
namespace {

constexpr size_t minDefaultRunes = 3;

const RE2& mcpTemplateTagPattern() {
  // Byte-wise, so a tag holding bytes that are not UTF-8 is still one tag.
  static const RE2 pattern("(?s)<[^>]*>", [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return o;
  }());
  return pattern;
}

// Windows-1252 meanings of the references &#128; to &#159;, as the HTML standard replaces them.
constexpr std::array<char32_t, 32> windows1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the reference at s[0] == '&' into `out`; returns the bytes consumed.
size_t unescapeOne(std::string_view s, std::string& out) {
  if (s.size() > 1 && s[1] == '#') {
    size_t i = 2;
    bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    size_t digitsFrom = i;
    uint32_t x = 0;
    for (; i < s.size(); ++i) {
      int d = hex ? hexValue(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
      if (d < 0) break;
      // Past the last code point the value stays too large; it never wraps round.
      if (x <= 0x10FFFF) x = x * (hex ? 16 : 10) + static_cast<uint32_t>(d);
    }
    if (i == digitsFrom) {
      out += '&';
      return 1;
    }
    if (i < s.size() && s[i] == ';') ++i;
    char32_t c = x;
    if (x >= 0x80 && x <= 0x9F)
      c = windows1252[x - 0x80];
    else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF)
      c = runeError;
    appendRune(out, c);
    return i;
  }
  size_t i = 1;
  while (i < s.size() && isAlnum(s[i])) ++i;
  if (i < s.size() && s[i] == ';') ++i;
  std::string_view name = s.substr(1, i - 1);
  if (!name.empty()) {
    if (const HtmlEntity* e = findHtmlEntity(name)) {
      appendRune(out, e->first);
      if (e->second) appendRune(out, e->second);
      return i;
    }
    // The longest prefix that is a reference valid without ";" ("&notit;" is "¬it;").
    size_t maxLen = std::min(name.size() - 1, htmlEntityLongestBareName);
    for (size_t j = maxLen; j > 1; --j) {
      if (const HtmlEntity* e = findHtmlEntity(name.substr(0, j))) {
        appendRune(out, e->first);
        if (e->second) appendRune(out, e->second);
        return j + 1;
      }
    }
  }
  out.append(s.substr(0, i));
  return i;
}

// The member `key` of an object; null when `o` is no object or has no such member.
const Json* member(const Json& o, const char* key) {
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  return it == o.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const Json& o, const char* key) {
  const Json* m = member(o, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

const Json* objectMember(const Json& o, const char* key) {
  const Json* m = member(o, key);
  return m && m->is_object() ? m : nullptr;
}

const Json* arrayMember(const Json& o, const char* key) {
  const Json* m = member(o, key);
  return m && m->is_array() ? m : nullptr;
}

bool counts(const std::string& plain) { return runeCount(plain) >= minDefaultRunes; }

Error selectFailed(Error cause) { return Error::wrap("select failed", std::move(cause)); }

// The `type` of a page as a whole number, read as the other integer columns are.
Result<int64_t> scanType(const SqliteStmt& stmt, int index) { return sqlScanInt64(stmt, index, "type", "int"); }

// Runs the query and hands each row to `each`; a failure of the query, of a step or of `each`
// (a row that cannot be scanned) ends the reading as "select failed: <cause>".
Status forEachRow(SqliteDb& db, const char* sql, const std::function<Status(const SqliteStmt&)>& each) {
  auto stmt = db.query(sql, {});
  if (!stmt) return fail(selectFailed(stmt.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(selectFailed(row.error()));
    if (!*row) return {};
    if (auto scanned = each(*stmt); !scanned) return fail(selectFailed(scanned.error()));
  }
}

Status readPages(SqliteDb& db, McpTemplateDefaults& out, std::map<std::string, int64_t>& types) {
  return forEachRow(db, "SELECT `id`, `type`, `data` FROM `pages`", [&](const SqliteStmt& row) -> Status {
    auto id = sqlScanText(row, 0, "id");
    if (!id) return fail(id.error());
    auto type = scanType(row, 1);
    if (!type) return fail(type.error());
    types[*id] = *type;
    if (*type != 0) return {};
    auto data = parseJson(row.columnText(2));
    if (!data || !data->is_object()) return {};
    static const Json none;
    const Json* name = member(*data, "name");
    const Json* title = member(*data, "title");
    mcpTemplatePageTexts(name ? *name : none, [&](const std::string& plain, const std::string& ending) {
      out.defaults.push_back({*id, "Page", "name", plain});
      out.texts["pageName:" + *id + ending] = plain;
    });
    mcpTemplatePageTexts(title ? *title : none, [&](const std::string& plain, const std::string& ending) {
      out.defaults.push_back({*id, "Page", "title", plain});
      out.texts["page:" + *id + ending] = plain;
    });
    return {};
  });
}

// Each text of `texts` whose plain text counts, as a default under "<id><infix><i>".
void addNumberedTexts(const std::string& id, const char* cls, const char* property, const char* infix,
                      const std::vector<std::string>& texts, McpTemplateDefaults& out) {
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string plain = mcpTemplatePlain(texts[i]);
    if (!counts(plain)) continue;
    out.defaults.push_back({id, cls, property, plain});
    out.texts[fmt::format("{}{}{}", id, infix, i)] = plain;
  }
}

void readElement(const std::string& id, const std::string& cls, const Json& data, McpTemplateDefaults& out) {
  const Json* content = objectMember(data, "content");
  if (cls == "TextArea" || cls == "Button") {
    std::string text;
    if (auto t = content ? stringMember(*content, "text") : std::nullopt)
      text = *t;
    else if (auto top = stringMember(data, "text"))
      text = *top;
    std::string plain = mcpTemplatePlain(text);
    if (counts(plain)) {
      out.defaults.push_back({id, cls, "text", text});
      out.texts[id + "#text"] = plain;
    }
  } else if (cls == "Form") {
    if (!content) return;
    std::vector<std::string> labels;
    if (auto button = stringMember(*content, "button")) labels.push_back(*button);
    if (const Json* fields = arrayMember(*content, "fields"))
      for (const auto& f : *fields)
        if (auto name = stringMember(f, "name")) labels.push_back(*name);
    addNumberedTexts(id, "Form", "fields", "#form#", labels, out);
  } else if (cls == "Menu") {
    addNumberedTexts(id, "Menu", "tree", "#menu#", mcpTemplateMenuNames(content), out);
  } else if (cls == "Picture") {
    if (!content) return;
    auto src = stringMember(*content, "src");
    if (!src || src->empty()) return;
    out.pictures.push_back({id, *src, "src", std::nullopt});
    out.pictureFiles[id] = *src;
  } else if (cls == "Gallery") {
    std::vector<std::string> files = mcpTemplateGalleryFiles(content);
    for (size_t i = 0; i < files.size(); ++i) {
      out.pictures.push_back({id, files[i], "images", static_cast<int64_t>(i)});
      out.pictureFiles[fmt::format("{}#images#{}", id, i)] = files[i];
    }
  }
}

Status readElements(SqliteDb& db, McpTemplateDefaults& out, const std::map<std::string, int64_t>& types) {
  return forEachRow(db, "SELECT `id`, `pageId`, `class`, `data` FROM `elements`", [&](const SqliteStmt& row) -> Status {
    auto id = sqlScanText(row, 0, "id");
    if (!id) return fail(id.error());
    auto cls = sqlScanText(row, 2, "class");
    if (!cls) return fail(cls.error());
    if (!row.columnIsNull(1)) {
      auto type = types.find(row.columnText(1));
      if (type != types.end() && type->second != 0) return {};
    }
    auto data = parseJson(row.columnText(3));
    if (!data || !data->is_object()) return {};
    readElement(*id, *cls, *data, out);
    return {};
  });
}

}  // namespace

std::string mcpHtmlUnescape(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    i = amp + unescapeOne(text.substr(amp), out);
  }
  return out;
}

std::string mcpTemplatePlain(std::string_view stored) {
  std::string text(stored);
  RE2::GlobalReplace(&text, mcpTemplateTagPattern(), " ");
  std::string decoded = mcpHtmlUnescape(text);
  std::string out;
  for (std::string_view word : fields(decoded)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

void mcpTemplatePageTexts(const Json& value,
                          const std::function<void(const std::string& plain, const std::string& ending)>& collect) {
  if (value.is_string()) {
    std::string plain = mcpTemplatePlain(value.get_ref<const std::string&>());
    if (counts(plain)) collect(plain, "");
    return;
  }
  if (!value.is_object()) return;
  // Json keeps object keys in byte order.
  for (const auto& [code, text] : value.items()) {
    std::string plain = mcpTemplatePlain(text.is_string() ? text.get_ref<const std::string&>() : std::string());
    if (counts(plain)) collect(plain, ":" + code);
  }
}

std::vector<std::string> mcpTemplateGalleryFiles(const Json* content) {
  std::vector<std::string> files;
  const Json* images = content ? arrayMember(*content, "images") : nullptr;
  if (!images) return files;
  for (const auto& entry : *images) {
    std::string file;
    if (entry.is_string()) {
      file = entry.get<std::string>();
    } else if (entry.is_object()) {
      if (auto f = stringMember(entry, "file")) file = *f;
    } else {
      continue;
    }
    if (!trimSpace(file).empty()) files.push_back(std::move(file));
  }
  return files;
}

std::vector<std::string> mcpTemplateMenuNames(const Json* content) {
  std::vector<std::string> names;
  const Json* tree = content ? arrayMember(*content, "tree") : nullptr;
  if (!tree) return names;
  // An explicit stack of (array, next position): pre-order without recursion, so no nesting the
  // decoder accepts can exhaust the thread's stack.
  std::vector<std::pair<const Json*, size_t>> stack{{tree, 0}};
  while (!stack.empty()) {
    auto& [array, next] = stack.back();
    if (next >= array->size()) {
      stack.pop_back();
      continue;
    }
    const Json& item = (*array)[next++];
    if (!item.is_object()) continue;
    if (auto name = stringMember(item, "name")) names.push_back(*name);
    if (const Json* children = arrayMember(item, "children")) stack.push_back({children, 0});
  }
  return names;
}

Result<McpTemplateDefaults> mcpTemplateRead(const std::string& dbPath) {
  auto db = SqliteDb::open(dbPath);
  if (!db) return fail(Error::wrap("failed opening project", db.error()));
  McpTemplateDefaults out;
  std::map<std::string, int64_t> types;
  if (auto read = readPages(*db, out, types); !read) return fail(read.error());
  if (auto read = readElements(*db, out, types); !read) return fail(read.error());
  return out;
}

OrderedJson mcpTemplateDefaultJson(const McpTemplateDefault& d) {
  OrderedJson o = OrderedJson::object();
  o["id"] = d.id;
  o["class"] = d.className;
  o["property"] = d.property;
  o["text"] = d.text;
  return o;
}

OrderedJson mcpTemplatePictureJson(const McpTemplatePicture& p) {
  OrderedJson o = OrderedJson::object();
  o["id"] = p.id;
  o["src"] = p.src;
  o["property"] = p.property;
  if (p.index) o["index"] = *p.index;
  return o;
}

}  // namespace tandem
