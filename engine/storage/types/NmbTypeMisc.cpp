/*
 * Implements the value types for NULL, enumerations, GUIDs, blobs and relations on top of
 * TNmbDataType. Each type copies itself for a level and nullability through Create, turns the
 * bytes of its stored field into a TNmbDataValue with DecodeValue and back with EncodeValue, and
 * supplies conversions, comparison and text through its Do-prefixed methods. Enumerations hold
 * 1-based ordinals into their item list with 0 as NULL, GUIDs three little-endian fields and eight
 * raw bytes, and blobs either a block reference into the blob file or bytes in memory; relation
 * and NULL columns always read as NULL.
 */
#include "NmbTypeMisc.h"

#include <cstdio>
#include <cstring>

#include "NmbEndian.h"
#include "NmbText.h"

namespace nmb {

// ---- TNmbNullType ----

TNmbNullType::TNmbNullType() : TNmbDataType(nmbNullType, kNmbMaxLevel, true) {}

// Level and nullability are ignored: the NULL type is always built at the highest level and
// nullable.
std::unique_ptr<TNmbDataType> TNmbNullType::Create(int, bool) const { return std::make_unique<TNmbNullType>(); }

void TNmbNullType::DecodeValue(std::span<const uint8_t>, TNmbDataValue& out) const { out.SetNullRaw(nmbNullType); }

void TNmbNullType::DoFromString(TNmbDataValue& v, std::string_view) const { v.SetNullRaw(nmbNullType); }

// ---- TNmbEnumType ----

TNmbEnumType::TNmbEnumType(int level, bool nullable, std::vector<TNmbEnumItem> items, uint8_t flags)
    : TNmbDataType(nmbEnum, level, nullable), FItems(std::move(items)), FFlags(flags) {}

// One byte and no null indicator, since ordinal 0 is the NULL.
int64_t TNmbEnumType::GetDataSize() const { return kNmbWidthEnum; }

std::unique_ptr<TNmbDataType> TNmbEnumType::Create(int level, bool nullable) const {
  // The copy keeps the items and flags; only level and nullability change.
  return std::make_unique<TNmbEnumType>(level, nullable, FItems, FFlags);
}

std::string TNmbEnumType::Key() const {
  // Each name is written with its length, so a name holding '|' or '=' still ends where the key
  // says; flags 0 and item {"a",1} give "F0|1:a=1".
  std::string k = "F" + std::to_string(FFlags);
  for (const TNmbEnumItem& i : FItems)
    k += "|" + std::to_string(i.Name.size()) + ":" + i.Name + "=" + std::to_string(i.Value);
  return k;
}

int TNmbEnumType::FindItem(std::string_view name) const {
  // A pass for exact matches runs over all items first, so an exact match wins over an earlier
  // item that only NmbSameText accepts, and duplicate names resolve to the first. The result is
  // the 1-based ordinal, or 0 for no match.
  for (size_t i = 0; i < FItems.size(); ++i)
    if (FItems[i].Name == name) return static_cast<int>(i + 1);
  for (size_t i = 0; i < FItems.size(); ++i)
    if (NmbSameText(FItems[i].Name, name)) return static_cast<int>(i + 1);
  return 0;
}

// Default and minimum are ordinal 1, the first item; the maximum is the item count.
void TNmbEnumType::GetDefault(TNmbDataValue& v) const { GetMinimum(v); }
void TNmbEnumType::GetMinimum(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) { t.SetIntRaw(nmbEnum, 1); });
}
void TNmbEnumType::GetMaximum(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) { t.SetIntRaw(nmbEnum, static_cast<int64_t>(FItems.size())); });
}

bool TNmbEnumType::CanCompareTo(const TNmbDataType* other) const {
  int o = other->ColumnType();
  // Other enumerations, the plain integer columns and NULL compare; RecordId and Link do not.
  return o == nmbEnum || o == nmbInt16 || o == nmbByte || o == nmbLongInt || o == nmbInt64 || o == nmbNullType;
}

