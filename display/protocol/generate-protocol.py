#!/usr/bin/env python3
"""Writes what the server and the page take from viewer-protocol.json: a C++ header
(the frames' layouts, the message types and their fields) and the page's ES module
(the message types, the frames' header readers and the half-float table).

    generate-protocol.py DESCRIPTION --cpp OUT.h
    generate-protocol.py DESCRIPTION --js OUT.js

The description is checked first (frame fields inside the header, in order, without
gaps or overlaps; known types), so that a mistake in it stops the build with what is
wrong. An output is only rewritten when it changes, so that nothing rebuilds for nothing.
"""

import json
import re
import sys

FRAME_TYPES = {
    # name: (bytes, C++ type, DataView getter)
    "u8": (1, "std::uint8_t", "getUint8"),
    "u16": (2, "std::uint16_t", "getUint16"),
    "u32": (4, "std::uint32_t", "getUint32"),
    "i32": (4, "std::int32_t", "getInt32"),
    "f64": (8, "double", "getFloat64"),
}
JSON_TYPES = ["integer", "number", "string", "boolean", "array", "object", "null"]
DIRECTIONS = ["toPage", "toServer", "http"]
IDENTIFIER = re.compile(r"^[A-Za-z][A-Za-z0-9]*$")


class DescriptionError(Exception):
    pass


def check(description):
    for direction in DIRECTIONS:
        for kind, message in description[direction].items():
            if not IDENTIFIER.match(kind):
                raise DescriptionError(f"{direction}.{kind}: not a plain name")
            for name, field in message["fields"].items():
                if name == "type":
                    raise DescriptionError(f"{direction}.{kind}: \"type\" is implied, not a field")
                for t in field_types(field):
                    if t not in JSON_TYPES:
                        raise DescriptionError(f"{direction}.{kind}.{name}: unknown type {t}")
    for frame, layout in description["frames"].items():
        at = 0
        for field in layout["fields"]:
            where = f"frames.{frame}.{field['name']}"
            if not IDENTIFIER.match(field["name"]):
                raise DescriptionError(f"{where}: not a plain name")
            if field["type"] not in FRAME_TYPES:
                raise DescriptionError(f"{where}: unknown type {field['type']}")
            if field["offset"] != at:
                raise DescriptionError(f"{where}: at {field['offset']}, the field before ends at {at}")
            at += FRAME_TYPES[field["type"]][0]
        if at != layout["headerBytes"]:
            raise DescriptionError(f"frames.{frame}: fields end at {at}, the header is {layout['headerBytes']} bytes")
        if layout["values"] not in ("f16", "f32"):
            raise DescriptionError(f"frames.{frame}: values of unknown type {layout['values']}")


def field_types(field):
    t = field["type"]
    return t if isinstance(t, list) else [t]


def message_types(description):
    names = []
    for direction in ("toPage", "toServer"):
        for kind in description[direction]:
            if kind not in names:
                names.append(kind)
    return names


def cpp_frames(description):
    out = [
        "// Generated from viewer-protocol.json by generate-protocol.py; edit the description instead.",
        "#pragma once",
        "",
        "#include <cstddef>",
        "#include <cstdint>",
        "#include <cstring>",
        "#include <iterator>",
        "#include <string_view>",
        "",
        "// Fields are copied as they are in memory: the frames' byte order is the host's.",
        "static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, \"the frames are little-endian\");",
        "",
        "namespace wzdisplay::protocol {",
        "",
        "// A field of a frame's header: where it is and what it holds.",
        "template <std::size_t Offset, class Type>",
        "struct FrameField {",
        "  static constexpr std::size_t offset = Offset;",
        "  using type = Type;",
        "};",
        "// Writes a value into a frame's header as its field's type.",
        "template <class Field, class Value>",
        "void putField(char* frame, Value value) {",
        "  const auto field = static_cast<typename Field::type>(value);",
        "  std::memcpy(frame + Field::offset, &field, sizeof field);",
        "}",
        "template <class Field>",
        "typename Field::type getField(const char* frame) {",
        "  typename Field::type field;",
        "  std::memcpy(&field, frame + Field::offset, sizeof field);",
        "  return field;",
        "}",
        "",
    ]
    for frame, layout in description["frames"].items():
        out.append(f"namespace {frame}Frame {{")
        out.append(f"constexpr std::size_t headerBytes = {layout['headerBytes']};")
        out.append(f"constexpr std::size_t valueBytes = {2 if layout['values'] == 'f16' else 4};")
        for kind, value in layout.get("kinds", {}).items():
            out.append(f"constexpr std::uint16_t {kind}Kind = {value};")
        for encoding, value in layout.get("encodings", {}).items():
            out.append(f"constexpr std::uint32_t {encoding}Encoding = {value};")
        for field in layout["fields"]:
            out.append(f"using {field['name']} = FrameField<{field['offset']}, {FRAME_TYPES[field['type']][1]}>;")
        out.append(f"}}  // namespace {frame}Frame")
        out.append("")
    return out


