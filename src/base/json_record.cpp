// The JSON record reader: a JSON object read into named fields as Go's decoder reads it into a
// struct, keys matched without regard to letter case, type errors in Go's words.
#include "base/json.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_reader.hpp"
#include "base/text.hpp"

namespace tandem {
namespace {

// How Go's decoder names the offending value: the number's text only when the field is numeric.
std::string jsonTypeWord(const OrderedJson& v, bool numericTarget = true) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return numericTarget ? "number " + writeJson(v) : "number";
    default: return "null";
  }
}

// Finds how the text wrote the number under one key of its top-level object (the last of a
// repeated key): Go names a number in a type error as written, which the parsed value no longer
// holds ("1e3" reads back as 1000).
struct TopLevelNumberText {
  using J = OrderedJson;
  std::string_view wanted;
  std::optional<std::string> found;
  size_t depth = 0;
  bool underWanted = false;

  bool value() {
    if (depth == 1) underWanted = false;
    return true;
  }
  bool number(std::string text) {
    if (depth == 1 && underWanted) found = std::move(text);
    return value();
  }
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  // nlohmann reads every number without a sign as unsigned, so a signed zero was written "-0".
  bool number_integer(J::number_integer_t v) { return number(v == 0 ? "-0" : std::to_string(v)); }
  bool number_unsigned(J::number_unsigned_t v) { return number(std::to_string(v)); }
  bool number_float(J::number_float_t, const J::string_t& text) { return number(text); }
  bool string(J::string_t&) { return value(); }
  bool binary(J::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    value();
    ++depth;
    return true;
  }
  bool key(J::string_t& k) {
    if (depth == 1) underWanted = k == wanted;
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) { return start_object(0); }
  bool end_array() { return end_object(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

using NumberText = std::function<std::optional<std::string>(std::string_view key)>;

Status readRecord(const OrderedJson& value, std::string_view typeName, const std::vector<JsonField>& fields,
                  const NumberText& numberText) {
  if (value.is_null()) return {};
  if (!value.is_object())
    return failf("json: cannot unmarshal {} into Go value of type main.{}", jsonTypeWord(value, false),
                 typeName);
  std::optional<Error> first;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const JsonField* target = nullptr;
    for (const auto& f : fields)
      if (f.name == it.key()) {
        target = &f;
        break;
      }
    if (!target)
      for (const auto& f : fields)
        if (equalFold(f.name, it.key())) {
          target = &f;
          break;
        }
    if (!target) continue;
    auto goType = target->set(it.value());
    if (!goType || first) continue;
    bool numericTarget = *goType == "uint64" || *goType == "int64" || *goType == "float64";
    std::string word = jsonTypeWord(it.value(), numericTarget);
    if (numericTarget && it.value().is_number() && numberText)
      if (auto written = numberText(it.key())) word = "number " + *written;
    first = Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", word, typeName,
                              target->name, *goType),
                  ErrorKind::json);
  }
  if (first) return fail(*first);
  return {};
}

}  // namespace

JsonField jsonField(std::string_view name, std::string& out) {
  return {name, [&out](const OrderedJson& v) -> std::optional<std::string> {
            if (v.is_null()) return std::nullopt;
            if (!v.is_string()) return "string";
            out = v.get<std::string>();
            return std::nullopt;
          }};
}

JsonField jsonField(std::string_view name, bool& out) {
  return {name, [&out](const OrderedJson& v) -> std::optional<std::string> {
            if (v.is_null()) return std::nullopt;
            if (!v.is_boolean()) return "bool";
            out = v.get<bool>();
            return std::nullopt;
          }};
}

JsonField jsonField(std::string_view name, uint64_t& out) {
  return {name, [&out](const OrderedJson& v) -> std::optional<std::string> {
            if (v.is_null()) return std::nullopt;
            if (!v.is_number_unsigned()) return "uint64";
            out = v.get<uint64_t>();
            return std::nullopt;
          }};
}

JsonField jsonField(std::string_view name, int64_t& out) {
  return {name, [&out](const OrderedJson& v) -> std::optional<std::string> {
            if (v.is_null()) return std::nullopt;
            if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
              out = static_cast<int64_t>(v.get<uint64_t>());
            } else if (v.is_number_integer() && !v.is_number_unsigned()) {
              out = v.get<int64_t>();
            } else if (v.is_number_float() && v.get<double>() == 0 && std::signbit(v.get<double>())) {
              out = 0;  // the literal -0
            } else {
              return "int64";
            }
            return std::nullopt;
          }};
}

JsonField jsonField(std::string_view name, double& out) {
  return {name, [&out](const OrderedJson& v) -> std::optional<std::string> {
            if (v.is_null()) return std::nullopt;
            if (!v.is_number()) return "float64";
            out = v.get<double>();
            return std::nullopt;
          }};
}

JsonField jsonField(std::string_view name, std::optional<Json>& out) {
  return {name, [&out](const OrderedJson& v) -> std::optional<std::string> {
            out = toGeneric(v);
            return std::nullopt;
          }};
}

JsonField jsonObjectField(std::string_view name, std::optional<Json>& out) {
  return {name, [&out](const OrderedJson& v) -> std::optional<std::string> {
            if (v.is_null()) return std::nullopt;
            if (!v.is_object()) return "map[string]interface {}";
            // A second spelling of the key adds to the map read first, as Go decodes into a map
            // it already holds.
            if (out && out->is_object()) {
              for (auto it = v.begin(); it != v.end(); ++it) (*out)[it.key()] = toGeneric(it.value());
            } else {
              out = toGeneric(v);
            }
            return std::nullopt;
          }};
}

Status readJsonRecord(const OrderedJson& value, std::string_view typeName,
                      const std::vector<JsonField>& fields) {
  return readRecord(value, typeName, fields, nullptr);
}

Status readJsonRecord(std::string_view text, std::string_view typeName,
                      const std::vector<JsonField>& fields) {
  auto v = parseJsonOrdered(text);
  if (!v) return fail(v.error());
  return readRecord(*v, typeName, fields, [text](std::string_view key) {
    // Only on a type error: the text is read once more, as the parser read it.
    TopLevelNumberText finder;
    finder.wanted = key;
    OrderedJson::sax_parse(readableText(text), &finder);
    return finder.found;
  });
}

}  // namespace tandem