void TNmbEnumType::DecodeValue(std::span<const uint8_t> b, TNmbDataValue& out) const {
  if (b[0] == 0) {
    out.SetNullRaw(nmbEnum);
    return;
  }
  // An ordinal beyond the item list is reported as a damaged stored value.
  if (b[0] > FItems.size())
    NmbRaiseDamagedValue("enumeration ordinal " + std::to_string(b[0]) + " of " + std::to_string(FItems.size()) +
                         " items");
  out.SetIntRaw(nmbEnum, b[0]);
}

void TNmbEnumType::EncodeValue(const TNmbDataValue& v, std::span<uint8_t> b) const {
  // Empty and NULL both store 0; the ordinal is written as one byte.
  b[0] = v.IsEmpty() || v.NullFlag() ? 0 : static_cast<uint8_t>(v.Int());
}

void TNmbEnumType::DoSetInteger(TNmbDataValue& v, int64_t x) const {
  // 0 is the NULL ordinal, so setting integer 0 makes the value NULL instead of raising a range
  // error.
  if (x == 0) {
    SetNullInline(v);
    return;
  }
  // With three items, setting 4 reports 4 outside 1 to 3.
  if (x < 1 || x > static_cast<int64_t>(FItems.size()))
    RangeError(std::to_string(x), "1", std::to_string(FItems.size()));
  v.SetIntRaw(nmbEnum, x);
}

int64_t TNmbEnumType::DoGetInteger(const TNmbDataValue& v) const { return v.IsEmpty() || v.NullFlag() ? 0 : v.Int(); }

// The by-reference flag plays no part: the text is matched to an item name and only the ordinal is
// kept.
void TNmbEnumType::DoSetAnsiString(TNmbDataValue& v, std::string_view s, bool) const { DoFromString(v, s); }

std::string TNmbEnumType::DoGetAnsiString(const TNmbDataValue& v) const {
  if (v.IsEmpty() || v.NullFlag()) return {};
  return DoToString(v);
}

int TNmbEnumType::DoCompare(const TNmbDataValue& self, const TNmbDataValue& other,
                            const TNmbDataType* otherType) const {
  // Compares ordinals, so enumerations sort in item order, not by name; against an integer column
  // the ordinal meets the plain number from GetInteger.
  int64_t a = self.Int(), b = otherType->GetInteger(other);
  return a < b ? -1 : a > b ? 1 : 0;
}

std::string TNmbEnumType::DoToString(const TNmbDataValue& v) const {
  int64_t i = v.Int();
  // An ordinal outside the list yields an empty name instead of indexing past FItems.
  if (i < 1 || i > static_cast<int64_t>(FItems.size())) return {};
  return FItems[static_cast<size_t>(i - 1)].Name;
}

void TNmbEnumType::DoFromString(TNmbDataValue& v, std::string_view text) const {
  int i = FindItem(text);
  // The failure carries the type-mismatch code.
  if (i == 0)
    throw ENmbConvertError(nmbErrTypeMismatch, NmbFormat("\"%s\" is not a valid enumeration value for %s.",
                                                         {std::string(text), SqlName()}));
  v.SetIntRaw(nmbEnum, i);
}

// ---- TNmbGuidType ----

