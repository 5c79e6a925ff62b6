/*
 * Implements the text column types: Char, narrow String and Memo, and wide String and Memo. Char
 * holds one code point, stored as a single byte in code page 437 at level 1 and in code page 1252
 * otherwise. TNmbStringType holds what both string widths share: collation-based comparison,
 * LIKE-style matching, the maximum fill, and memo block references. TNmbAnsiStringType stores
 * UTF-8 bytes behind a one- or two-byte length prefix, and TNmbWideStringType stores UTF-16 code
 * units behind a count. A memo field holds only a 32-bit block reference, set and read through
 * DoSetInteger and DoGetInteger.
 */
#include "NmbTypeString.h"

#include <cstring>

#include "NmbCollation.h"
#include "NmbEndian.h"
#include "NmbTypeCharset.h"

namespace nmb {

namespace {

[[noreturn]] void StringTooLong() { throw ENmbConvertError(nmbErrTypeMismatch, "String too long"); }

// Char counts as text here, so strings can compare against it.
bool IsTextCode(int code) {
  return code == nmbString || code == nmbMemo || code == nmbWideString || code == nmbWideMemo || code == nmbChar;
}

bool IsWideCode(int code) { return code == nmbWideString || code == nmbWideMemo; }

// Width of the length prefix of a String field for `maxLength` bytes: one
// byte while the field without indicator stays within 256 bytes. Counted in
// 64 bits, since an unlimited length is the largest int32.
int64_t PrefixWidth(int32_t maxLength) { return int64_t{maxLength} + 1 <= kNmbStringShortFieldMax ? 1 : 2; }

// The first `count` code points of `s`.
std::u16string_view FirstChars(std::u16string_view s, size_t count) {
  // Advancing by whole code points keeps a surrogate pair together. If s runs out first, the whole
  // of s is returned.
  size_t pos = 0;
  for (size_t i = 0; i < count && pos < s.size(); ++i) NmbUtf16Next(s, pos);
  return s.substr(0, pos);
}

// This counts code points, not UTF-16 code units.
size_t CharCount(std::u16string_view s) {
  size_t n = 0;
  for (size_t pos = 0; pos < s.size(); ++n) NmbUtf16Next(s, pos);
  return n;
}

// A text ending in a zero character is a pattern prefix: it equals every
// text that starts with the characters before the zero.
int ComparePrefixAware(const TNmbCollation* c, std::u16string_view a, std::u16string_view b) {
  // For example, a = "ab\0" and b = "abc": a is trimmed to "ab", FirstChars(b, 2) is "ab", and so
  // they compare equal. Otherwise, the full texts are compared without the zero markers.
  bool pa = !a.empty() && a.back() == 0, pb = !b.empty() && b.back() == 0;
  if (pa) {
    a.remove_suffix(1);
    if (c->Compare(a, FirstChars(b, CharCount(a))) == 0) return 0;
    if (pb) b.remove_suffix(1);
    return c->Compare(a, b);
  }
  if (pb) {
    b.remove_suffix(1);
    if (c->Compare(FirstChars(a, CharCount(b)), b) == 0) return 0;
    return c->Compare(a, b);
  }
  return c->Compare(a, b);
}

}  // namespace

// This inverts the GetDataSize layouts. For a narrow field, a content of 10 bytes holds 9 text
// bytes behind a one-byte prefix. Fields beyond kNmbStringShortFieldMax lose two bytes to the
// prefix.
int32_t NmbStringMaxLengthForFieldSize(int code, int fieldSize, bool hasIndicator) {
  int content = fieldSize - (hasIndicator ? 1 : 0);
  if (code == nmbWideString) return content >= 2 ? (content - kNmbWideCountWidth) / 2 : 0;
  if (content <= 0) return 0;
  if (content == 1) return 1;  // a bare character without prefix
  return content <= kNmbStringShortFieldMax ? content - 1 : content - 2;
}

// ---- TNmbCharType ----

TNmbCharType::TNmbCharType(int level, bool nullable) : TNmbDataType(nmbChar, level, nullable) {}

int64_t TNmbCharType::GetDataSize() const { return kNmbWidthChar + (GetHasNullByte() ? 1 : 0); }

std::string TNmbCharType::SqlName() const { return Nullable() ? "CHAR(1)" : "CHAR(1) NOT NULL"; }

std::unique_ptr<TNmbDataType> TNmbCharType::Create(int level, bool nullable) const {
  return std::make_unique<TNmbCharType>(level, nullable);
}

// The default is a space. The maximum is the character at byte position 255 of the active code
// page, and the minimum is code point 0.
void TNmbCharType::GetDefault(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) { t.SetIntRaw(nmbChar, ' '); });
}
void TNmbCharType::GetMaximum(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) { t.SetIntRaw(nmbChar, CodePointOf(255)); });
}
void TNmbCharType::GetMinimum(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) { t.SetIntRaw(nmbChar, 0); });
}

