#include "NmbCollation.h"

#include <unicode/uchar.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <vector>

#include "NmbTypeCharset.h"
#include "NmbTypeErrors.h"

namespace nmb {

namespace {

// The engine's accent table: base character of each Windows-1252 position
// 128..255; positions not listed keep their own value.
const std::array<uint8_t, 256> kAccentTable = [] {
  std::array<uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
  auto set = [&](int from, int to, char base) {
    for (int i = from; i <= to; ++i) t[static_cast<size_t>(i)] = static_cast<uint8_t>(base);
  };
  set(138, 138, 'S');
  set(140, 140, 'O');
  set(154, 154, 's');
  set(156, 156, 'o');
  set(159, 159, 'Y');
  set(192, 198, 'A');
  set(199, 199, 'C');
  set(200, 203, 'E');
  set(204, 207, 'I');
  set(208, 208, 'D');
  set(209, 209, 'N');
  set(210, 214, 'O');
  set(216, 216, 'O');
  set(217, 220, 'U');
  set(221, 221, 'Y');
  set(223, 223, 's');
  set(224, 230, 'a');
  set(231, 231, 'c');
  set(232, 235, 'e');
  set(236, 239, 'i');
  set(240, 240, 'd');
  set(241, 241, 'n');
  set(242, 246, 'o');
  set(248, 248, 'o');
  set(249, 252, 'u');
  set(253, 253, 'y');
  set(255, 255, 'y');
  return t;
}();

// Upper case of a Windows-1252 position.
uint32_t UpperCp1252(uint32_t b) {
  if (b >= 'a' && b <= 'z') return b - 32;
  if (b == 154) return 138;
  if (b == 156) return 140;
  if (b == 255) return 159;
  if (b >= 224 && b <= 254 && b != 247) return b - 32;
  return b;
}

// Sort keys: Windows-1252 positions 0..255, other characters above them in
// the order of their encoding, DEL above everything.
constexpr uint32_t kOtherBase = 0x100;
constexpr uint32_t kKeyTop = 0xFFFFFFFFu;

// The place of a character among the others. UTF-8 texts order by code
// point, which is their byte order. UTF-16 texts order by code unit: a
// character beyond U+FFFF (a surrogate pair, D800-DBFF first) sorts before
// U+E000 to U+FFFF. Each code unit takes 11 bits of room, so that a pair
// sorts after its high surrogate alone and in the order of its low one.
template <typename TText>
uint32_t OrderOf(char32_t cp) {
  if constexpr (std::is_same_v<TText, std::string_view>) {
    return static_cast<uint32_t>(cp);
  } else {
    if (cp < 0x10000) return static_cast<uint32_t>(cp) << 11;
    const uint32_t v = static_cast<uint32_t>(cp) - 0x10000;
    return ((0xD800u + (v >> 10)) << 11) | 0x400u | (v & 0x3FFu);
  }
}

// Turns a text into the engine collation's sequence of character keys.
template <typename TText>
class TKeyStream {
 public:
  TKeyStream(TText text, uint8_t options) : FText(text), FOptions(options) {}

  bool Next(uint32_t& key) {
    if (FPending) {
      FPending = false;
      key = Finish('s', 's');
      ++FIndex;
      return true;
    }
    if (FPos >= FText.size()) return false;
    char32_t cp = NextCodePoint();
    key = KeyOf(cp);
    ++FIndex;
    return true;
  }

  // Index of the first character reduced through the accent table, or -1.
  int64_t FirstAccent() const { return FFirstAccent; }

