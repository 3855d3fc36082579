#include "base/json_canonical.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <forward_list>
#include <vector>

#include "base/json.hpp"
#include "base/json_reader.hpp"
#include "base/text.hpp"

namespace tandem {
namespace {

// Deeper texts go the generic way; stored page and element data is a few levels deep.
constexpr size_t maxDepth = 64;

struct Member {
  std::string_view key;  // decoded
  size_t from = 0;       // the value as written, in the object's scratch text
  size_t to = 0;
};

// Reads the text the way the parser's one-pass reading does, and gives up wherever that reading
// would (or might) give up or read otherwise. The text is valid UTF-8 (checked once up front).
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view s) : s_(s) {}

  // The whole text as one value.
  bool write(std::string& out) {
    skipSpace();
    if (!value(out, 0)) return false;
    skipSpace();
    return i_ == s_.size();
  }

  // The whole text as an object (or null): its members, keys decoded, sorted, the last of equal
  // keys kept. False for any other text.
  bool members(std::vector<Member>& out) {
    // The values written again are about as long as the text.
    top_.reserve(s_.size());
    skipSpace();
    if (s_.substr(i_, 4) == "null") {
      i_ += 4;
    } else {
      if (!at('{') || !objectMembers(out, top_, 1)) return false;
    }
    skipSpace();
    return i_ == s_.size();
  }

