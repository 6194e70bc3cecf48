/*
 * Scans the text once, building an escaped copy. ASCII is settled byte by byte in escapeForLog,
 * while a byte from 0x80 up goes to utf8Length, whose answer decides between copying a whole
 * sequence and escaping.
 */
#include "LogText.h"

#include <cstdint>

namespace wzdisplay {

namespace {

void appendHex(std::string& out, unsigned char byte) {
  static const char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

// The length of the well-formed UTF-8 sequence of two or more bytes at text[i]
// (no overlong forms, no surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  // The range allowed for the second byte, which four leads narrow: ED A0 80, a surrogate, fails
  // because A0 is above 9F.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below, as string_view's operator[] does not check bounds.
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      // Doubled so that a typed backslash and n come out as \\n, distinct from a real newline's
      // \n.
      if (c == '\\') out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x80) {
      const std::size_t length = utf8Length(text, i);
      // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F.
      const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F;
      if (length > 0 && !c1) {
        out.append(text.substr(i, length));
        i += length;
        continue;
      }
      // Only one byte is consumed after a bad sequence, so the next is judged afresh: E2 82 41
      // becomes \xe2\x82A.
      appendHex(out, c);
      if (c1) {
        appendHex(out, static_cast<unsigned char>(text[i + 1]));
        ++i;
      }
    } else {
      appendHex(out, c);
    }
    ++i;
  }
  return out;
}

}  // namespace wzdisplay