std::string NmbGuidToText(const TNmbGuid& g) {
  // 38 characters plus the terminator fit in 40.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

// Only the exact 38-character braced form is accepted; length, braces and hyphen positions are
// checked before any digit.
std::optional<TNmbGuid> NmbParseGuid(std::string_view s) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (s.size() != 38 || s[0] != '{' || s[37] != '}' || s[9] != '-' || s[14] != '-' || s[19] != '-' || s[24] != '-')
    return std::nullopt;
  // Reads a fixed count of hex digits at pos; any non-hex character fails the whole parse.
  auto hex = [&](size_t pos, size_t digits, uint64_t& out) {
    out = 0;
    for (size_t i = 0; i < digits; ++i) {
      int d = NmbHexDigit(s[pos + i]);
      if (d < 0) return false;
      out = out * 16 + static_cast<uint64_t>(d);
    }
    return true;
  };
  TNmbGuid g;
  uint64_t v;
  if (!hex(1, 8, v)) return std::nullopt;
  g.Data1 = static_cast<uint32_t>(v);
  if (!hex(10, 4, v)) return std::nullopt;
  g.Data2 = static_cast<uint16_t>(v);
  if (!hex(15, 4, v)) return std::nullopt;
  g.Data3 = static_cast<uint16_t>(v);
  // The fourth group holds Data4[0] and Data4[1] at 20 and 22; the hyphen at 24 is skipped and
  // Data4[2..7] follow from 25.
  const size_t pos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (int i = 0; i < 8; ++i) {
    if (!hex(pos[i], 2, v)) return std::nullopt;
    g.Data4[i] = static_cast<uint8_t>(v);
  }
  return g;
}

TNmbGuidType::TNmbGuidType(int level, bool nullable) : TNmbDataType(nmbGuid, level, nullable) {}

// Sixteen data bytes, plus the null indicator byte when GetHasNullByte reports one.
int64_t TNmbGuidType::GetDataSize() const { return kNmbWidthGuid + (GetHasNullByte() ? 1 : 0); }

std::unique_ptr<TNmbDataType> TNmbGuidType::Create(int level, bool nullable) const {
  return std::make_unique<TNmbGuidType>(level, nullable);
}

void TNmbGuidType::GetDefault(TNmbDataValue& v) const {
  Modify(v, [&](TNmbDataValue& t) { t.SetGuidRaw(nmbGuid, TNmbGuid{}); });
}
void TNmbGuidType::GetMinimum(TNmbDataValue& v) const { GetDefault(v); }
void TNmbGuidType::GetMaximum(TNmbDataValue& v) const {
  // All bits set is the largest value under DoCompare's ordering, and the all-zero default the
  // smallest.
  TNmbGuid g{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};
  Modify(v, [&](TNmbDataValue& t) { t.SetGuidRaw(nmbGuid, g); });
}

bool TNmbGuidType::CanCompareTo(const TNmbDataType* other) const {
  return other->ColumnType() == nmbGuid || other->ColumnType() == nmbNullType;
}

void TNmbGuidType::DecodeValue(std::span<const uint8_t> b, TNmbDataValue& out) const {
  TNmbGuid g;
  // The first three fields are little-endian integers; Data4 is copied byte for byte.
  g.Data1 = LoadLE<uint32_t>(b);
  g.Data2 = LoadLE<uint16_t>(b.subspan(4));
  g.Data3 = LoadLE<uint16_t>(b.subspan(6));
  std::memcpy(g.Data4, b.data() + 8, 8);
  out.SetGuidRaw(nmbGuid, g);
}

void TNmbGuidType::EncodeValue(const TNmbDataValue& v, std::span<uint8_t> b) const {
  // Empty or NULL values write sixteen zero bytes.
  TNmbGuid g = v.IsEmpty() || v.NullFlag() ? TNmbGuid{} : v.Guid();
  StoreLE(b, g.Data1);
  StoreLE(b.subspan(4), g.Data2);
  StoreLE(b.subspan(6), g.Data3);
  std::memcpy(b.data() + 8, g.Data4, 8);
}

void TNmbGuidType::DoSetGuid(TNmbDataValue& v, const TNmbGuid& x) const { v.SetGuidRaw(nmbGuid, x); }

TNmbGuid TNmbGuidType::DoGetGuid(const TNmbDataValue& v) const {
  return v.IsEmpty() || v.NullFlag() ? TNmbGuid{} : v.Guid();
}

