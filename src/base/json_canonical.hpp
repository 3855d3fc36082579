// Stored JSON text written again in the writer's form without building a value: the bytes that
// writeJson(parseJson(text)) gives (keys in ascending order, numbers as doubles), for the usual
// text. Each function gives up (returns false, `out` as it was) on anything else, and the caller
// takes the generic path, so a text it cannot vouch for is never written differently.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace tandem {

// One member set on top of an object: its key and its value already written as JSON.
struct JsonMemberText {
  std::string_view key;
  std::string_view json;
};

// Appends writeJson(parseJson(text)).
bool appendCanonicalJson(std::string& out, std::string_view text);

// Appends the object that decodeJsonObject(text) gives (empty text and JSON null as an empty
// object) with the members of `set` (sorted by key, keys distinct) put in place of its own.
// Gives up on a text that is no object.
bool appendCanonicalJsonObject(std::string& out, std::string_view text, std::span<const JsonMemberText> set);

// Appends the flat view of an object text: its members but `inner`, then the members of its
// `inner` object (when that is an object) that are not among them and are not `inner` either,
// in key order; JSON null gives the empty object. Gives up on a text that is no object.
bool appendCanonicalJsonFlattened(std::string& out, std::string_view text, std::string_view inner);

// For an object text (or JSON null), the written value of each of `keys` in `values` (the last
// one where a key repeats), or an empty string where the object lacks it. Gives up on a text that
// is no object; every part of it is checked, so a text it takes is one the parser takes.
bool canonicalJsonMembers(std::string_view text, std::span<const std::string_view> keys,
                          std::span<std::string> values);

}  // namespace tandem