  // The written value of a member that members() gave.
  std::string_view written(const Member& m) const { return std::string_view(top_).substr(m.from, m.to - m.from); }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }

  bool value(std::string& out, size_t depth) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string_view raw;
        std::string decoded;
        bool plain;
        if (!string(raw, decoded, plain)) return false;
        writeString(out, raw, decoded, plain);
        return true;
      }
      case 't': return literal("true", out);
      case 'f': return literal("false", out);
      case 'n': return literal("null", out);
      default: return number(out);
    }
  }

  bool literal(std::string_view word, std::string& out) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    out += word;
    return true;
  }

  // The values are written one after another into `scratch`, each once, and put in key order by
  // the caller.
  bool objectMembers(std::vector<Member>& members, std::string& scratch, size_t depth) {
    if (depth > maxDepth) return false;
    ++i_;
    skipSpace();
    if (at('}')) return ++i_, true;
    for (;;) {
      if (!at('"')) return false;
      std::string_view raw;
      std::string decoded;
      bool plain;
      if (!string(raw, decoded, plain)) return false;
      Member m;
      if (raw.data()) {
        m.key = raw;
      } else {
        keys_.push_front(std::move(decoded));
        m.key = keys_.front();
      }
      skipSpace();
      if (!at(':')) return false;
      ++i_;
      skipSpace();
      m.from = scratch.size();
      if (!value(scratch, depth)) return false;
      m.to = scratch.size();
      members.push_back(m);
      skipSpace();
      if (at('}')) break;
      if (!at(',')) return false;
      ++i_;
      skipSpace();
    }
    ++i_;
    // Stable, so that of equal keys the last one read is the last one here; it wins.
    sortMembers(members);
    size_t kept = 0;
    for (size_t k = 0; k < members.size(); ++k) {
      if (k + 1 < members.size() && members[k + 1].key == members[k].key) continue;
      members[kept++] = members[k];
    }
    members.resize(kept);
    return true;
  }

  // Stored data written by a JSON writer has its keys in order already: such an object is
  // written as it is read. Any other goes through its members, put in order.
  bool object(std::string& out, size_t depth) {
    const size_t begin = i_;
    const size_t mark = out.size();
    switch (orderedObject(out, depth)) {
      case Read::ok: return true;
      case Read::failed: return false;
      case Read::disordered: break;
    }
    i_ = begin;
    out.resize(mark);
    std::vector<Member> members;
    std::string scratch;
    if (!objectMembers(members, scratch, depth)) return false;
    out += '{';
    for (size_t k = 0; k < members.size(); ++k) {
      if (k) out += ',';
      appendJsonString(out, members[k].key);
      out += ':';
      out.append(scratch, members[k].from, members[k].to - members[k].from);
    }
    out += '}';
    return true;
  }

  enum class Read { ok, failed, disordered };

  // The object written straight to `out` while each key is greater than the one before it;
  // disordered (with `out` and the position past the point to be reset) at the first that is not.
  Read orderedObject(std::string& out, size_t depth) {
    if (depth > maxDepth) return Read::failed;
    ++i_;
    out += '{';
    skipSpace();
    if (at('}')) return ++i_, out += '}', Read::ok;
    std::string_view previous;
    std::string previousDecoded;
    for (bool first = true;; first = false) {
      if (!at('"')) return Read::failed;
      std::string_view raw;
      std::string decoded;
      bool plain;
      if (!string(raw, decoded, plain)) return Read::failed;
      std::string_view key = raw.data() ? raw : std::string_view(decoded);
      if (!first && !(previous < key)) return Read::disordered;
      if (!first) out += ',';
      writeString(out, raw, decoded, plain);
      out += ':';
      if (raw.data()) {
        previous = raw;
      } else {
        previousDecoded = std::move(decoded);
        previous = previousDecoded;
      }
      skipSpace();
      if (!at(':')) return Read::failed;
      ++i_;
      skipSpace();
      if (!value(out, depth)) return Read::failed;
      skipSpace();
      if (at('}')) return ++i_, out += '}', Read::ok;
      if (!at(',')) return Read::failed;
      ++i_;
      skipSpace();
    }
  }

  // A stable sort by key; objects of stored data have a handful of members, which an insertion
  // sort orders without a buffer.
  static void sortMembers(std::vector<Member>& members) {
    auto less = [](const Member& a, const Member& b) { return a.key < b.key; };
    if (members.size() > 32) {
      std::stable_sort(members.begin(), members.end(), less);
      return;
    }
    for (size_t k = 1; k < members.size(); ++k) {
      Member m = members[k];
      size_t j = k;
      for (; j > 0 && less(m, members[j - 1]); --j) members[j] = members[j - 1];
      members[j] = m;
    }
  }

  bool array(std::string& out, size_t depth) {
    if (depth > maxDepth) return false;
    ++i_;
    out += '[';
    skipSpace();
    if (at(']')) return ++i_, out += ']', true;
    for (bool first = true;; first = false) {
      if (!first) out += ',';
      if (!value(out, depth)) return false;
      skipSpace();
      if (at(']')) return ++i_, out += ']', true;
      if (!at(',')) return false;
      ++i_;
      skipSpace();
    }
  }

  // A string: `raw` its bytes when it holds no escape (they are its text), else `decoded`;
  // `plain` when the writer writes those bytes as they stand (raw, ASCII, nothing it escapes).
  bool string(std::string_view& raw, std::string& decoded, bool& plain) {
    size_t start = ++i_;
    auto ends = [](unsigned char c) { return c == '"' || c == '\\' || c < 0x20; };
    size_t end = skipPlainJsonText(s_, start, true);
    // Stopped short of the end by markup or a multibyte sequence, which the writer looks at: the
    // rest is only searched for its end.
    plain = end >= s_.size() || ends(static_cast<unsigned char>(s_[end]));
    if (!plain)
      while (++end < s_.size() && !ends(static_cast<unsigned char>(s_[end]))) {
      }
    if (end >= s_.size() || static_cast<unsigned char>(s_[end]) < 0x20) return false;
    if (s_[end] == '"') {
      raw = s_.substr(start, end - start);
      i_ = end + 1;
      return true;
    }
    plain = false;
    raw = {};
    decoded.assign(s_.data() + start, end - start);
    i_ = end;
    for (;;) {
      if (i_ >= s_.size()) return false;
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c != '\\') {
        decoded += static_cast<char>(c);
        ++i_;
        continue;
      }
      if (!escape(decoded)) return false;
    }
  }

  bool escape(std::string& out) { return readJsonEscape(s_, i_, out); }

  // The string that string() read, as the writer writes it.
  static void writeString(std::string& out, std::string_view raw, const std::string& decoded, bool plain) {
    if (!plain) return appendJsonString(out, raw.data() ? raw : std::string_view(decoded));
    out += '"';
    out += raw;
    out += '"';
  }

  // Every number is a double once parsed; written as the writer writes that double.
  bool number(std::string& out) {
    JsonNumber n;
    if (!readJsonNumber(s_, i_, n)) return false;
    if (const uint64_t* whole = std::get_if<uint64_t>(&n); whole && *whole < (uint64_t{1} << 53)) {
      // Exact as a double, and written with the digits of the whole number.
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, *whole);
      out.append(buf, r.ptr);
      return true;
    }
    double v = std::visit([](auto x) { return static_cast<double>(x); }, n);
    out += writeJson(Json(v));
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::forward_list<std::string> keys_;  // decoded keys that held escapes; stable addresses
  std::string top_;                // the written values of the members of the whole text
};