bool TNmbCharType::CanCompareTo(const TNmbDataType* other) const {
  return other->ColumnType() == nmbChar || other->ColumnType() == nmbNullType;
}

// Level 1 selects code page 437; every other level selects 1252.
char32_t TNmbCharType::CodePointOf(uint8_t b) const {
  return Level() == 1 ? NmbCp437CodePoint(b) : NmbCp1252CodePoint(b);
}

// A negative result means the code point has no byte in the code page.
int TNmbCharType::PositionOf(char32_t cp) const { return Level() == 1 ? NmbCp437Position(cp) : NmbCp1252Position(cp); }

void TNmbCharType::DecodeValue(std::span<const uint8_t> b, TNmbDataValue& out) const {
  out.SetIntRaw(nmbChar, CodePointOf(b[0]));
}

// A NULL or empty holder stores the byte position of code point 0.
void TNmbCharType::EncodeValue(const TNmbDataValue& v, std::span<uint8_t> b) const {
  char32_t cp = v.IsEmpty() || v.NullFlag() ? 0 : static_cast<char32_t>(v.Int());
  int pos = PositionOf(cp);
  // Setters admit only characters of the code page; '?' is the last resort
  // for a holder filled some other way.
  b[0] = static_cast<uint8_t>(pos < 0 ? '?' : pos);
}

// A character outside the code page is rejected with its UTF-8 text and the column's SQL name in
// the message.
void TNmbCharType::SetCodePoint(TNmbDataValue& v, char32_t cp) const {
  if (PositionOf(cp) < 0) {
    std::string s;
    NmbUtf8Append(s, cp);
    throw ENmbConvertError(nmbErrTypeMismatch, NmbFormat("Type mismatch: %s", {"\"" + s + "\"->" + SqlName()}));
  }
  v.SetIntRaw(nmbChar, cp);
}

// An empty string stores 0, which DoGetAnsiString reads back as empty. More than one code point is
// too long. "é" is accepted because it is one code point, even though it takes two UTF-8 bytes.
void TNmbCharType::DoSetAnsiString(TNmbDataValue& v, std::string_view s, bool) const {
  if (s.empty()) {
    v.SetIntRaw(nmbChar, 0);
    return;
  }
  size_t pos = 0;
  char32_t cp = NmbUtf8Next(s, pos);
  if (pos != s.size()) StringTooLong();
  SetCodePoint(v, cp);
}

// NULL and the zero character both give an empty string.
std::string TNmbCharType::DoGetAnsiString(const TNmbDataValue& v) const {
  std::string s;
  if (!v.IsEmpty() && !v.NullFlag() && v.Int() != 0) NmbUtf8Append(s, static_cast<char32_t>(v.Int()));
  return s;
}

void TNmbCharType::DoSetWideString(TNmbDataValue& v, std::u16string_view s) const {
  DoSetAnsiString(v, NmbUtf16ToUtf8(s), false);
}

std::u16string TNmbCharType::DoGetWideString(const TNmbDataValue& v) const {
  return NmbUtf8ToUtf16(DoGetAnsiString(v));
}

