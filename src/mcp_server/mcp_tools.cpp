// Building tools, the result forms of tool calls and the reading of boolean arguments.
#include <algorithm>
#include <array>
#include <utility>

#include "mcp_server/mcp_tools.hpp"

namespace tandem {
namespace {

// For "string" this gives {"type":"string"}, the base that the property builders extend.
OrderedJson typedSchema(std::string_view type) {
  OrderedJson schema = OrderedJson::object();
  schema["type"] = std::string(type);
  return schema;
}

// Enters `schema` under `name` and, when asked, appends the name to "required" once.
McpToolOption propertyOption(std::string name, std::string description, OrderedJson schema, bool required) {
  // The closure owns its texts and schema and copies them into the tool on each run, so one option
  // can be applied to several tools.
  return [name = std::move(name), description = std::move(description), schema = std::move(schema),
          required](McpTool& tool) {
    // A schema that is no object is replaced by {}, which in JSON Schema accepts any value. A
    // description inside the schema wins over the one passed beside it.
    OrderedJson property = schema.is_object() ? schema : OrderedJson::object();
    if (!description.empty() && !property.contains("description")) property["description"] = description;
    // A second option with the same name replaces the property's schema. If it is optional it
    // returns before "required" is touched, so an earlier required entry stays.
    tool.inputSchema["properties"][name] = std::move(property);
    if (!required) return;
    auto& list = tool.inputSchema["required"];
    // Applying a required "id" twice leaves ["id"], since JSON Schema wants the names in
    // "required" to be unique.
    if (std::find(list.begin(), list.end(), OrderedJson(name)) == list.end()) list.push_back(name);
  };
}

OrderedJson textContent(std::string text) {
  OrderedJson content = OrderedJson::object();
  content["type"] = "text";
  content["text"] = std::move(text);
  return content;
}

// Images and audio have the same shape and differ only in the type. The data has to be base64
// already; nothing is encoded here.
OrderedJson mediaContent(std::string_view type, std::string data, std::string mimeType) {
  OrderedJson content = OrderedJson::object();
  content["type"] = std::string(type);
  content["data"] = std::move(data);
  content["mimeType"] = std::move(mimeType);
  return content;
}

// The sentence comes first, so a client that shows only text still has something to show.
McpCallResult twoContents(std::string sentence, OrderedJson second) {
  McpCallResult result;
  result.content.push_back(textContent(std::move(sentence)));
  result.content.push_back(std::move(second));
  return result;
}

// The texts that read as a boolean, as Go's strconv.ParseBool takes them.
struct BoolText {
  std::string_view text;
  bool value;
};
// Matched exactly, with no trimming and no folding of case: "True" is in the table, "tRUE" and
// "yes" are not and fall back to the caller's default.
constexpr std::array<BoolText, 12> boolTexts{{
    {"1", true}, {"t", true}, {"T", true}, {"TRUE", true}, {"true", true}, {"True", true},
    {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
}};

}  // namespace

// Assigns instead of appending, so with two of these options the last one counts.
McpToolOption mcpDescription(std::string text) {
  return [text = std::move(text)](McpTool& tool) { tool.description = text; };
}

McpToolOption mcpStringProperty(std::string name, std::string description, bool required) {
  return propertyOption(std::move(name), std::move(description), typedSchema("string"), required);
}

McpToolOption mcpNumberProperty(std::string name, std::string description, bool required) {
  return propertyOption(std::move(name), std::move(description), typedSchema("number"), required);
}

McpToolOption mcpBooleanProperty(std::string name, std::string description, bool required) {
  return propertyOption(std::move(name), std::move(description), typedSchema("boolean"), required);
}

// The empty "properties" declares an object without naming its members; what may be inside has to
// be told by the description.
McpToolOption mcpObjectProperty(std::string name, std::string description, bool required) {
  OrderedJson schema = typedSchema("object");
  schema["properties"] = OrderedJson::object();
  return propertyOption(std::move(name), std::move(description), std::move(schema), required);
}

McpToolOption mcpStringArrayProperty(std::string name, std::string description, bool required) {
  OrderedJson schema = typedSchema("array");
  schema["items"] = typedSchema("string");
  return propertyOption(std::move(name), std::move(description), std::move(schema), required);
}

// For shapes that the other builders cannot express, such as a choice of types. The schema is
// passed on without a check.
McpToolOption mcpSchemaProperty(std::string name, std::string description, OrderedJson schema, bool required) {
  return propertyOption(std::move(name), std::move(description), std::move(schema), required);
}

McpToolOption mcpHints(McpToolHints hints) {
  return [hints](McpTool& tool) { tool.hints = hints; };
}

// The test is called while the server holds its tool lock, so it should only look at the arguments
// it is given.
McpToolOption mcpRunsInline(std::function<bool(const OrderedJson& arguments)> test) {
  return [test = std::move(test)](McpTool& tool) { tool.runsInline = test; };
}

// Lays down the three schema members before any option runs, because property options write into
// "properties" and "required". An empty option is skipped. "required" stays an empty array when no
// argument is required.
McpTool mcpProtocolTool(std::string name, const std::vector<McpToolOption>& options) {
  McpTool tool;
  tool.name = std::move(name);
  tool.inputSchema = OrderedJson::object();
  tool.inputSchema["type"] = "object";
  tool.inputSchema["properties"] = OrderedJson::object();
  tool.inputSchema["required"] = OrderedJson::array();
  for (const auto& option : options)
    if (option) option(tool);
  return tool;
}

// The form for tools/list. Whether a tool may run inline is the server's own matter and is not
// written. All four hints are written even when false, because the protocol's defaults for absent
// hints are not all false.
OrderedJson mcpToolJson(const McpTool& tool) {
  OrderedJson out = OrderedJson::object();
  out["name"] = tool.name;
  out["description"] = tool.description;
  out["inputSchema"] = tool.inputSchema;
  OrderedJson annotations = OrderedJson::object();
  annotations["readOnlyHint"] = tool.hints.readOnly;
  annotations["destructiveHint"] = tool.hints.destructive;
  annotations["idempotentHint"] = tool.hints.idempotent;
  annotations["openWorldHint"] = tool.hints.openWorld;
  out["annotations"] = std::move(annotations);
  return out;
}

namespace {

// The text of the first content, which holds the structured content when structuredContentIsText
// is set; null when there is none.
const std::string* structuredText(const McpCallResult& result) {
  // The pointer returned at the end leads into the result's own content, so it is valid only until
  // that content is moved or changed. Each shape is checked first, since content is free JSON that
  // any handler can fill.
  if (!result.structuredContentIsText || !result.content.is_array() || result.content.empty()) return nullptr;
  const OrderedJson& first = result.content.front();
  if (!first.is_object()) return nullptr;
  auto text = first.find("text");
  if (text == first.end() || !text->is_string()) return nullptr;
  return &text->get_ref<const std::string&>();
}

}  // namespace

// Turns the result into a value, which means parsing the text again when that text is the only
// copy of the structured content. A text that does not parse leaves structuredContent out, while
// the content still goes out.
OrderedJson mcpCallResultJson(McpCallResult&& result) {
  OrderedJson out = OrderedJson::object();
  // Has to be filled before the content is moved below, because the text it is parsed from lives
  // inside that content.
  std::optional<OrderedJson> fromText;
  if (!result.structuredContent)
    if (const std::string* text = structuredText(result))
      if (auto value = parseJsonOrdered(*text)) fromText = std::move(*value);
  out["content"] = result.content.is_array() ? std::move(result.content) : OrderedJson::array();
  // Structured content must be an object in the protocol, so an array or a plain value is dropped
  // here rather than sent.
  if (result.structuredContent && result.structuredContent->is_object())
    out["structuredContent"] = std::move(*result.structuredContent);
  else if (fromText && fromText->is_object())
    out["structuredContent"] = std::move(*fromText);
  // Written only for failures; an absent isError means success.
  if (result.isError) out["isError"] = true;
  return out;
}

// Writes the same result straight into the output. With structuredContentIsText the text is
// spliced in and not built as a value or parsed, which saves work on large records.
void appendMcpCallResultJson(std::string& out, const McpCallResult& result) {
  const std::string* text = structuredText(result);
  // Escaped, then as it stands; room that is never written costs no memory.
  if (text) out.reserve(out.size() + text->size() * 5 / 2 + 64);
  // The room reserved above covers the text twice, once escaped inside "content" and once raw. A
  // text of 1000 bytes reserves 1000 * 5 / 2 + 64 = 2564 bytes beyond what out already holds.
  out += R"({"content":)";
  if (result.content.is_array())
    appendJson(out, result.content);
  else
    out += "[]";
  if (text) {
    out += R"(,"structuredContent":)";
    // Goes in unescaped and unchecked, so whoever sets structuredContentIsText has to make sure
    // that the text is one complete JSON object.
    out += *text;
  } else if (result.structuredContent && result.structuredContent->is_object()) {
    out += R"(,"structuredContent":)";
    appendJson(out, *result.structuredContent);
  }
  if (result.isError) out += R"(,"isError":true)";
  out += '}';
}

// Works on a copy, so the caller's result stays usable; the copy is then consumed by the overload
// above.
OrderedJson mcpCallResultJson(const McpCallResult& result) { return mcpCallResultJson(McpCallResult(result)); }

McpCallResult mcpTextResult(std::string text) {
  McpCallResult result;
  result.content.push_back(textContent(std::move(text)));
  return result;
}

// A record that is no object is left out and the result carries the sentence alone.
McpCallResult mcpStructuredResult(std::string sentence, OrderedJson record) {
  McpCallResult result = mcpTextResult(std::move(sentence));
  if (record.is_object()) result.structuredContent = std::move(record);
  return result;
}

McpCallResult mcpStructuredOnlyResult(OrderedJson record) {
  // The text is written before the record is moved away two lines on; the other order would
  // serialize an emptied value.
  McpCallResult result = mcpTextResult(writeJson(record));
  if (record.is_object()) {
    result.structuredContent = std::move(record);
    result.structuredContentIsText = true;
  }
  return result;
}

// For a caller that already has its record as JSON text. No structuredContent value is stored:
// appendMcpCallResultJson copies the text and mcpCallResultJson parses it.
McpCallResult mcpStructuredOnlyResultOfText(std::string text) {
  McpCallResult result = mcpTextResult(std::move(text));
  result.structuredContentIsText = true;
  return result;
}

// A failure of the tool, not of the protocol: it travels as an ordinary result that the agent can
// read.
McpCallResult mcpErrorResult(std::string text) {
  McpCallResult result = mcpTextResult(std::move(text));
  result.isError = true;
  return result;
}

// With a cause the two are joined by a colon: "cannot open project" and "no such file" give
// "cannot open project: no such file". A null cause gives the description alone.
McpCallResult mcpErrorFromStep(std::string_view description, const Error* cause) {
  if (cause == nullptr) return mcpErrorResult(std::string(description));
  return mcpErrorResult(fmt::format("{}: {}", description, cause->text()));
}

McpCallResult mcpImageResult(std::string sentence, std::string base64Data, std::string mimeType) {
  return twoContents(std::move(sentence), mediaContent("image", std::move(base64Data), std::move(mimeType)));
}

McpCallResult mcpAudioResult(std::string sentence, std::string base64Data, std::string mimeType) {
  return twoContents(std::move(sentence), mediaContent("audio", std::move(base64Data), std::move(mimeType)));
}

// A blob takes precedence over a text. With neither, an empty "text" is written, because the
// protocol wants one of the two in each entry.
OrderedJson mcpResourceContentsJson(const McpResourceContents& contents) {
  OrderedJson out = OrderedJson::object();
  out["uri"] = contents.uri;
  if (!contents.mimeType.empty()) out["mimeType"] = contents.mimeType;
  if (contents.blob)
    out["blob"] = *contents.blob;
  else
    out["text"] = contents.text.value_or(std::string{});
  return out;
}

// Carries the resource inside the answer, in the same form that resources/read uses, so no second
// request is needed.
McpCallResult mcpEmbeddedResourceResult(std::string sentence, McpResourceContents contents) {
  OrderedJson second = OrderedJson::object();
  second["type"] = "resource";
  second["resource"] = mcpResourceContentsJson(contents);
  return twoContents(std::move(sentence), std::move(second));
}

// Lenient on purpose of type but never an error: a boolean is taken as it is, a number is true
// unless it is 0 (0.5 is true), and a string is looked up in boolTexts. Null, arrays, objects and
// unknown words give the default, just like a missing argument, so a caller cannot tell these
// cases apart.
bool mcpBoolArgument(const Json& arguments, std::string_view name, bool defaultValue) {
  if (!arguments.is_object()) return defaultValue;
  auto it = arguments.find(std::string(name));
  if (it == arguments.end()) return defaultValue;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (!it->is_string()) return defaultValue;
  const auto& text = it->get_ref<const std::string&>();
  for (const auto& entry : boolTexts)
    if (entry.text == text) return entry.value;
  return defaultValue;
}

}  // namespace tandem
