/*
 * Converts text between UTF-8, UTF-16 and code points, and maps code points to and from the
 * single-byte Windows-1252 and code page 437 tables. UTF-8 decoding falls back to Windows-1252 for
 * any byte that starts no valid sequence, so every byte string decodes to some text and the
 * converting and counting functions raise no error. The code page 437 table is built once, on
 * first use, with ICU and is then shared read-only by both lookup directions.
 */
#include "NmbTypeCharset.h"

#include <unicode/ucnv.h>

#include <array>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace nmb {

namespace {

// Windows-1252 positions 128 to 159; 0 marks an unassigned position, which
// reads as the C1 control of the same number.
const char16_t kCp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                  0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// ToCp maps each byte to a code point; FromCp is the reverse map.
struct TCodePage {
  std::array<char32_t, 256> ToCp{};
  std::unordered_map<char32_t, uint8_t> FromCp;
};

const TCodePage& Cp437() {
  // Bytes below 128 map to themselves. A byte also maps to its own value when ICU cannot open the
  // converter or the byte does not convert to exactly one UTF-16 unit.
  static const TCodePage table = [] {
    TCodePage t;
    UErrorCode st = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> cnv(ucnv_open("ibm-437", &st), &ucnv_close);
    for (int b = 0; b < 256; ++b) {
      char32_t cp = static_cast<char32_t>(b);
      if (U_SUCCESS(st) && b >= 128) {
        char in = static_cast<char>(b);
        UChar out[4];
        UErrorCode cst = U_ZERO_ERROR;
        int32_t n = ucnv_toUChars(cnv.get(), out, 4, &in, 1, &cst);
        if (U_SUCCESS(cst) && n == 1) cp = out[0];
      }
      t.ToCp[static_cast<size_t>(b)] = cp;
      // emplace leaves an existing key untouched, so when two bytes give the same code point, the
      // lower byte is kept.
      t.FromCp.emplace(cp, static_cast<uint8_t>(b));
    }
    return t;
  }();
  return table;
}

}  // namespace

char32_t NmbCp1252CodePoint(uint8_t b) {
  if (b < 128 || b >= 160) return b;
  char16_t c = kCp1252High[b - 128];
  return c ? c : b;
}

int NmbCp1252Position(char32_t cp) {
  // Code points below 128 and from 160 to 255 have the same number as their position.
  if (cp < 128 || (cp >= 160 && cp < 256)) return static_cast<int>(cp);
  // Unassigned positions read as the C1 control of the same number.
  if (cp < 160 && kCp1252High[cp - 128] == 0) return static_cast<int>(cp);
  // Assigned positions are found by a linear search of the 32 entries: U+20AC gives 128. A code
  // point from 128 to 159 whose position holds another character, such as U+0080, is not found and
  // gets -1.
  for (int i = 0; i < 32; ++i)
    if (kCp1252High[i] == cp) return 128 + i;
  return -1;
}

char32_t NmbCp437CodePoint(uint8_t b) { return Cp437().ToCp[b]; }

int NmbCp437Position(char32_t cp) {
  const auto& m = Cp437().FromCp;
  auto it = m.find(cp);
  return it == m.end() ? -1 : it->second;
}

char32_t NmbUtf8Next(std::string_view s, size_t& pos) {
  uint8_t b0 = static_cast<uint8_t>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  // Continuation bytes 0x80-0xBF and the lead bytes 0xC0-0xC1 get length 0, so they fall through
  // to the single-byte Windows-1252 reading.
  int len = b0 >= 0xF0 && b0 <= 0xF4 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC2 && b0 < 0xE0 ? 2 : 0;
  // A sequence cut short by the end of s is also read as a single byte.
  if (len && pos + static_cast<size_t>(len) <= s.size()) {
    char32_t cp = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    bool ok = true;
    for (int i = 1; i < len; ++i) {
      uint8_t b = static_cast<uint8_t>(s[pos + static_cast<size_t>(i)]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    // Reject overlong forms, surrogates and values beyond U+10FFFF.
    if (ok &&
        ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      pos += static_cast<size_t>(len);
      return cp;
    }
  }
  // Only one byte is consumed on failure, so each following byte is tried again as the start of a
  // character.
  ++pos;
  return NmbCp1252CodePoint(b0);
}

void NmbUtf8Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Surrogate code points cannot be encoded in UTF-8, so they are written as U+FFFD.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    NmbUtf8Append(out, 0xFFFD);
  }
}

char32_t NmbUtf16Next(std::u16string_view s, size_t& pos) {
  char16_t c = s[pos++];
  // Only a high surrogate followed by a low surrogate combines. For example, D83D DE00 gives
  // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
  if (c >= 0xD800 && c < 0xDC00 && pos < s.size() && s[pos] >= 0xDC00 && s[pos] < 0xE000) {
    char32_t lo = s[pos++];
    return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (lo - 0xDC00);
  }
  return c;
}

void NmbUtf16Append(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000 && cp <= 0x10FFFF) {
    cp -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (cp >> 10));
    out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  } else {
    // Code points below U+10000, lone surrogates included, become one unit; code points past
    // U+10FFFF become U+FFFD.
    out += static_cast<char16_t>(cp > 0x10FFFF ? 0xFFFD : cp);
  }
}

std::u16string NmbUtf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Each UTF-8 byte yields at most one UTF-16 unit, so s.size() units always suffice.
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) NmbUtf16Append(out, NmbUtf8Next(s, pos));
  return out;
}

std::string NmbUtf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) NmbUtf8Append(out, NmbUtf16Next(s, pos));
  return out;
}

size_t NmbUtf8CharCount(std::string_view s) {
  size_t n = 0;
  // Each undecodable byte counts as one character.
  for (size_t pos = 0; pos < s.size(); ++n) NmbUtf8Next(s, pos);
  return n;
}

size_t NmbUtf8Cut(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s.size();
  // Every ASCII byte is a character of its own: skip the leading ASCII run,
  // eight bytes at a time, and walk characters only from the first byte
  // above it.
  size_t pos = 0;
  // The eight-byte reads end at or before maxBytes, which is below s.size() here.
  for (uint64_t w; pos + 8 <= maxBytes; pos += 8) {
    std::memcpy(&w, s.data() + pos, 8);
    if (w & 0x8080808080808080ULL) break;
  }
  while (pos < maxBytes && static_cast<uint8_t>(s[pos]) < 0x80) ++pos;
  if (pos == maxBytes) return maxBytes;
  size_t last = pos;
  // For "abc" followed by C3 A9, with maxBytes 4, the ASCII run ends at 3. The two-byte character
  // would end at 5, past 4, so 3 is returned.
  while (pos < s.size()) {
    NmbUtf8Next(s, pos);
    if (pos > maxBytes) break;
    last = pos;
  }
  return last;
}

size_t NmbUtf16Cut(std::u16string_view s, size_t maxUnits) {
  if (s.size() <= maxUnits) return s.size();
  // A high surrogate as the last kept unit with its low half just beyond the cut drops the whole
  // pair. With maxUnits 3 and a pair at units 2-3, the result is 2.
  if (maxUnits > 0 && s[maxUnits - 1] >= 0xD800 && s[maxUnits - 1] < 0xDC00 && s[maxUnits] >= 0xDC00 &&
      s[maxUnits] < 0xE000)
    return maxUnits - 1;
  return maxUnits;
}

}  // namespace nmb