int TNmbCharType::DoCompare(const TNmbDataValue& self, const TNmbDataValue& other,
                            const TNmbDataType* otherType) const {
  // Only the first code point of the other text counts, so 'A' equals "AB". An empty other text
  // keys as code point 0.
  std::u16string o = otherType->GetWideString(other);
  size_t pos = 0;
  // Chars order by their stored byte; a character the code page lacks (only
  // possible on the other side) sorts after every byte, by code point.
  auto key = [&](char32_t cp) {
    int p = PositionOf(cp);
    return p >= 0 ? static_cast<int64_t>(p) : 256 + static_cast<int64_t>(cp);
  };
  int64_t b = key(o.empty() ? 0 : NmbUtf16Next(o, pos));
  int64_t a = key(static_cast<char32_t>(self.Int()));
  return a < b ? -1 : a > b ? 1 : 0;
}

std::string TNmbCharType::DoToString(const TNmbDataValue& v) const { return DoGetAnsiString(v); }

void TNmbCharType::DoFromString(TNmbDataValue& v, std::string_view text) const { DoSetAnsiString(v, text, false); }

// ---- TNmbStringType ----

TNmbStringType::TNmbStringType(int code, int level, bool nullable, int32_t maxLength, const TNmbCollation* collation,
                               std::string collationName)
    : TNmbDataType(code, level, nullable),
      FMaxLength(maxLength),
      FCollation(collation),
      FCollationName(std::move(collationName)) {}

int32_t TNmbStringType::LocaleId() const { return FCollation->LocaleId(); }
uint8_t TNmbStringType::CompareOptions() const { return FCollation->Options(); }

// The collation name is upper-cased for ASCII letters only. For example, length 20 with collation
// "abc" gives "L20|CABC".
std::string TNmbStringType::Key() const {
  std::string c;
  for (char ch : FCollation->Name()) c += (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
  return "L" + std::to_string(FMaxLength) + "|C" + c;
}

bool TNmbStringType::CanCompareTo(const TNmbDataType* other) const {
  return IsTextCode(other->ColumnType()) || other->ColumnType() == nmbNullType;
}

// When neither side is wide, bytes go straight to the collation's narrow Compare unless one side
// ends in a zero marker. A Char has no byte text, so it is converted through GetAnsiString.
int TNmbStringType::DoCompare(const TNmbDataValue& self, const TNmbDataValue& other,
                              const TNmbDataType* otherType) const {
  bool narrow = !IsWideCode(ColumnType()) && !IsWideCode(otherType->ColumnType());
  if (narrow) {
    std::string_view a = GetPAnsiChar(self);
    std::string b;
    std::string_view bv;
    if (otherType->ColumnType() == nmbChar) {
      b = otherType->GetAnsiString(other);
      bv = b;
    } else {
      bv = otherType->GetPAnsiChar(other);
    }
    bool prefix = (!a.empty() && a.back() == 0) || (!bv.empty() && bv.back() == 0);
    if (!prefix) return FCollation->Compare(a, bv);
    return ComparePrefixAware(FCollation, NmbUtf8ToUtf16(a), NmbUtf8ToUtf16(bv));
  }
  return ComparePrefixAware(FCollation, GetWideString(self), otherType->GetWideString(other));
}

// Only memos accept an integer, which is a block reference in the memo or blob file. On a nullable
// column, 0 means NULL; on a non-nullable one it stays block 0.
void TNmbStringType::DoSetInteger(TNmbDataValue& v, int64_t x) const {
  if (!IsMemo()) Mismatch("Integer", true);
  if (x < 0 || x > 2147483647) throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {std::to_string(x)});
  if (x == 0 && Nullable())
    v.SetNullRaw(ColumnType());
  else
    v.SetBlockRefRaw(ColumnType(), static_cast<int32_t>(x));
}