  // The key of one character, without the ligature expansion.
  uint32_t KeyOf(char32_t cp) {
    if (cp == '^') cp = ' ';
    if (cp == 127) return kKeyTop;
    int pos = NmbCp1252Position(cp);
    if (pos >= 128) {
      if (pos == 223 && (FOptions & tcsLigatureSensitive) == 0) {
        FPending = true;
        return Finish('s', 's');
      }
      int base = kAccentTable[static_cast<size_t>(pos)];
      if (base != pos && FFirstAccent < 0) FFirstAccent = static_cast<int64_t>(FIndex);
      return Finish(static_cast<uint32_t>(base), static_cast<char32_t>(base));
    }
    if (pos >= 0) return Finish(static_cast<uint32_t>(pos), cp);
    return Finish(kOtherBase + OrderOf<TText>(cp), cp);
  }

 private:
  char32_t NextCodePoint() {
    if constexpr (std::is_same_v<TText, std::string_view>)
      return NmbUtf8Next(FText, FPos);
    else
      return NmbUtf16Next(FText, FPos);
  }

  uint32_t Finish(uint32_t key, char32_t cp) {
    if (FOptions & tcsCaseSensitive) return key;
    if (key < kOtherBase) return UpperCp1252(key);
    return kOtherBase + OrderOf<TText>(static_cast<char32_t>(u_toupper(static_cast<UChar32>(cp))));
  }

