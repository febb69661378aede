/*
 * Turns a relay frame into one of four output forms and writes it to a stdio stream. WriteFrame is
 * the entry point: it builds the text, hex or JSON form from Summary, EscapeText, WriteHexDump and
 * Base64, or passes the payload through as it is. Each write is checked for a short count and the
 * stream is flushed after each frame, so a failure shows up with the frame that met it. No state
 * is kept between calls.
 */
#include "tools/client/format.h"

#include <cinttypes>

namespace client {

namespace {

// Length of the well-formed UTF-8 sequence of a printable character at
// `data`, 0 when there is none. C1 controls (U+0080 to U+009F) do not count.
size_t PrintableUtf8Length(const uint8_t* data, size_t size) {
  // Needs a size of at least 1, as the lead byte is read before any check. Example: E2 82 AC gives
  // length 3 and point 2, which the two continuation bytes turn into 0x82 and then 0x20AC.
  uint8_t lead = data[0];
  size_t length;
  uint32_t point;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII; leads above F4
  // would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07;
  } else {
    return 0;
  }
  if (size < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((data[i] & 0xC0) != 0x80) return 0;
    point = point << 6 | (data[i] & 0x3F);
  }
  // Indexed by length. A smaller point was spelled in more bytes than it needs, such as E0 80 80
  // for 0.
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < kSmallest[length] || point > 0x10FFFF) return 0;
  if (point >= 0xD800 && point <= 0xDFFF) return 0;
  if (point <= 0x9F) return 0;
  return length;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexByte(std::string* text, uint8_t byte) {
  text->push_back(kHexDigits[byte >> 4]);
  text->push_back(kHexDigits[byte & 0x0F]);
}

std::string Summary(const protocol::Frame& frame) {
  char line[96];
  std::snprintf(line, sizeof line, "kind=%u user=0x%08" PRIx32 " length=%" PRIu32,
                unsigned{frame.header.kind}, frame.header.userWord, frame.header.payloadLength);
  return line;
}

bool Write(std::FILE* out, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

// Like `hexdump -C`, written a block of lines at a time so that a large
// frame never needs its whole dump in memory.
bool WriteHexDump(std::FILE* out, const uint8_t* header, const std::vector<uint8_t>& payload) {
  const size_t total = protocol::kHeaderSize + payload.size();
  auto byteAt = [&](size_t offset) {
    // Header and payload lie in separate buffers but are dumped as one run, so offset kHeaderSize
    // shows payload[0].
    return offset < protocol::kHeaderSize ? header[offset]
                                          : payload[offset - protocol::kHeaderSize];
  };
  std::string block;
  for (size_t offset = 0; offset < total; offset += 16) {
    char position[32];
    std::snprintf(position, sizeof position, "%08zx  ", offset);
    block += position;
    std::string characters;
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) block.push_back(' ');
      if (offset + i < total) {
        uint8_t byte = byteAt(offset + i);
        AppendHexByte(&block, byte);
        block.push_back(' ');
        characters.push_back(byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '.');
      } else {
        // Three spaces stand for a missing byte, which keeps the character column of a short last
        // line aligned.
        block += "   ";
      }
    }
    block += " |" + characters + "|\n";
    if (block.size() >= 64 * 1024) {
      if (!Write(out, block)) return false;
      block.clear();
    }
  }
  return Write(out, block);
}

}  // namespace

// Matches the exact lower-case name. *format is written only on a match, so a caller's default
// survives a failed call.
bool ParseFormat(std::string_view name, Format* format) {
  static constexpr struct {
    const char* name;
    Format format;
  } kFormats[] = {{"text", Format::kText},
                  {"hex", Format::kHex},
                  {"json", Format::kJson},
                  {"raw", Format::kRaw}};
  for (const auto& known : kFormats) {
    if (name == known.name) {
      *format = known.format;
      return true;
    }
  }
  return false;
}

std::string EscapeText(const uint8_t* data, size_t size, char quote) {
  std::string text;
  text.reserve(size);
  for (size_t i = 0; i < size;) {
    uint8_t byte = data[i];
    // Escaping the backslash itself is what keeps a literal \n in the payload apart from an
    // escaped line feed.
    if (byte == '\\' || (quote != 0 && byte == static_cast<uint8_t>(quote))) {
      text.push_back('\\');
      text.push_back(static_cast<char>(byte));
    } else if (byte >= 0x20 && byte < 0x7F) {
      text.push_back(static_cast<char>(byte));
    } else if (byte == '\n') {
      text += "\\n";
    } else if (byte == '\r') {
      text += "\\r";
    } else if (byte == '\t') {
      text += "\\t";
    } else if (size_t length = PrintableUtf8Length(data + i, size - i); length > 0) {
      text.append(reinterpret_cast<const char*>(data + i), length);
      // The whole sequence is consumed here, so the ++i below must be skipped.
      i += length;
      continue;
    } else {
      // Only one byte is consumed, and the next is judged afresh: C3 28 becomes \xc3( and C2 85
      // becomes \xc2\x85.
      text += "\\x";
      AppendHexByte(&text, byte);
    }
    ++i;
  }
  return text;
}

std::string Base64(const uint8_t* data, size_t size) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t group = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8 | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) text.push_back(kAlphabet[(group >> shift) & 63]);
  }
  if (size - i == 1) {
    uint32_t group = uint32_t{data[i]} << 16;
    text.push_back(kAlphabet[group >> 18]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text += "==";
  } else if (size - i == 2) {
    // Two bytes fill 16 of 24 bits, so three digits and one pad: 6C 6F gives indexes 27, 6 and 60,
    // which is "bG8=".
    uint32_t group = uint32_t{data[i]} << 16 | uint32_t{data[i + 1]} << 8;
    text.push_back(kAlphabet[group >> 18]);
    text.push_back(kAlphabet[(group >> 12) & 63]);
    text.push_back(kAlphabet[(group >> 6) & 63]);
    text.push_back('=');
  }
  return text;
}

bool WriteFrame(std::FILE* out, Format format, const protocol::Frame& frame) {
  const std::vector<uint8_t>& payload = frame.payload;
  bool written = false;
  switch (format) {
    case Format::kText:
      written = Write(
          out, Summary(frame) + " \"" + EscapeText(payload.data(), payload.size(), '"') + "\"\n");
      break;
    case Format::kHex: {
      uint8_t header[protocol::kHeaderSize];
      protocol::EncodeHeader(frame.header, header);
      written = Write(out, Summary(frame) + "\n") && WriteHexDump(out, header, payload);
      break;
    }
    case Format::kJson: {
      char fields[96];
      std::snprintf(fields, sizeof fields, "{\"kind\":%u,\"user\":%" PRIu32 ",\"length\":%" PRIu32,
                    unsigned{frame.header.kind}, frame.header.userWord, frame.header.payloadLength);
      written = Write(out, std::string(fields) + ",\"payload\":\"" +
                               Base64(payload.data(), payload.size()) + "\"}\n");
      break;
    }
    case Format::kRaw:
      written = std::fwrite(payload.data(), 1, payload.size(), out) == payload.size();
      break;
  }
  // The flush comes first so that it also runs after a failed write; a reader on a pipe gets each
  // frame at once.
  return std::fflush(out) == 0 && written;
}

}  // namespace client