// The members of an object text; false when it is none or when the reading gives up.
bool readMembers(CanonicalReader& reader, std::string_view text, std::vector<Member>& members) {
  if (!validUtf8(text)) return false;
  members.reserve(16);
  return reader.members(members);
}

}  // namespace

bool appendCanonicalJson(std::string& out, std::string_view text) {
  if (!validUtf8(text)) return false;
  size_t mark = out.size();
  CanonicalReader reader(text);
  if (reader.write(out)) return true;
  out.resize(mark);
  return false;
}

bool appendCanonicalJsonObject(std::string& out, std::string_view text, std::span<const JsonMemberText> set) {
  std::vector<Member> members;
  CanonicalReader reader(text);
  if (!text.empty() && !readMembers(reader, text, members)) return false;
  out += '{';
  bool first = true;
  auto put = [&](std::string_view key) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
  };
  size_t k = 0;
  for (const auto& m : members) {
    for (; k < set.size() && set[k].key < m.key; ++k) {
      put(set[k].key);
      out += set[k].json;
    }
    if (k < set.size() && set[k].key == m.key) continue;  // replaced by the member set on top
    put(m.key);
    out += reader.written(m);
  }
  for (; k < set.size(); ++k) {
    put(set[k].key);
    out += set[k].json;
  }
  out += '}';
  return true;
}

bool appendCanonicalJsonFlattened(std::string& out, std::string_view text, std::string_view inner) {
  std::vector<Member> top;
  CanonicalReader reader(text);
  if (!readMembers(reader, text, top)) return false;
  std::vector<Member> nested;
  std::string_view innerText;
  for (const auto& m : top)
    if (m.key == inner) innerText = reader.written(m);
  CanonicalReader innerReader(innerText);
  // The written value is canonical: an object starts with '{', anything else adds nothing.
  if (!innerText.empty() && innerText.front() == '{' && !innerReader.members(nested)) return false;
  out += '{';
  bool first = true;
  auto put = [&](std::string_view key, std::string_view json) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, key);
    out += ':';
    out += json;
  };
  size_t t = 0, n = 0;
  while (t < top.size() || n < nested.size()) {
    if (t < top.size() && top[t].key == inner) {
      ++t;
      continue;
    }
    if (n < nested.size() && nested[n].key == inner) {
      ++n;
      continue;
    }
    if (n == nested.size() || (t < top.size() && top[t].key <= nested[n].key)) {
      // A key at both levels keeps the top-level value.
      if (n < nested.size() && top[t].key == nested[n].key) ++n;
      put(top[t].key, reader.written(top[t]));
      ++t;
    } else {
      put(nested[n].key, innerReader.written(nested[n]));
      ++n;
    }
  }
  out += '}';
  return true;
}

bool canonicalJsonMembers(std::string_view text, std::span<const std::string_view> keys,
                          std::span<std::string> values) {
  for (auto& v : values) v.clear();
  if (keys.size() != values.size()) return false;
  std::vector<Member> members;
  CanonicalReader reader(text);
  if (!readMembers(reader, text, members)) return false;
  for (size_t k = 0; k < keys.size(); ++k) {
    auto it = std::lower_bound(members.begin(), members.end(), keys[k],
                               [](const Member& m, std::string_view key) { return m.key < key; });
    if (it == members.end() || it->key != keys[k]) continue;
    values[k] = reader.written(*it);
  }
  return true;
}

}  // namespace tandem