  TText FText;
  uint8_t FOptions;
  size_t FPos = 0;
  size_t FIndex = 0;
  bool FPending = false;
  int64_t FFirstAccent = -1;
};

template <typename TText>
int EngineCompare(TText a, TText b, uint8_t options) {
  TKeyStream<TText> sa(a, options), sb(b, options);
  for (;;) {
    uint32_t ka = 0, kb = 0;
    bool ha = sa.Next(ka), hb = sb.Next(kb);
    if (!ha && !hb) break;
    if (!ha) return -1;
    if (!hb) return 1;
    if (ka != kb) return ka < kb ? -1 : 1;
  }
  if ((options & tcsAccentSensitive) == 0) return 0;
  int64_t fa = sa.FirstAccent(), fb = sb.FirstAccent();
  if (fa == fb) return 0;
  if (fa < 0) return -1;
  if (fb < 0) return 1;
  return fa < fb ? 1 : -1;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() > suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string ToUtf8(const UChar* s, int32_t n) {
  std::u16string_view v(reinterpret_cast<const char16_t*>(s), static_cast<size_t>(n));
  return NmbUtf16ToUtf8(v);
}

struct TLocaleEntry {
  std::string Id, IdUpper, NameUpper, LanguageUpper;
};

// ICU's locales with their English names, listed once.
const std::vector<TLocaleEntry>& Locales() {
  static const std::vector<TLocaleEntry> list = [] {
    std::vector<TLocaleEntry> v;
    int32_t n = uloc_countAvailable();
    for (int32_t i = 0; i < n; ++i) {
      TLocaleEntry e;
      e.Id = uloc_getAvailable(i);
      e.IdUpper = Upper(e.Id);
      UChar buf[256];
      UErrorCode st = U_ZERO_ERROR;
      int32_t len = uloc_getDisplayName(e.Id.c_str(), "en", buf, 256, &st);
      if (U_SUCCESS(st)) e.NameUpper = Upper(ToUtf8(buf, len));
      st = U_ZERO_ERROR;
      len = uloc_getDisplayLanguage(e.Id.c_str(), "en", buf, 256, &st);
      if (U_SUCCESS(st)) e.LanguageUpper = Upper(ToUtf8(buf, len));
      v.push_back(std::move(e));
    }
    return v;
  }();
  return list;
}

// The ICU locale a collation's locale part names, or "" when none does.
std::string FindLocale(const std::string& upperName) {
  std::string id = upperName;
  for (char& c : id)
    if (c == '-') c = '_';
  for (const TLocaleEntry& e : Locales())
    if (e.IdUpper == id) return e.Id;
  for (const TLocaleEntry& e : Locales())
    if (e.NameUpper == upperName) return e.Id;
  // A language name alone: the locale of the bare language is listed first.
  for (const TLocaleEntry& e : Locales())
    if (e.LanguageUpper == upperName && e.Id.find('_') == std::string::npos) return e.Id;
  for (const TLocaleEntry& e : Locales())
    if (e.LanguageUpper == upperName) return e.Id;
  return {};
}

// The Windows locale id of an ICU locale: a bare language takes the
// country it is most likely spoken in.
int32_t LocaleIdOf(const std::string& icuLocale) {
  char full[ULOC_FULLNAME_CAPACITY];
  UErrorCode st = U_ZERO_ERROR;
  uloc_addLikelySubtags(icuLocale.c_str(), full, sizeof full, &st);
  char lang[ULOC_LANG_CAPACITY] = {}, country[ULOC_COUNTRY_CAPACITY] = {};
  UErrorCode st1 = U_ZERO_ERROR, st2 = U_ZERO_ERROR;
  uloc_getLanguage(U_SUCCESS(st) ? full : icuLocale.c_str(), lang, sizeof lang, &st1);
  uloc_getCountry(U_SUCCESS(st) ? full : icuLocale.c_str(), country, sizeof country, &st2);
  std::string tag = std::string(lang) + (country[0] ? std::string("_") + country : std::string());
  uint32_t lcid = uloc_getLCID(tag.c_str());
  if (lcid == 0) lcid = uloc_getLCID(icuLocale.c_str());
  return static_cast<int32_t>(lcid);
}

std::mutex gCollationsMu;
std::map<std::string, std::unique_ptr<TNmbCollation>>& Collations() {
  static std::map<std::string, std::unique_ptr<TNmbCollation>> m;  // guarded by gCollationsMu
  return m;
}

}  // namespace

TNmbCollation::TNmbCollation(TCreateTag, std::string name, int32_t localeId, uint8_t options, std::string icuLocale,
                             UCollator* collator)
    : FName(std::move(name)),
      FLocaleId(localeId),
      FOptions(options),
      FIcuLocale(std::move(icuLocale)),
      FCollator(collator) {}

TNmbCollation::~TNmbCollation() {
  if (FCollator) ucol_close(FCollator);
}

const TNmbCollation* TNmbCollation::Engine() {
  static const TNmbCollation* engine = Get(kNmbEngineCollation);
  return engine;
}

const TNmbCollation* TNmbCollation::Get(std::string_view name) {
  std::string key = Upper(name.empty() ? std::string_view(kNmbEngineCollation) : name);
  std::lock_guard lock(gCollationsMu);
  auto& m = Collations();
  auto it = m.find(key);
  if (it != m.end()) return it->second.get();
  std::unique_ptr<TNmbCollation> c = Create(name.empty() ? std::string(kNmbEngineCollation) : std::string(name));
  const TNmbCollation* result = c.get();
  m.emplace(key, std::move(c));
  return result;
}

std::unique_ptr<TNmbCollation> TNmbCollation::Create(const std::string& name) {
  std::string upper = Upper(name);
  if (upper == Upper(kNmbEngineCollation))
    return std::make_unique<TNmbCollation>(TCreateTag(), name, kNmbEngineLocaleId,
                                           tcsLigatureSensitive | tcsAccentSensitive, std::string(), nullptr);
  bool accent = true, caseSensitive = false;
  if (EndsWith(upper, "_AS") || EndsWith(upper, "_AI")) {
    accent = EndsWith(upper, "_AS");
    upper.resize(upper.size() - 3);
  }
  if (EndsWith(upper, "_CS") || EndsWith(upper, "_CI")) {
    caseSensitive = EndsWith(upper, "_CS");
    upper.resize(upper.size() - 3);
  }
  std::string icu = FindLocale(upper);
  if (icu.empty()) throw ENmbEngine::Fmt(nmbErrNoCollation, {name});
  int32_t lcid = LocaleIdOf(icu);
  UErrorCode st = U_ZERO_ERROR;
  UCollator* col = ucol_open(icu.c_str(), &st);
  if (U_FAILURE(st) || !col) {
    if (col) ucol_close(col);
    throw ENmbEngine(nmbErrText, NmbFormat("Locale %d (%s) is not supported on this computer.", {lcid, name}));
  }
  // (case, accent): neither -> primary; accent only -> secondary; case only ->
  // primary with a case level; both -> tertiary.
  UColAttributeValue strength = accent ? (caseSensitive ? UCOL_TERTIARY : UCOL_SECONDARY) : UCOL_PRIMARY;
  ucol_setStrength(col, strength);
  if (caseSensitive && !accent) ucol_setAttribute(col, UCOL_CASE_LEVEL, UCOL_ON, &st);
  uint8_t options = static_cast<uint8_t>((caseSensitive ? tcsCaseSensitive : 0) | (accent ? tcsAccentSensitive : 0));
  return std::make_unique<TNmbCollation>(TCreateTag(), name, lcid, options, icu, col);
}

namespace {

// The engine's collation on texts whose compared bytes are all ASCII: each
// byte is its own key ("^" a blank, DEL above everything, letters upper-cased
// unless case-sensitive), exactly as the key stream gives them, without
// decoding. False when a non-ASCII byte decides, which the key stream handles.
bool AsciiCompare(std::string_view a, std::string_view b, uint8_t options, int& result) {
  const bool fold = (options & tcsCaseSensitive) == 0;
  auto key = [fold](unsigned char c) -> unsigned {
    if (c == '^') return ' ';
    if (c == 127) return 0x100;
    return fold && c >= 'a' && c <= 'z' ? c - 32u : c;
  };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if ((ca | cb) & 0x80) return false;
    if (ca == cb) continue;
    unsigned ka = key(ca), kb = key(cb);
    if (ka != kb) {
      result = ka < kb ? -1 : 1;
      return true;
    }
  }
  // One text is a prefix of the other: the shorter sorts first; equal ASCII
  // texts hold no accents.
  result = a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
  return true;
}

}  // namespace

int TNmbCollation::Compare(std::string_view a, std::string_view b) const {
  if (!FCollator) {
    int r;
    if (AsciiCompare(a, b, FOptions, r)) return r;
    return EngineCompare(a, b, FOptions);
  }
  UErrorCode st = U_ZERO_ERROR;
  UCollationResult r = ucol_strcollUTF8(FCollator, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                        static_cast<int32_t>(b.size()), &st);
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

int TNmbCollation::Compare(std::u16string_view a, std::u16string_view b) const {
  if (!FCollator) return EngineCompare(a, b, FOptions);
  UCollationResult r = ucol_strcoll(FCollator, reinterpret_cast<const UChar*>(a.data()), static_cast<int32_t>(a.size()),
                                    reinterpret_cast<const UChar*>(b.data()), static_cast<int32_t>(b.size()));
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

int TNmbCollation::Compare(std::string_view a, std::string_view b, uint8_t extraOptions) const {
  uint8_t all = static_cast<uint8_t>(FOptions | extraOptions);
  if (!FCollator) return EngineCompare(a, b, all);
  int r = Compare(a, b);
  if (r != 0 || all == FOptions) return r;
  return a < b ? -1 : a > b ? 1 : 0;
}

int TNmbCollation::Compare(std::u16string_view a, std::u16string_view b, uint8_t extraOptions) const {
  uint8_t all = static_cast<uint8_t>(FOptions | extraOptions);
  if (!FCollator) return EngineCompare(a, b, all);
  int r = Compare(a, b);
  if (r != 0 || all == FOptions) return r;
  return a < b ? -1 : a > b ? 1 : 0;
}

bool TNmbCollation::CharEquals(char32_t a, char32_t b) const {
  if (a == b) return true;
  std::u16string sa, sb;
  NmbUtf16Append(sa, a);
  NmbUtf16Append(sb, b);
  return Compare(std::u16string_view(sa), std::u16string_view(sb)) == 0;
}

char32_t TNmbCollation::MaximumChar() const { return FCollator ? 0xFFFF : 127; }

}  // namespace nmb