int TNmbGuidType::DoCompare(const TNmbDataValue& self, const TNmbDataValue& other,
                            const TNmbDataType* otherType) const {
  TNmbGuid a = self.Guid();
  TNmbGuid b = otherType->GetGuid(other);
  auto cmp = [](uint32_t x, uint32_t y) { return x < y ? -1 : x > y ? 1 : 0; };
  // Data1, Data2 and Data3 compare as unsigned numbers, then Data4 as described below; Data4
  // {01,00,...} against {00,01,...} reads 1 against 256 in the little-endian pair, so the first
  // sorts lower.
  if (int r = cmp(a.Data1, b.Data1)) return r;
  if (int r = cmp(a.Data2, b.Data2)) return r;
  if (int r = cmp(a.Data3, b.Data3)) return r;
  // Bytes 8-9 as one little-endian number, then bytes 15 down to 10.
  if (int r = cmp(LoadLE<uint16_t>(a.Data4), LoadLE<uint16_t>(b.Data4))) return r;
  for (int i = 7; i >= 2; --i)
    if (int r = cmp(a.Data4[i], b.Data4[i])) return r;
  return 0;
}

std::string TNmbGuidType::DoToString(const TNmbDataValue& v) const { return NmbGuidToText(v.Guid()); }

void TNmbGuidType::DoFromString(TNmbDataValue& v, std::string_view text) const {
  std::optional<TNmbGuid> g = NmbParseGuid(text);
  // Any text not in the exact braced form raises a type mismatch from String to this type's SQL
  // name.
  if (!g) throw ENmbConvertError(nmbErrTypeMismatch, NmbFormat("Type mismatch: %s", {"String->" + SqlName()}));
  v.SetGuidRaw(nmbGuid, *g);
}

// ---- TNmbBinaryType ----

TNmbBinaryType::TNmbBinaryType(int level, bool nullable, int16_t blobFormat)
    : TNmbDataType(nmbBlob, level, nullable), FBlobFormat(blobFormat) {}

// Only the four-byte block reference lives in the record; 0 serves as NULL, so there is no
// indicator byte.
int64_t TNmbBinaryType::GetDataSize() const { return kNmbWidthBlobRef; }

std::unique_ptr<TNmbDataType> TNmbBinaryType::Create(int level, bool nullable) const {
  return std::make_unique<TNmbBinaryType>(level, nullable, FBlobFormat);
}

// The blob format is part of the key, so blob types of different formats get different keys.
std::string TNmbBinaryType::Key() const { return "B" + std::to_string(FBlobFormat); }

bool TNmbBinaryType::CanCompareTo(const TNmbDataType* other) const {
  return other->ColumnType() == nmbBlob || other->ColumnType() == nmbNullType;
}

void TNmbBinaryType::DecodeValue(std::span<const uint8_t> b, TNmbDataValue& out) const {
  int32_t block = LoadLE<int32_t>(b);
  // A negative block cannot be a reference and is reported as damage.
  if (block < 0) NmbRaiseDamagedValue("block reference " + std::to_string(block));
  // Block 0 reads as NULL only for a nullable column; a non-nullable one keeps block reference 0.
  if (block == 0 && Nullable())
    out.SetNullRaw(nmbBlob);
  else
    out.SetBlockRefRaw(nmbBlob, block);
}

void TNmbBinaryType::EncodeValue(const TNmbDataValue& v, std::span<uint8_t> b) const {
  int32_t block = 0;
  if (!v.IsEmpty() && !v.NullFlag()) {
    if (!v.IsBlockRef()) Mismatch("field", false);  // bytes go to the blob file
    block = static_cast<int32_t>(v.Int());
  }
  StoreLE(b, block);
}

void TNmbBinaryType::DoSetInteger(TNmbDataValue& v, int64_t x) const {
  // The range is that of the stored int32_t reference, and 0 follows the same NULL rule as
  // DecodeValue.
  if (x < 0 || x > 2147483647) throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {std::to_string(x)});
  if (x == 0 && Nullable())
    v.SetNullRaw(nmbBlob);
  else
    v.SetBlockRefRaw(nmbBlob, static_cast<int32_t>(x));
}