// A memo holding text rather than a block reference cannot be read as an integer.
int64_t TNmbStringType::DoGetInteger(const TNmbDataValue& v) const {
  if (!IsMemo()) Mismatch("Integer", false);
  if (v.IsEmpty() || v.NullFlag()) return 0;
  if (!v.IsBlockRef()) Mismatch("Integer", false);
  return v.Int();
}

// A negative block number marks the field as damaged. Block 0 becomes NULL only on a nullable
// column.
void TNmbStringType::DecodeBlockRef(std::span<const uint8_t> b, TNmbDataValue& out) const {
  int32_t block = LoadLE<int32_t>(b);
  if (block < 0) NmbRaiseDamagedValue("block reference " + std::to_string(block));
  if (block == 0 && Nullable())
    out.SetNullRaw(ColumnType());
  else
    out.SetBlockRefRaw(ColumnType(), block);
}

// An empty or NULL holder writes block 0.
void TNmbStringType::EncodeBlockRef(const TNmbDataValue& v, std::span<uint8_t> b) const {
  int32_t block = 0;
  if (!v.IsEmpty() && !v.NullFlag()) {
    // Text goes to the memo or blob file; the record holds only its block.
    if (!v.IsBlockRef()) Mismatch("field", false);
    block = static_cast<int32_t>(v.Int());
  }
  StoreLE(b, block);
}

// An unlimited length has no fixed record width, so asking for a data size fails with the type's
// length limit in the error.
void TNmbStringType::RequireStoredLength() const {
  if (!IsUnlimited()) return;
  int32_t limit = ColumnType() == nmbWideString ? kNmbWideStringMaxLength : kNmbStringMaxLength;
  throw ENmbEngine::Fmt(nmbErrStringLength, {0, 1, limit});
}

// The field is decoded into a temporary value; NULL has length 0.
size_t TNmbStringType::GetLength(std::span<const uint8_t> field) const {
  TNmbDataValue v;
  ReadField(field, v);
  return IsNull(v) ? 0 : GetLength(v);
}

// This fills with the collation's greatest character, using 255 copies when the length is
// unlimited. A limited String counts bytes, so a 10-byte String with a 3-byte fill character gets
// 3 copies, or 9 bytes.
std::string TNmbStringType::GetMaximumFill() const {
  std::string one;
  NmbUtf8Append(one, FCollation->MaximumChar());
  size_t chars = IsUnlimited() ? 255 : static_cast<size_t>(FMaxLength);
  // A String's maximum length counts bytes, and the fill character may take several.
  if (ColumnType() == nmbString && !IsUnlimited()) chars = static_cast<size_t>(FMaxLength) / one.size();
  std::string out;
  for (size_t i = 0; i < chars; ++i) out += one;
  return out;
}

// This is LIKE matching: '%' matches any run, '_' matches one character, and the escape character
// makes the next pattern character literal. An escape at the very end stays literal, and escape 0
// turns escaping off. Literals compare through the collation's CharEquals. NULL never matches.
bool TNmbStringType::Matches(const TNmbDataValue& v, std::u16string_view pattern, char16_t escape) const {
  if (IsNull(v)) return false;
  struct TItem {
    int Kind;  // 0 literal, 1 one character, 2 any run
    char32_t Cp;
  };
  std::vector<TItem> items;
  for (size_t pos = 0; pos < pattern.size();) {
    char32_t c = NmbUtf16Next(pattern, pos);
    if (escape != 0 && c == escape && pos < pattern.size())
      items.push_back({0, NmbUtf16Next(pattern, pos)});
    else if (c == '%')
      items.push_back({2, 0});
    else if (c == '_')
      items.push_back({1, 0});
    else
      items.push_back({0, c});
  }
  std::u16string text = GetWideString(v);
  std::vector<char32_t> chars;
  for (size_t pos = 0; pos < text.size();) chars.push_back(NmbUtf16Next(text, pos));
  // When a '%' is reached, its item position (starJ) and the text position (starI) are recorded
  // for backtracking.
  size_t i = 0, j = 0, starI = 0;
  bool star = false;
  size_t starJ = 0;
  while (i < chars.size()) {
    if (j < items.size() &&
        (items[j].Kind == 1 || (items[j].Kind == 0 && FCollation->CharEquals(items[j].Cp, chars[i])))) {
      ++i;
      ++j;
    } else if (j < items.size() && items[j].Kind == 2) {
      star = true;
      starJ = j++;
      starI = i;
    } else if (star) {
      j = starJ + 1;
      i = ++starI;
    } else {
      return false;
    }
  }
  while (j < items.size() && items[j].Kind == 2) ++j;
  // Trailing '%' items match the empty rest, so "ab%" matches "ab".
  return j == items.size();
}

