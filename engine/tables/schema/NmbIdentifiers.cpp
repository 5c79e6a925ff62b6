/*
 * Validates column, table and index names and measures their length. Each name is first decoded
 * from UTF-8 into code points, so the rules see whole characters, and lengths are counted in
 * UTF-16 units. The level argument switches between the strict character sets of levels up to 3
 * and looser rules above. Index names are judged by their extension below level 4 and by a "sys_"
 * or "tmp" prefix from level 4.
 */
#include "NmbIdentifiers.h"

#include <cstdint>
#include <vector>

#include "NmbText.h"

namespace nmb {

namespace {

// Decodes UTF-8 into code points; false when the text is not valid UTF-8.
bool Decode(std::string_view s, std::vector<char32_t>& out) {
  out.clear();
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xxxxxxx one, 110xxxxx two, 1110xxxx three,
    // 11110xxx four. Any other lead byte, including a stray continuation byte, gives 0 and fails.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + static_cast<size_t>(n) > s.size()) return false;
    // Keeps the payload bits of the lead byte, and each continuation byte adds six more, so C3 A9
    // gives (0x03 << 6) | 0x29 = U+00E9.
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point each length may encode. C0 80 decodes to 0, which is below 0x80, so
    // it is rejected as overlong.
    static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    out.push_back(cp);
    i += static_cast<size_t>(n);
  }
  return true;
}

bool IsAsciiLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsUmlaut(char32_t c) { return c == U'Ä' || c == U'Ö' || c == U'Ü' || c == U'ä' || c == U'ö' || c == U'ü'; }
bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }

std::string_view Extension(std::string_view name) {
  size_t dot = name.find_last_of('.');
  // Includes the dot and starts at the last one: "a.b.ind" gives ".ind", and a name without a dot
  // gives an empty view.
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

}  // namespace

int NmbUtf16Length(std::string_view utf8) {
  std::vector<char32_t> cps;
  if (!Decode(utf8, cps)) return -1;
  int n = 0;
  // Code points above U+FFFF take a surrogate pair, so "Ä" plus an emoji counts 1 + 2 = 3.
  for (char32_t c : cps) n += c > 0xFFFF ? 2 : 1;
  return n;
}

bool NmbIsValidColumnName(std::string_view name, int level) {
  std::vector<char32_t> cps;
  if (name.empty() || !Decode(name, cps)) return false;
  if (NmbUtf16Length(name) > kNmbMaxIdentifierLength) return false;
  for (char32_t c : cps)
    if (c < 32 || c > 255) return false;
  if (level <= 3) {
    auto letter = [](char32_t c) { return IsAsciiLetter(c) || IsUmlaut(c) || c == U'ß'; };
    if (!letter(cps[0])) return false;
    for (size_t i = 1; i < cps.size(); ++i) {
      char32_t c = cps[i];
      if (!letter(c) && !IsDigit(c) && c != '-' && c != '_' && c != '@') return false;
    }
  }
  return true;
}

bool NmbIsValidTableName(std::string_view name, int level) {
  std::vector<char32_t> cps;
  if (name.empty() || !Decode(name, cps)) return false;
  if (name.find('/') != std::string_view::npos) return false;
  if (level <= 3) {
    // Returns before the length and character checks, so a "~" name of any length passes.
    if (name[0] == '~') return true;
    if (NmbUtf16Length(name) > kNmbMaxIdentifierLength) return false;
    if (!IsAsciiLetter(cps[0]) && !IsUmlaut(cps[0])) return false;
    for (size_t i = 1; i < cps.size(); ++i) {
      char32_t c = cps[i];
      if (!IsAsciiLetter(c) && !IsUmlaut(c) && !IsDigit(c) && c != '-' && c != '_' && c != U'ß') return false;
    }
    return true;
  }
  // Any file name without extension.
  return Extension(name).empty() && name != "." && name != "..";
}

std::string NmbStripIndexExtension(std::string_view name) {
  std::string_view ext = Extension(name);
  if (NmbSameText(ext, ".ind") || NmbSameText(ext, ".nmbi")) name.remove_suffix(ext.size());
  return std::string(name);
}

TNmbIndexKind NmbClassifyIndexName(std::string_view name, int level) {
  std::string_view ext = Extension(name);
  if (level >= 4) {
    if (!ext.empty()) return tikUser;
    if (NmbSameText(name, "sys_Id") || NmbSameText(name, "sys_Inr")) return tikAdl;
    if (NmbStartsWithText(name, "sys_In") && name.size() > 6) {
      // The digits after "sys_In" must not start with 0: "sys_In12" is tikAdl, while "sys_In0"
      // falls through to tikConstraint.
      bool digits = name[6] != '0';
      for (size_t i = 6; i < name.size(); ++i) digits = digits && name[i] >= '0' && name[i] <= '9';
      if (digits) return tikAdl;
    }
    if (NmbStartsWithText(name, "sys_")) return tikConstraint;
    // Temporary indexes are named "tmp..." exactly in that case.
    if (name.substr(0, 3) == "tmp") return tikTemporary;
    return tikUser;
  }
  if (ext.empty() || NmbSameText(ext, ".ind") || NmbSameText(ext, ".$$i")) return tikUser;
  if (ext.size() == 4 && ext[1] == '$') return tikTemporary;
  if (NmbSameText(ext, ".inr") || NmbSameText(ext, ".id")) return tikAdl;
  // ".in1" to ".in9" mark Adl indexes; ".in0" stays a user index.
  if (ext.size() == 4 && NmbSameText(ext.substr(0, 3), ".in") && ext[3] >= '1' && ext[3] <= '9') return tikAdl;
  return tikUser;
}

bool NmbIsValidUserIndexName(std::string_view name, int level) {
  std::string bare = NmbStripIndexExtension(name);
  if (bare.empty()) return false;
  if (level >= 4 && NmbUtf16Length(bare) > kNmbMaxIdentifierLength) return false;
  // Below level 4 the extension decides the kind, so the unstripped name is classified. At level 4
  // "sys_Id.nmbi" strips to "sys_Id", which is tikAdl, so the name is refused.
  return NmbClassifyIndexName(level >= 4 ? std::string_view(bare) : name, level) == tikUser;
}

}  // namespace nmb