int64_t TNmbBinaryType::DoGetInteger(const TNmbDataValue& v) const {
  if (v.IsEmpty() || v.NullFlag()) return 0;
  // A value holding bytes has no block number, so asking it for an integer is a mismatch.
  if (!v.IsBlockRef()) Mismatch("Integer", false);
  return v.Int();
}

void TNmbBinaryType::DoSetAnsiString(TNmbDataValue& v, std::string_view s, bool byReference) const {
  // The flag picks SetBytesRef or SetBytesOwned; either way the value then holds bytes, not a
  // block reference.
  if (byReference)
    v.SetBytesRef(nmbBlob, s.data(), s.size());
  else
    v.SetBytesOwned(nmbBlob, s.data(), s.size());
}

std::string TNmbBinaryType::DoGetAnsiString(const TNmbDataValue& v) const {
  if (v.IsEmpty() || v.NullFlag()) return {};
  // A block reference has no bytes in memory here, so asking it for text is a mismatch.
  if (!v.HasBytes()) Mismatch("String", false);
  return std::string(v.Bytes());
}

void TNmbBinaryType::DoSetBytes(TNmbDataValue& v, std::span<const uint8_t> bytes) const {
  v.SetBytesOwned(nmbBlob, bytes.data(), bytes.size());
}

std::vector<uint8_t> TNmbBinaryType::DoGetBytes(const TNmbDataValue& v) const {
  if (v.IsEmpty() || v.NullFlag()) return {};
  if (!v.HasBytes()) Mismatch("Bytes", false);
  std::string_view s = v.Bytes();
  return std::vector<uint8_t>(s.begin(), s.end());
}

int TNmbBinaryType::DoCompare(const TNmbDataValue& self, const TNmbDataValue& other,
                              const TNmbDataType* otherType) const {
  // Both sides are fetched as byte strings, so a block reference on this side raises a mismatch
  // and NULL compares as the empty string; the result is reduced to -1, 0 or 1, with a proper
  // prefix sorting first.
  std::string a = DoGetAnsiString(self), b = otherType->GetAnsiString(other);
  int r = a.compare(b);
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

std::string TNmbBinaryType::DoToString(const TNmbDataValue& v) const {
  // A block reference shows as its block number in decimal; bytes show as they are.
  if (v.IsBlockRef()) return std::to_string(v.Int());
  return std::string(v.Bytes());
}

void TNmbBinaryType::DoFromString(TNmbDataValue& v, std::string_view text) const {
  v.SetBytesOwned(nmbBlob, text.data(), text.size());
}

// ---- TNmbRelationType ----

TNmbRelationType::TNmbRelationType(int level, bool nullable) : TNmbDataType(nmbRelation, level, nullable) {}

std::unique_ptr<TNmbDataType> TNmbRelationType::Create(int level, bool nullable) const {
  return std::make_unique<TNmbRelationType>(level, nullable);
}

// Relations occupy no stored bytes, so decoding always gives NULL.
void TNmbRelationType::DecodeValue(std::span<const uint8_t>, TNmbDataValue& out) const { out.SetNullRaw(nmbRelation); }

void TNmbRelationType::DoSetObject(TNmbDataValue& v, void* obj) const { v.SetObjectRaw(nmbRelation, obj); }

// NULL and empty values give nullptr; otherwise the pointer set by DoSetObject comes back.
void* TNmbRelationType::DoGetObject(const TNmbDataValue& v) const {
  return v.IsEmpty() || v.NullFlag() ? nullptr : v.Object();
}

// Text cannot name a related object, so any text sets NULL.
void TNmbRelationType::DoFromString(TNmbDataValue& v, std::string_view) const { v.SetNullRaw(nmbRelation); }

}  // namespace nmb