// ---- TNmbAnsiStringType ----

TNmbAnsiStringType::TNmbAnsiStringType(int code, int level, bool nullable, int32_t maxLength,
                                       const TNmbCollation* collation, std::string collationName)
    : TNmbStringType(code, level, nullable, maxLength, collation, std::move(collationName)) {}

// A non-memo field is the prefix width, plus maxLength bytes, plus the optional null indicator
// byte. For example, length 20 gives 1 + 20 bytes.
int64_t TNmbAnsiStringType::GetDataSize() const {
  if (IsMemo()) return kNmbWidthBlobRef;
  RequireStoredLength();
  return PrefixWidth(FMaxLength) + int64_t{FMaxLength} + (GetHasNullByte() ? 1 : 0);
}

std::string TNmbAnsiStringType::SqlName() const {
  if (IsMemo()) return "LONGVARCHAR";
  std::string s = "VARCHAR(" + std::to_string(FMaxLength) + ")";
  if (!FCollation->IsEngine()) s += " COLLATE " + FCollationName;
  return s;
}

std::unique_ptr<TNmbDataType> TNmbAnsiStringType::Create(int level, bool nullable) const {
  return std::make_unique<TNmbAnsiStringType>(ColumnType(), level, nullable, FMaxLength, FCollation, FCollationName);
}

// This refers to the static empty literal, which outlives the holder. The minimum is the same
// empty string, since nothing sorts before it.
void TNmbAnsiStringType::GetDefault(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) { t.SetBytesRef(ColumnType(), "", 0); });
}
void TNmbAnsiStringType::GetMinimum(TNmbDataValue& v) const { GetDefault(v); }
// The fill is a local string, so the holder takes an owned copy.
void TNmbAnsiStringType::GetMaximum(TNmbDataValue& v) const {
  std::string fill = GetMaximumFill();
  Modify(v, [&](TNmbDataValue& t) { t.SetBytesOwned(ColumnType(), fill.data(), fill.size()); });
}

// This uses the value's actual length, unlike GetDataSize, which uses the maximum.
size_t TNmbAnsiStringType::GetSize(const TNmbDataValue& v) const {
  if (IsMemo()) return kNmbWidthBlobRef;
  return GetLength(v) + static_cast<size_t>(PrefixWidth(FMaxLength)) + (GetHasNullByte() ? 1 : 0);
}

// The value is cut to `length` bytes at a point chosen by NmbUtf8Cut. NULL values, empty holders
// and memo block references are left as they are.
void TNmbAnsiStringType::SetLength(TNmbDataValue& v, size_t length) const {
  Modify(v, [&](TNmbDataValue& t) {
    if (t.IsEmpty() || t.NullFlag() || !t.HasBytes()) return;
    std::string_view s = t.Bytes();
    if (s.size() > length) {
      std::string cut(s.substr(0, NmbUtf8Cut(s, length)));
      t.SetBytesOwned(ColumnType(), cut.data(), cut.size());
    }
  });
}

size_t TNmbAnsiStringType::GetLength(const TNmbDataValue& v) const { return GetPAnsiChar(v).size(); }

