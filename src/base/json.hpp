// Go-compatible JSON: one writer for all output, a lenient parser, and a record reader whose keys
// match without regard to letter case.
#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/text.hpp"  // toValidUtf8, equalFold

namespace tandem {

// Generic maps: keys in ascending byte order (element data, settings rows, packet data objects).
using Json = nlohmann::json;
// Records with named fields: keys in the order they were set (packets, tool results).
using OrderedJson = nlohmann::ordered_json;

// Compact JSON as Go writes it: <, >, & as \u003c, \u003e, \u0026; U+2028 and U+2029 escaped;
// invalid UTF-8 as \ufffd; doubles in their shortest form (1.0 as 1, 1e21 as 1e+21). Never throws.
std::string writeJson(const Json& value);
std::string writeJson(const OrderedJson& value);
// writeJson appended to `out`.
void appendJson(std::string& out, const Json& value);
void appendJson(std::string& out, const OrderedJson& value);
// The shortest digits that read back to `f`, never with an exponent (1e23 as
// "100000000000000000000000", 1e-7 as "0.0000001").
std::string formatPlainDouble(double f);
// One string as a JSON string literal, with the same escaping.
std::string writeJsonString(std::string_view text);
// writeJsonString appended to `out`.
void appendJsonString(std::string& out, std::string_view text);
// writeJsonString(text).size(), without writing it.
size_t jsonStringLength(std::string_view text);

// Parses generic JSON data; every number becomes a double, as Go's generic decoding does.
Result<Json> parseJson(std::string_view text);
// The syntax error Go's decoder reports for the text, in its words; none when the text is JSON.
// The parsers give this error for every text they refuse as no JSON.
std::optional<std::string> jsonSyntaxError(std::string_view text);
// Parses JSON keeping the order of object keys and the integer/float distinction of the text
// (for reading records).
Result<OrderedJson> parseJsonOrdered(std::string_view text);
// The value as generic data, every number a double, its strings moved out of `value` rather than
// copied (a large upload is not held twice).
Json takeGeneric(OrderedJson& value);
// The two readings behind the parsers, for the fuzz target that checks that they agree: the
// one pass over the usual text (none where it gives up) and the careful reading of any text.
std::optional<OrderedJson> readJsonFast(std::string_view text);
Result<OrderedJson> readJsonCarefully(std::string_view text);
// Every integer in the value turned into a double.
void numbersToDoubles(Json& value);
// Whether the JSON text holds more than `limit` values (the root, every element of an array and
// every member of an object), read without parsing it.
bool jsonHoldsMoreValuesThan(std::string_view text, size_t limit);

// One field of a record: its name as written in the type, and how a JSON value is stored in it.
struct JsonField {
  std::string_view name;
  // Stores the value; returns the Go type name when the JSON type does not fit.
  std::function<std::optional<std::string>(const OrderedJson&)> set;
  // A list of records instead (`set` empty): `elementType` is the Go type of an element
  // ("db.DBConfig"), `clear` empties the list and `nextElement` adds an empty record to it and
  // gives the fields that read into it.
  std::string_view elementType{};
  std::function<void()> clear{};
  std::function<std::vector<JsonField>()> nextElement{};
  // Generic data (Go's interface{} or map[string]interface{}): a number past the largest double
  // anywhere inside fails the field, as Go fails to store it in a float64.
  enum class Generic : unsigned char { no, value, map } generic = Generic::no;
};

// Readers for the field types that records use. A JSON null leaves the field as it was.
JsonField jsonField(std::string_view name, std::string& out);
JsonField jsonField(std::string_view name, bool& out);
JsonField jsonField(std::string_view name, uint64_t& out);
// `goType` names the field's type in a type error: "int64", or "int" for a field Go holds as int.
JsonField jsonField(std::string_view name, int64_t& out, std::string_view goType = "int64");
JsonField jsonField(std::string_view name, double& out);
// Any JSON value, kept as generic data (numbers as doubles); null included.
JsonField jsonField(std::string_view name, std::optional<Json>& out);
// A generic JSON object (map of name to value); null empties it.
JsonField jsonObjectField(std::string_view name, std::optional<Json>& out);
// A list of records, read as Go reads a slice of structs: null empties it, a null element is an
// empty record, and an error inside an element names the field by its path ("DBConfig.Db.Port").
JsonField jsonRecordListField(std::string_view name, std::string_view elementType, std::function<void()> clear,
                              std::function<std::vector<JsonField>()> nextElement);

// Reads a JSON object into the fields as Go's decoder does: each key of the input, in order,
// goes to the field of exactly that name, else to the first field whose name matches without
// regard to case; a later key overwrites an earlier one; unknown keys are ignored. `typeName`
// names the record in errors ("Config").
Status readJsonRecord(const OrderedJson& value, std::string_view typeName,
                      const std::vector<JsonField>& fields);
// Parses the text and reads it as above.
Status readJsonRecord(std::string_view text, std::string_view typeName,
                      const std::vector<JsonField>& fields);
inline Status readJsonRecord(const std::string& text, std::string_view typeName,
                             const std::vector<JsonField>& fields) {
  return readJsonRecord(std::string_view(text), typeName, fields);
}

}  // namespace tandem
