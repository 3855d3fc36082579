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
  if (v.is_binary()) return numericTarget ? "number " + std::string(oversizedNumberText(v)) : "number";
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

// The way from the top-level value to one inside it: at each level the place of the member (an
// object's keys counted in the order of the text, repeats included) or of the element.
using Path = std::vector<size_t>;

// Finds how the text wrote the number at one path: Go names a number in a type error as written,
// which the parsed value no longer holds ("1e3" reads back as 1000).
struct NumberTextAt {
  using J = OrderedJson;
  struct Level {
    bool array = false;
    size_t count = 0;  // members or elements begun
  };
  const Path& wanted;
  std::optional<std::string> found{};
  std::vector<Level> stack{};

  // Called as each value begins: in an array it is the next element.
  void begin() {
    if (!stack.empty() && stack.back().array) ++stack.back().count;
  }
  bool at() const {
    if (stack.size() != wanted.size()) return false;
    for (size_t i = 0; i < stack.size(); ++i)
      if (stack[i].count != wanted[i] + 1) return false;
    return true;
  }
  bool number(std::string text) {
    begin();
    if (at()) found = std::move(text);
    return true;
  }
  bool scalar() {
    begin();
    return true;
  }
  bool null() { return scalar(); }
  bool boolean(bool) { return scalar(); }
  // nlohmann reads every number without a sign as unsigned, so a signed zero was written "-0".
  bool number_integer(J::number_integer_t v) { return number(v == 0 ? "-0" : std::to_string(v)); }
  bool number_unsigned(J::number_unsigned_t v) { return number(std::to_string(v)); }
  bool number_float(J::number_float_t, const J::string_t& text) { return number(text); }
  bool string(J::string_t&) { return scalar(); }
  bool binary(J::binary_t&) { return scalar(); }
  bool start_object(std::size_t) {
    begin();
    stack.push_back({});
    return true;
  }
  bool key(J::string_t&) {
    ++stack.back().count;
    return true;
  }
  bool end_object() {
    stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    begin();
    stack.push_back({true});
    return true;
  }
  bool end_array() { return end_object(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// The text of the first number past the largest double inside the value, or empty.
std::string_view oversizedInside(const OrderedJson& value) {
  std::vector<const OrderedJson*> pending{&value};
  while (!pending.empty()) {
    const OrderedJson& v = *pending.back();
    pending.pop_back();
    if (v.is_binary()) return oversizedNumberText(v);
    if (v.is_structured())
      for (auto it = v.rbegin(); it != v.rend(); ++it) pending.push_back(&*it);
  }
  return {};
}

using NumberText = std::function<std::optional<std::string>(const Path& path)>;

// One more step on the way while it lives.
struct PathStep {
  Path& path;
  PathStep(Path& p, size_t place) : path(p) { path.push_back(place); }
  ~PathStep() { path.pop_back(); }
  PathStep(const PathStep&) = delete;
  PathStep& operator=(const PathStep&) = delete;
};

Error typeError(std::string_view word, std::string_view structName, std::string_view field,
                std::string_view goType) {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", word, structName,
                           field, goType),
               ErrorKind::json);
}

// Reads `value` into `fields`, each key in turn, keeping the first error in the order of the
// text as Go does. `path` leads to the value; `fieldPath` names its field in errors ("Db." inside
// a list).
void readFields(const OrderedJson& value, std::string_view structName, const std::vector<JsonField>& fields,
                bool mayHoldOversized, const NumberText& numberText, Path& path, const std::string& fieldPath,
                std::optional<Error>& first) {
  size_t member = 0;
  for (auto it = value.begin(); it != value.end(); ++it, ++member) {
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
    std::string field = fieldPath + std::string(target->name);
    PathStep step(path, member);
    const OrderedJson& v = it.value();
    if (!target->set) {
      // A list of records.
      if (v.is_null()) {
        target->clear();
      } else if (!v.is_array()) {
        if (!first)
          first = typeError(jsonTypeWord(v, false), structName, field, "[]" + std::string(target->elementType));
      } else {
        target->clear();
        std::string_view elementStruct = target->elementType.substr(target->elementType.rfind('.') + 1);
        for (size_t i = 0; i < v.size(); ++i) {
          auto elementFields = target->nextElement();
          const auto& element = v[i];
          if (element.is_null()) continue;
          if (!element.is_object()) {
            if (!first) first = typeError(jsonTypeWord(element, false), structName, field, target->elementType);
            continue;
          }
          PathStep inList(path, i);
          readFields(element, elementStruct, elementFields, mayHoldOversized, numberText, path, field + ".", first);
        }
      }
      continue;
    }
    // A map takes only an object; anything else is the field's own type error.
    if (mayHoldOversized && (target->generic == JsonField::Generic::value ||
                             (target->generic == JsonField::Generic::map && v.is_object())))
      if (auto big = oversizedInside(v); !big.empty()) {
        if (!first) first = typeError("number " + std::string(big), structName, field, "float64");
        continue;
      }
    auto goType = target->set(v);
    if (goType && !first) {
      bool numericTarget = *goType == "uint64" || *goType == "int64" || *goType == "int" || *goType == "float64";
      std::string word = jsonTypeWord(v, numericTarget);
      if (numericTarget && v.is_number() && numberText)
        if (auto written = numberText(path)) word = "number " + *written;
      first = typeError(word, structName, field, *goType);
    }
  }
}

Status readRecord(const OrderedJson& value, std::string_view typeName, const std::vector<JsonField>& fields,
                  bool mayHoldOversized, const NumberText& numberText) {
  if (value.is_null()) return {};
  if (!value.is_object())
    return failf("json: cannot unmarshal {} into Go value of type main.{}", jsonTypeWord(value, false),
                 typeName);
  std::optional<Error> first;
  Path path;
  readFields(value, typeName, fields, mayHoldOversized, numberText, path, "", first);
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

JsonField jsonField(std::string_view name, int64_t& out, std::string_view goType) {
  return {name, [&out, goType = std::string(goType)](const OrderedJson& v) -> std::optional<std::string> {
            if (v.is_null()) return std::nullopt;
            if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
              out = static_cast<int64_t>(v.get<uint64_t>());
            } else if (v.is_number_integer() && !v.is_number_unsigned()) {
              out = v.get<int64_t>();
            } else if (v.is_number_float() && v.get<double>() == 0 && std::signbit(v.get<double>())) {
              out = 0;  // the literal -0
            } else {
              return goType;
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
  JsonField f{name, [&out](const OrderedJson& v) -> std::optional<std::string> {
                out = toGeneric(v);
                return std::nullopt;
              }};
  f.generic = JsonField::Generic::value;
  return f;
}

JsonField jsonRecordListField(std::string_view name, std::string_view elementType, std::function<void()> clear,
                              std::function<std::vector<JsonField>()> nextElement) {
  JsonField f{name, nullptr};
  f.elementType = elementType;
  f.clear = std::move(clear);
  f.nextElement = std::move(nextElement);
  return f;
}

JsonField jsonObjectField(std::string_view name, std::optional<Json>& out) {
  JsonField f{name, [&out](const OrderedJson& v) -> std::optional<std::string> {
            // Null empties the map, also one read under an earlier spelling, as Go decodes it.
            if (v.is_null()) {
              out.reset();
              return std::nullopt;
            }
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
  f.generic = JsonField::Generic::map;
  return f;
}

Status readJsonRecord(const OrderedJson& value, std::string_view typeName,
                      const std::vector<JsonField>& fields) {
  return readRecord(value, typeName, fields, false, nullptr);
}

Status readJsonRecord(std::string_view text, std::string_view typeName,
                      const std::vector<JsonField>& fields) {
  bool sawOversized = false;
  auto v = parseJsonForRecords(text, sawOversized);
  if (!v) return fail(v.error());
  return readRecord(*v, typeName, fields, sawOversized, [text, sawOversized](const Path& path) {
    // Only on a type error: the text is read once more, as the parser read it (a number past the
    // doubles, which stops that parser, written "0": the places of the others stay).
    NumberTextAt finder{path};
    std::string readable = readableText(text);
    if (sawOversized) readable = withoutOversizedNumbers(readable).text;
    OrderedJson::sax_parse(readable, &finder);
    return finder.found;
  });
}

}  // namespace tandem