// valueSize excludes the null indicator, which the message adds back. 65537 is the largest 16-bit
// length plus a two-byte prefix.
void TNmbAnsiStringType::CheckFieldSize(size_t valueSize) const {
  if (IsMemo()) {
    TNmbDataType::CheckFieldSize(valueSize);
    return;
  }
  if (valueSize < 1 || valueSize > 65537)
    NmbRaiseDamagedValue("field of " + std::to_string(valueSize + (GetHasNullByte() ? 1 : 0)) + " bytes for " +
                         SqlName());
}

// On a bad length, the prefix is read again with the same width rule as StoredText so the message
// can report it.
void TNmbAnsiStringType::DecodeValue(std::span<const uint8_t> b, TNmbDataValue& out) const {
  if (IsMemo()) {
    DecodeBlockRef(b, out);
    return;
  }
  std::string_view text;
  if (!StoredText(b, IsUnlimited() ? -1 : FMaxLength, text)) {
    size_t len = b.size() <= static_cast<size_t>(kNmbStringShortFieldMax) ? b[0] : LoadLE<uint16_t>(b);
    NmbRaiseDamagedValue("String length " + std::to_string(len) + " in a field of " + std::to_string(b.size()) +
                         " bytes");
  }
  out.SetBytesRef(ColumnType(), text.data(), text.size());
}

// A one-byte field holds a bare character without prefix, and byte 0 means empty. Other fields use
// a one- or two-byte prefix chosen by field size. maxLength -1 skips the length limit. The
// resulting text points into b and is not copied.
bool TNmbAnsiStringType::StoredText(std::span<const uint8_t> b, int64_t maxLength, std::string_view& text) {
  const char* p = reinterpret_cast<const char*>(b.data());
  if (b.size() == 1) {
    text = std::string_view(p, b[0] == 0 ? 0 : 1);
    return true;
  }
  size_t prefix = b.size() <= static_cast<size_t>(kNmbStringShortFieldMax) ? 1 : 2;
  size_t len = prefix == 1 ? b[0] : LoadLE<uint16_t>(b);
  if (len > b.size() - prefix || (maxLength >= 0 && len > static_cast<size_t>(maxLength))) return false;
  text = std::string_view(p + prefix, len);
  return true;
}

// A one-byte field takes s[0] only when NmbUtf8Cut allows one byte, and 0 otherwise. Longer fields
// cut at the smaller of the room and FMaxLength, then zero the unused tail so that no old bytes
// remain.
void TNmbAnsiStringType::EncodeValue(const TNmbDataValue& v, std::span<uint8_t> b) const {
  if (IsMemo()) {
    EncodeBlockRef(v, b);
    return;
  }
  std::string_view s = v.IsEmpty() || v.NullFlag() ? std::string_view() : v.Bytes();
  if (b.size() == 1) {
    size_t n = NmbUtf8Cut(s, 1);
    b[0] = n ? static_cast<uint8_t>(s[0]) : 0;
    return;
  }
  size_t prefix = b.size() <= static_cast<size_t>(kNmbStringShortFieldMax) ? 1 : 2;
  size_t cap = b.size() - prefix;
  if (!IsUnlimited() && cap > static_cast<size_t>(FMaxLength)) cap = static_cast<size_t>(FMaxLength);
  size_t n = NmbUtf8Cut(s, cap);
  // The source may be this very field (a reference written back): move.
  if (n) std::memmove(b.data() + prefix, s.data(), n);
  if (prefix == 1)
    b[0] = static_cast<uint8_t>(n);
  else
    StoreLE(b, static_cast<uint16_t>(n));
  std::memset(b.data() + prefix + n, 0, b.size() - prefix - n);
}

// The value is truncated to FMaxLength bytes at a point chosen by NmbUtf8Cut. With byReference the
// holder keeps a view of s, so s must outlive it.
void TNmbAnsiStringType::DoSetAnsiString(TNmbDataValue& v, std::string_view s, bool byReference) const {
  if (!IsUnlimited()) s = s.substr(0, NmbUtf8Cut(s, static_cast<size_t>(FMaxLength)));
  if (byReference)
    v.SetBytesRef(ColumnType(), s.data(), s.size());
  else
    v.SetBytesOwned(ColumnType(), s.data(), s.size());
}

