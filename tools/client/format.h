#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "protocol/frame.h"

namespace client {

enum class Format { kText, kHex, kJson, kRaw };

bool ParseFormat(std::string_view name, Format* format);

// The bytes as readable text: printable ASCII and well-formed UTF-8 as they
// are; backslash, `quote` (when not 0) and everything else escaped C-style
// (\\ \" \n \r \t \xHH), so the original bytes can always be recovered.
std::string EscapeText(const uint8_t* data, size_t size, char quote);

std::string Base64(const uint8_t* data, size_t size);

// Writes one frame received from the relay in the given format.
//   text  kind=7 user=0x12345678 length=5 "hello"
//   hex   that line without the payload, then the whole frame as received
//         (header included), 16 bytes a line: offset, hex bytes, characters
//   json  {"kind":7,"user":305419896,"length":5,"payload":"aGVsbG8="}
//   raw   the payload bytes alone
// False when the output cannot be written.
bool WriteFrame(std::FILE* out, Format format, const protocol::Frame& frame);

}  // namespace client
