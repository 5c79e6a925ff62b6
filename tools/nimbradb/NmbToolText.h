// The text of values in the shell's query output, in dump and in load files:
// one escape set, so that what SELECT and dump print, load reads back to the
// same stored bytes.
//
// Inside a value tab, line feed, carriage return, backslash and the zero
// byte are written "\t", "\n", "\r", "\\" and "\0". A Blob value is written
// as "\x" followed by two hexadecimal digits per byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "NmbBaseTable.h"

namespace nmb {

std::string NmbToolEscape(std::string_view value);
// False for a backslash before anything but t, n, r, 0 or another backslash.
bool NmbToolUnescape(std::string_view value, std::string& out);
// "\x" and the hexadecimal digits of `bytes`.
std::string NmbToolHexText(std::string_view bytes);
// The bytes of a Blob field's text: "\x" and hexadecimal digit pairs, or
// else an escaped text whose bytes are the value. False when it is neither.
bool NmbToolBlobBytes(std::string_view text, std::string& out);

// Column `c` of `record` as printed: escaped, a Blob as hexadecimal; none
// for NULL.
std::optional<std::string> NmbToolFieldText(TNmbBaseTable& table, const uint8_t* record, int c);

}  // namespace nmb