std::string TNmbAnsiStringType::DoGetAnsiString(const TNmbDataValue& v) const { return std::string(DoGetPAnsiChar(v)); }

std::string_view TNmbAnsiStringType::DoGetPAnsiChar(const TNmbDataValue& v) const {
  if (v.IsEmpty() || v.NullFlag()) return {};
  if (!v.HasBytes()) Mismatch("String", false);  // a memo's block reference
  return v.Bytes();
}

void TNmbAnsiStringType::DoSetWideString(TNmbDataValue& v, std::u16string_view s) const {
  DoSetAnsiString(v, NmbUtf16ToUtf8(s), false);
}

std::u16string TNmbAnsiStringType::DoGetWideString(const TNmbDataValue& v) const {
  return NmbUtf8ToUtf16(DoGetPAnsiChar(v));
}

// A memo holding a block reference prints the block number.
std::string TNmbAnsiStringType::DoToString(const TNmbDataValue& v) const {
  if (v.IsBlockRef()) return std::to_string(v.Int());
  return std::string(DoGetPAnsiChar(v));
}

void TNmbAnsiStringType::DoFromString(TNmbDataValue& v, std::string_view text) const {
  DoSetAnsiString(v, text, false);
}

// ---- TNmbWideStringType ----

TNmbWideStringType::TNmbWideStringType(int code, int level, bool nullable, int32_t maxLength,
                                       const TNmbCollation* collation, std::string collationName)
    : TNmbStringType(code, level, nullable, maxLength, collation, std::move(collationName)) {}

// A non-memo field is the count, plus two bytes per code unit of FMaxLength, plus the optional
// null indicator byte.
int64_t TNmbWideStringType::GetDataSize() const {
  if (IsMemo()) return kNmbWidthBlobRef;
  RequireStoredLength();
  return kNmbWideCountWidth + 2 * int64_t{FMaxLength} + (GetHasNullByte() ? 1 : 0);
}

std::string TNmbWideStringType::SqlName() const {
  if (IsMemo()) return "LONGVARWCHAR";
  std::string s = "VARWCHAR(" + std::to_string(FMaxLength) + ")";
  if (!FCollation->IsEngine()) s += " COLLATE " + FCollationName;
  return s;
}

std::unique_ptr<TNmbDataType> TNmbWideStringType::Create(int level, bool nullable) const {
  return std::make_unique<TNmbWideStringType>(ColumnType(), level, nullable, FMaxLength, FCollation, FCollationName);
}

void TNmbWideStringType::GetDefault(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) { t.SetWideRef(ColumnType(), u"", 0); });
}
void TNmbWideStringType::GetMinimum(TNmbDataValue& v) const { GetDefault(v); }
void TNmbWideStringType::GetMaximum(TNmbDataValue& v) const {
  std::u16string fill = NmbUtf8ToUtf16(GetMaximumFill());
  Modify(v, [&](TNmbDataValue& t) { t.SetWideOwned(ColumnType(), fill); });
}

// This uses the actual length in code units, not the maximum.
size_t TNmbWideStringType::GetSize(const TNmbDataValue& v) const {
  if (IsMemo()) return kNmbWidthBlobRef;
  return kNmbWideCountWidth + 2 * GetLength(v) + (GetHasNullByte() ? 1 : 0);
}

// The value is cut to `length` code units at a point chosen by NmbUtf16Cut. NULL values, empty
// holders and memo block references are left as they are.
void TNmbWideStringType::SetLength(TNmbDataValue& v, size_t length) const {
  Modify(v, [&](TNmbDataValue& t) {
    if (t.IsEmpty() || t.NullFlag() || !t.HasBytes()) return;
    std::u16string_view s = t.Wide();
    if (s.size() > length) t.SetWideOwned(ColumnType(), std::u16string(s.substr(0, NmbUtf16Cut(s, length))));
  });
}

