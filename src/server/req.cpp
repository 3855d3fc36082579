#include "server/req.hpp"

#include "base/json.hpp"
#include "base/json_escape.hpp"
#include "base/text.hpp"

namespace tandem {
namespace {

// A reader of the packet's usual shape: one flat object whose members are strings, booleans or
// null, each key written exactly once and exactly as named. The packet of a 100 KB page list is
// read in one pass with its runs copied whole. Anything else (a key in other letter case, a
// duplicate, a number, a nested value, a lone surrogate, invalid UTF-8, bad syntax) is left to
// the general decoder, so results and errors stay what they are.
class SimpleReqReader {
 public:
  explicit SimpleReqReader(std::string_view s) : s_(s) {}

  std::optional<Req> read() {
    Req req;
    skipSpace();
    if (!take('{')) return std::nullopt;
    skipSpace();
    unsigned seen = 0;
    if (!take('}')) {
      for (;;) {
        std::string key;
        if (!readString(key)) return std::nullopt;
        skipSpace();
        if (!take(':')) return std::nullopt;
        skipSpace();
        int field = fieldOf(key);
        if (field == unsupported) return std::nullopt;
        if (field >= 0) {
          if (seen & (1u << field)) return std::nullopt;
          seen |= 1u << field;
        }
        if (!readValue(req, field)) return std::nullopt;
        skipSpace();
        if (take(',')) {
          skipSpace();
          continue;
        }
        if (take('}')) break;
        return std::nullopt;
      }
    }
    skipSpace();
    if (i_ != s_.size()) return std::nullopt;
    return req;
  }

 private:
  static constexpr int unknown = -1, unsupported = -2;
  static constexpr std::string_view names[6] = {"domain", "lh", "pageId", "actionType", "data", "relay"};

  // The field a key names exactly; unknown for a key that names none even without regard to
  // case; unsupported for one that names a field only in other letters (the general decoder's
  // folding decides those).
  static int fieldOf(std::string_view key) {
    for (int f = 0; f < 6; ++f)
      if (key == names[f]) return f;
    for (std::string_view name : names) {
      if (name.size() != key.size()) continue;
      bool same = true;
      for (size_t k = 0; k < key.size() && same; ++k) {
        unsigned char a = static_cast<unsigned char>(key[k]), b = static_cast<unsigned char>(name[k]);
        same = (a | 0x20) == (b | 0x20);
      }
      if (same) return unsupported;
    }
    // Non-ASCII letters can fold onto ASCII ones (the Kelvin sign onto 'k').
    for (char c : key)
      if (static_cast<unsigned char>(c) >= 0x80) return unsupported;
    return unknown;
  }

  bool readValue(Req& req, int field) {
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') {
      if (field == 5) return false;  // a string for "relay" is the general decoder's error
      std::string discard;
      std::string* out = &discard;
      switch (field) {
        case 0: out = &req.domain; break;
        case 1: out = &req.lh; break;
        case 2: out = &req.pageId; break;
        case 3: out = &req.actionType; break;
        case 4: out = &req.data; break;
        default: break;
      }
      return readString(*out);
    }
    if (literal("null")) return true;
    bool value;
    if (literal("true")) value = true;
    else if (literal("false")) value = false;
    else return false;
    if (field == 5) req.relay = value;
    return field == 5 || field == unknown;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool readString(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    for (;;) {
      size_t start = i_;
      i_ = skipPlainJsonText(s_, i_, false);
      out.append(s_.substr(start, i_ - start));
      if (i_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t j = i_;
        if (decodeRune(s_, j) == runeError && j - i_ == 1) return false;
        out.append(s_.substr(i_, j - i_));
        i_ = j;
        continue;
      }
      // A backslash.
      if (++i_ >= s_.size()) return false;
      char e = s_[i_++];
      if (char plain = jsonEscapedChar(e)) {
        out += plain;
        continue;
      }
      switch (e) {
        case 'u': {
          if (i_ + 4 > s_.size()) return false;
          char32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            char h = s_[i_++];
            int d = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
            if (d < 0) return false;
            v = v << 4 | static_cast<char32_t>(d);
          }
          if (v >= 0xD800 && v <= 0xDFFF) return false;  // pairs and lone halves alike
          appendRune(out, v);
          break;
        }
        default: return false;
      }
    }
  }

  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  std::string_view s_;
  size_t i_ = 0;
};


void appendReq(std::string& out, const Req& req, std::string_view lh) {
  // Room for the usual case, where little needs escaping.
  out.reserve(out.size() + req.domain.size() + lh.size() + req.pageId.size() + req.actionType.size() +
              req.data.size() + 96);
  out += "{\"domain\":";
  appendJsonString(out, req.domain);
  out += ",\"lh\":";
  appendJsonString(out, lh);
  out += ",\"pageId\":";
  appendJsonString(out, req.pageId);
  out += ",\"actionType\":";
  appendJsonString(out, req.actionType);
  out += ",\"data\":";
  appendJsonString(out, req.data);
  out += req.relay ? ",\"relay\":true}" : ",\"relay\":false}";
}

}  // namespace

Result<Req> decodeGeneralReq(std::string_view text) {
  Req req;
  auto r = readJsonRecord(text, "Req",
                          {jsonField("domain", req.domain), jsonField("lh", req.lh),
                           jsonField("pageId", req.pageId), jsonField("actionType", req.actionType),
                           jsonField("data", req.data), jsonField("relay", req.relay)});
  if (!r) return fail(r.error());
  return req;
}

std::optional<Req> decodeSimpleReq(std::string_view text) { return SimpleReqReader(text).read(); }

Result<Req> decodeReq(std::string_view text) {
  if (auto simple = decodeSimpleReq(text)) return std::move(*simple);
  return decodeGeneralReq(text);
}

std::string encodeReq(const Req& req) {
  std::string out;
  appendReq(out, req, req.lh);
  return out;
}

size_t encodedReqLength(const Req& req) {
  constexpr std::string_view keys = "{\"domain\":,\"lh\":,\"pageId\":,\"actionType\":,\"data\":,\"relay\":}";
  return keys.size() + (req.relay ? 4 : 5) + jsonStringLength(req.domain) + jsonStringLength(req.lh) +
         jsonStringLength(req.pageId) + jsonStringLength(req.actionType) + jsonStringLength(req.data);
}

std::string encodeReqWithoutLh(const Req& req, size_t room) {
  std::string out(room, '\0');
  appendReq(out, req, {});
  return out;
}

Req serverPacket(const std::string& domain, std::string_view actionType, std::string data) {
  Req r;
  r.domain = domain;
  r.actionType = std::string(actionType);
  r.data = std::move(data);
  return r;
}

size_t reqBytes(const Req& req) {
  return req.domain.size() + req.lh.size() + req.pageId.size() + req.actionType.size() + req.data.size();
}

}  // namespace tandem