def cpp_messages(description):
    out = []
    out.append("namespace messageType {")
    for kind in message_types(description):
        out.append(f'constexpr std::string_view {kind} = "{kind}";')
    out.append("}  // namespace messageType")
    out.append("")
    out.append("// What a JSON value may be, as bits, so that a field may allow several.")
    out.append("enum JsonType : unsigned {")
    for i, t in enumerate(JSON_TYPES):
        out.append(f"  json{t[0].upper()}{t[1:]} = {1 << i}u,")
    out.append("};")
    out.append("")
    out.append("enum class Direction { toPage, toServer, http };")
    out.append("struct FieldRule {")
    out.append("  std::string_view name;")
    out.append("  unsigned types;  // JsonType bits")
    out.append("  bool optional;")
    out.append("};")
    out.append("struct MessageRule {")
    out.append("  Direction direction;")
    out.append("  std::string_view kind;  // the \"type\" of a WebSocket message, the name of an HTTP document")
    out.append("  const FieldRule* fields;")
    out.append("  std::size_t fieldCount;")
    out.append("};")
    out.append("")
    rules = []
    for direction in DIRECTIONS:
        for kind, message in description[direction].items():
            array = f"{kind}{direction[0].upper()}{direction[1:]}Fields"
            out.append(f"inline constexpr FieldRule {array}[] = {{")
            for name, field in message["fields"].items():
                bits = " | ".join(f"json{t[0].upper()}{t[1:]}" for t in field_types(field))
                optional = "true" if field.get("optional") else "false"
                out.append(f'    {{"{name}", {bits}, {optional}}},')
            out.append("};")
            rules.append(f'    {{Direction::{direction}, "{kind}", {array}, std::size({array})}},')
    out.append("")
    out.append("inline constexpr MessageRule messageRules[] = {")
    out.extend(rules)
    out.append("};")
    out.append("")
    return out


def cpp(description):
    out = cpp_frames(description) + cpp_messages(description)
    out.append("}  // namespace wzdisplay::protocol")
    out.append("")
    return "\n".join(out)


HALF_TABLE = """// Every half float's value, by its bits: the frames' values are read through it.
export const halfToFloat = (() => {
  const table = new Float32Array(65536);
  const bits = new Uint32Array(table.buffer);
  for (let h = 0; h < 65536; ++h) {
    const sign = (h & 0x8000) << 16;
    const e = (h >> 10) & 0x1f;
    const m = h & 0x3ff;
    if (e === 31) bits[h] = sign | 0x7f800000 | (m << 13);
    else if (e !== 0) bits[h] = sign | ((e + 112) << 23) | (m << 13);
    else table[h] = (sign ? -1 : 1) * m * 2 ** -24;
  }
  return table;
})();
"""


def js(description):
    out = [
        "// Generated from display/protocol/viewer-protocol.json by generate-protocol.py; edit the",
        "// description instead. What the page and the server say to each other: the messages'",
        "// types, and the binary frames' headers (little-endian) with the values after them.",
        "",
        "export const MessageType = Object.freeze({",
    ]
    for kind in message_types(description):
        out.append(f'  {kind}: "{kind}",')
    out.append("});")
    out.append("")
    for frame, layout in description["frames"].items():
        title = frame[0].upper() + frame[1:]
        if "kinds" in layout:
            out.append(f"export const {title}Kind = Object.freeze({{")
            for kind, value in layout["kinds"].items():
                out.append(f"  {kind}: {value},")
            out.append("});")
        if "encodings" in layout:
            out.append(f"export const {title}Encoding = Object.freeze({{")
            for encoding, value in layout["encodings"].items():
                out.append(f"  {encoding}: {value},")
            out.append("});")
        out.append(f"export const {frame}HeaderBytes = {layout['headerBytes']};")
        out.append(f"// Where each of the header's fields is, in bytes from the frame's start.")
        out.append(f"export const {frame}FieldOffset = Object.freeze({{")
        for field in layout["fields"]:
            out.append(f"  {field['name']}: {field['offset']},")
        out.append("});")
        out.append(f"// The header's fields, from a DataView of a {frame} frame of at least {frame}HeaderBytes.")
        out.append(f"export function read{title}Header(view) {{")
        out.append("  return {")
        for field in layout["fields"]:
            getter = FRAME_TYPES[field["type"]][2]
            little = "" if field["type"] == "u8" else ", true"
            out.append(f"    {field['name']}: view.{getter}({field['offset']}{little}),")
        out.append("  };")
        out.append("}")
        out.append("")
    out.append(HALF_TABLE)
    return "\n".join(out)


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main(argv):
    if len(argv) != 4 or argv[2] not in ("--cpp", "--js"):
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        description = json.load(f)
    try:
        check(description)
    except (DescriptionError, KeyError, TypeError) as e:
        print(f"{argv[1]}: {e}", file=sys.stderr)
        return 1
    write_if_changed(argv[3], cpp(description) if argv[2] == "--cpp" else js(description))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