// The length is counted in UTF-16 code units of a copied string, not in code points.
size_t TNmbWideStringType::GetLength(const TNmbDataValue& v) const { return GetWideString(v).size(); }

// A field must at least hold the count.
void TNmbWideStringType::CheckFieldSize(size_t valueSize) const {
  if (IsMemo()) {
    TNmbDataType::CheckFieldSize(valueSize);
    return;
  }
  if (valueSize < kNmbWideCountWidth || valueSize > 65537)
    NmbRaiseDamagedValue("field of " + std::to_string(valueSize + (GetHasNullByte() ? 1 : 0)) + " bytes for " +
                         SqlName());
}

// The count must fit both the field's room and FMaxLength; otherwise the field is treated as
// damaged.
void TNmbWideStringType::DecodeValue(std::span<const uint8_t> b, TNmbDataValue& out) const {
  if (IsMemo()) {
    DecodeBlockRef(b, out);
    return;
  }
  size_t count = LoadLE<uint16_t>(b);
  if (count > (b.size() - kNmbWideCountWidth) / 2 || (!IsUnlimited() && count > static_cast<size_t>(FMaxLength)))
    NmbRaiseDamagedValue("WideString length " + std::to_string(count) + " in a field of " + std::to_string(b.size()) +
                         " bytes");
  // Copied: the field's code units need not be aligned.
  std::u16string s(count, u'\0');
  for (size_t i = 0; i < count; ++i) s[i] = LoadLE<char16_t>(b.subspan(kNmbWideCountWidth + 2 * i));
  out.SetWideOwned(ColumnType(), s);
}

// The count is clipped to the room and to FMaxLength, and code units past the count are zeroed.
void TNmbWideStringType::EncodeValue(const TNmbDataValue& v, std::span<uint8_t> b) const {
  if (IsMemo()) {
    EncodeBlockRef(v, b);
    return;
  }
  std::u16string_view s = v.IsEmpty() || v.NullFlag() ? std::u16string_view() : v.Wide();
  size_t cap = (b.size() - kNmbWideCountWidth) / 2;
  if (!IsUnlimited() && cap > static_cast<size_t>(FMaxLength)) cap = static_cast<size_t>(FMaxLength);
  size_t n = NmbUtf16Cut(s, cap);
  StoreLE(b, static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) StoreLE(b.subspan(kNmbWideCountWidth + 2 * i), s[i]);
  std::memset(b.data() + kNmbWideCountWidth + 2 * n, 0, b.size() - kNmbWideCountWidth - 2 * n);
}

// byReference is ignored; the text is converted to UTF-16 and always owned.
void TNmbWideStringType::DoSetAnsiString(TNmbDataValue& v, std::string_view s, bool) const {
  DoSetWideString(v, NmbUtf8ToUtf16(s));
}

std::string TNmbWideStringType::DoGetAnsiString(const TNmbDataValue& v) const {
  return NmbUtf16ToUtf8(DoGetWideString(v));
}

// The value is truncated to FMaxLength code units at a point chosen by NmbUtf16Cut.
void TNmbWideStringType::DoSetWideString(TNmbDataValue& v, std::u16string_view s) const {
  if (!IsUnlimited()) s = s.substr(0, NmbUtf16Cut(s, static_cast<size_t>(FMaxLength)));
  v.SetWideOwned(ColumnType(), s);
}

std::u16string TNmbWideStringType::DoGetWideString(const TNmbDataValue& v) const {
  if (v.IsEmpty() || v.NullFlag()) return {};
  if (!v.HasBytes()) Mismatch("WideString", false);  // a memo's block reference
  return std::u16string(v.Wide());
}

std::string TNmbWideStringType::DoToString(const TNmbDataValue& v) const {
  if (v.IsBlockRef()) return std::to_string(v.Int());
  return DoGetAnsiString(v);
}

void TNmbWideStringType::DoFromString(TNmbDataValue& v, std::string_view text) const {
  DoSetWideString(v, NmbUtf8ToUtf16(text));
}

}  // namespace nmb
