/*
 * Checks a parsed JSON message against the table messageRules and words the first mismatch.
 * messageFault picks the rule by direction and kind, walks the rule's fields for missing or
 * mistyped ones, then walks the message's own fields for names the rule lacks. Types are bit
 * masks, so one field may allow several.
 */
#include "MessageRules.h"

#include <nlohmann/json.hpp>

namespace wzdisplay::protocol {

namespace {

unsigned typeOf(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return jsonInteger | jsonNumber;  // an integer is a number too
    case nlohmann::json::value_t::number_float:
      return jsonNumber;
    case nlohmann::json::value_t::string:
      return jsonString;
    case nlohmann::json::value_t::boolean:
      return jsonBoolean;
    case nlohmann::json::value_t::array:
      return jsonArray;
    case nlohmann::json::value_t::object:
      return jsonObject;
    case nlohmann::json::value_t::null:
      return jsonNull;
    default:
      // Binary and discarded values match no mask, so a field holding one is refused.
      return 0;
  }
}

std::string typeNames(unsigned types) {
  // names[i] belongs to bit 1 << i, so the list has to keep the order of the type bits: mask 0b101
  // gives "an integer or a string".
  static constexpr const char* names[] = {"an integer", "a number",  "a string", "a boolean",
                                          "an array",   "an object", "null"};
  std::string text;
  for (unsigned i = 0; i < std::size(names); ++i) {
    if (!(types & (1u << i))) continue;
    if (!text.empty()) text += " or ";
    text += names[i];
  }
  return text;
}

}  // namespace

const MessageRule* findMessageRule(Direction direction, std::string_view kind) {
  for (const MessageRule& rule : messageRules) {
    if (rule.direction == direction && rule.kind == kind) return &rule;
  }
  return nullptr;
}

std::string messageFault(Direction direction, const nlohmann::json& message, std::string_view kind) {
  if (!message.is_object()) return "not a JSON object";
  const bool typed = direction != Direction::http;
  if (typed) {
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string()) return "no \"type\"";
    // Replaces the caller's kind with a view into the message's own string, which outlives this
    // call.
    kind = type->get_ref<const std::string&>();
  }
  const MessageRule* rule = findMessageRule(direction, kind);
  if (!rule) return "no message \"" + std::string(kind) + "\" is described";
  const std::string where = std::string(kind) + ": \"";
  for (std::size_t i = 0; i < rule->fieldCount; ++i) {
    const FieldRule& field = rule->fields[i];
    const auto it = message.find(std::string(field.name));
    if (it == message.end()) {
      if (field.optional) continue;
      return where + std::string(field.name) + "\" is missing";
    }
    // One shared bit is enough: 3 satisfies a field that allows only numbers, while 1.5 fails one
    // that allows only integers.
    if (!(typeOf(*it) & field.types))
      return where + std::string(field.name) + "\" must be " + typeNames(field.types);
  }
  // In an HTTP document "type" is a field like the others and has to be described.
  for (const auto& [name, value] : message.items()) {
    if (typed && name == "type") continue;
    bool known = false;
    for (std::size_t i = 0; i < rule->fieldCount && !known; ++i) known = rule->fields[i].name == name;
    if (!known) return where + name + "\" is not described";
  }
  return {};
}

}  // namespace wzdisplay::protocol
