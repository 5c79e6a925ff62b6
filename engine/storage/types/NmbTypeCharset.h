// Character sets of stored text.
//
// String, Char and Memo values are UTF-8; WideString and WideMemo values
// UTF-16. Lengths count bytes (UTF-8) or code units (UTF-16); a value cut to
// fit is cut at a character boundary. Level-1 Char fields store code page
// 437. The engine's accent and case tables are indexed by Windows-1252
// positions, which these helpers map to and from code points.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nmb {

// The code point at `pos`, advancing `pos`. A byte that starts no valid
// UTF-8 sequence is read as the Windows-1252 character of that byte.
char32_t NmbUtf8Next(std::string_view s, size_t& pos);
void NmbUtf8Append(std::string& out, char32_t cp);
// The code point at `pos` of UTF-16 text (a lone surrogate reads as itself).
char32_t NmbUtf16Next(std::u16string_view s, size_t& pos);
void NmbUtf16Append(std::u16string& out, char32_t cp);

std::u16string NmbUtf8ToUtf16(std::string_view s);
std::string NmbUtf16ToUtf8(std::u16string_view s);
size_t NmbUtf8CharCount(std::string_view s);

// The longest prefix of at most `maxBytes` bytes that ends on a character
// boundary.
size_t NmbUtf8Cut(std::string_view s, size_t maxBytes);
// The same for UTF-16: a surrogate pair is never split.
size_t NmbUtf16Cut(std::u16string_view s, size_t maxUnits);

// Windows-1252: the position of a code point (-1 when it has none) and the
// code point of a position.
int NmbCp1252Position(char32_t cp);
char32_t NmbCp1252CodePoint(uint8_t b);

// Code page 437, the OEM code page of level-1 Char fields.
int NmbCp437Position(char32_t cp);
char32_t NmbCp437CodePoint(uint8_t b);

}  // namespace nmb
