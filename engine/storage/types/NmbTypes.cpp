/*
 * Builds, interns and hands out the type objects for column types, and implements the base
 * TNmbDataType behaviour that every type shares. Factories check the level, then either use the
 * per-code atomic slots in gPlain (types with no parameters) or go straight to NmbInternType,
 * which keeps one object per registry key under gRegistryMu and prepares its field codec before
 * anyone else sees it. Public getters and setters resolve holder and address references through
 * Resolve and pass an inline holder to the type's Do* operation. ReadField and WriteField place
 * the optional indicator byte by table level, and compare the value size to the cached
 * FOneValueSize before asking CheckFieldSize.
 */
#include "NmbTypes.h"

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "NmbCollation.h"
#include "NmbTypeDateTime.h"
#include "NmbTypeMisc.h"
#include "NmbTypeNumeric.h"
#include "NmbTypeString.h"

namespace nmb {

namespace {

// Three names per column code: the engine's own, the SQL one, and the one NmpName returns.
struct TTypeNames {
  int Code;
  const char* Engine;
  const char* Sql;
  const char* Nmp;
};

// Code -1 is the null type. Codes 14 and 15 have no row, so every name lookup for them yields an
// empty text.
const TTypeNames kTypeNames[] = {
    {-1, "", "<null type>", "<null type>"},
    {0, "Char", "CHAR(1)", "String"},
    {1, "String", "VARCHAR", "String"},
    {2, "Int16", "SmallInt", "Integer"},
    {3, "Float", "DOUBLE", "Real"},
    {4, "Byte", "Byte", "Integer"},
    {5, "Boolean", "Boolean", "Integer"},
    {6, "Date", "Date", "Date"},
    {7, "Memo", "LONGVARCHAR", "String"},
    {8, "Enum", "<enumeration>", "<enumeration>"},
    {9, "RecordId", "RecordId", "Integer"},
    {10, "Link", "Link", "Integer"},
    {11, "Blob", "LONGVARBINARY", "Blob"},
    {12, "Relation", "Relation", "Relation"},
    {13, "Time", "Time", "Time"},
    {16, "LongInt", "Integer", "Integer"},
    {17, "DateTime", "TimeStamp", "DateTime"},
    {18, "WideString", "VARWCHAR", "String"},
    {19, "WideMemo", "LONGVARWCHAR", "String"},
    {20, "Int64", "BigInt", "Integer"},
    {21, "Guid", "Guid", "Guid"},
};

// Linear scan that returns the first row with the code, or nullptr for a code not in the table.
const TTypeNames* NamesOf(int code) {
  for (const TTypeNames& n : kTypeNames)
    if (n.Code == code) return &n;
  return nullptr;
}

// The range is inclusive at both ends. It also keeps Plain's level index inside gPlain, since
// every caller of Plain checks the level first.
void CheckLevel(int level) {
  if (level < kNmbMinLevel || level > kNmbMaxLevel)
    throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {"table level " + std::to_string(level)});
}

// The registry: every type object ever created, by its parameters.
std::mutex gRegistryMu;
// A function-local static is built on first use. The shown code never erases an entry, so every
// pointer the registry hands out stays valid while the map lives.
std::map<std::string, std::unique_ptr<TNmbDataType>>& Registry() {
  static std::map<std::string, std::unique_ptr<TNmbDataType>> m;  // guarded by gRegistryMu
  return m;
}

// The nullable part is the effective one (after NmbMayBeNullable), so a nullable and a
// non-nullable request for RecordId build the same key and share one object. Key() adds the
// subclass parameters, such as length or collation.
std::string RegistryKey(const TNmbDataType& t) {
  return std::to_string(t.ColumnType()) + "|" + std::to_string(t.Level()) + "|" + (t.Nullable() ? "1" : "0") + "|" +
         t.Key();
}

// Fast path for the plain types: [code + 1][nullable][level].
std::array<std::array<std::array<std::atomic<const TNmbDataType*>, kNmbMaxLevel + 1>, 2>, 23> gPlain{};

// The slot index is code + 1, so null type -1 lands in row 0 and 23 rows cover codes up to 21.
// When two threads race on an empty slot, both build a candidate but NmbInternType returns the
// same registered object, so both store the same pointer. The release store pairs with the acquire
// load.
const TNmbDataType* Plain(int code, bool nullable, int level, std::unique_ptr<TNmbDataType> (*make)(int, bool, int)) {
  auto& slot = gPlain[static_cast<size_t>(code + 1)][nullable ? 1 : 0][static_cast<size_t>(level)];
  const TNmbDataType* t = slot.load(std::memory_order_acquire);
  if (!t) {
    t = NmbInternType(make(code, nullable, level));
    slot.store(t, std::memory_order_release);
  }
  return t;
}

}  // namespace

// Empty text for a code without a name row.
std::string_view NmbColumnTypeName(int code) {
  const TTypeNames* n = NamesOf(code);
  return n ? n->Engine : "";
}

// RecordId is never nullable. Char, String and WideString are nullable only from
// kNmbAllNullableLevel on. The constructor ANDs the requested nullability with this, so a refused
// request is dropped, not raised.
bool NmbMayBeNullable(int code, int level) {
  if (code == nmbRecordId) return false;
  if (level < kNmbAllNullableLevel && (code == nmbChar || code == nmbString || code == nmbWideString)) return false;
  return true;
}

// Codes whose stored field carries an indicator byte when the type is nullable. Date, Memo, Blob
// and the others store no indicator, and for them WriteResolved does not refuse a null.
bool NmbTypeHasNullByte(int code) {
  switch (code) {
    case nmbChar:
    case nmbString:
    case nmbInt16:
    case nmbFloat:
    case nmbByte:
    case nmbBoolean:
    case nmbTime:
    case nmbLongInt:
    case nmbWideString:
    case nmbInt64:
    case nmbGuid:
      return true;
    default:
      return false;
  }
}

// The key is built before locking because Key() is virtual and allocates. On a hit the candidate
// is destroyed on return and the registered object is returned. On a miss, PrepareFieldCodec runs
// under the lock before the object is published, so FOneValueSize is final before any other thread
// can read it.
const TNmbDataType* NmbInternType(std::unique_ptr<TNmbDataType> candidate) {
  std::string key = RegistryKey(*candidate);
  std::lock_guard lock(gRegistryMu);
  auto& m = Registry();
  auto it = m.find(key);
  if (it != m.end()) return it->second.get();
  candidate->PrepareFieldCodec();
  const TNmbDataType* t = candidate.get();
  m.emplace(std::move(key), std::move(candidate));
  return t;
}

// ---- Class-level functions. ----

const TNmbDataType* TNmbDataType::GetDataType(int code, bool nullable, int level) {
  // String, Enum and WideString give nullptr here: they need a length, collation or items, which
  // GetStringType and GetEnumType take. Date types get precision 4, and Memo types get
  // GetStringType with maxLength 0, meaning unlimited.
  CheckLevel(level);
  switch (code) {
    case nmbNullType:
      return GetNullType();
    case nmbString:
    case nmbEnum:
    case nmbWideString:
      return nullptr;
    case nmbDate:
    case nmbTime:
    case nmbDateTime:
      return GetDateTimeType(code, nullable, level, 4);
    case nmbMemo:
    case nmbWideMemo:
      return GetStringType(code, nullable, level, 0);
    case nmbBlob:
      return GetBinaryType(nullable, level);
    case nmbFloat:
      return GetFloatType(nullable, level);
    case nmbChar:
      // Captureless lambdas convert to the function pointer Plain takes. Char, Guid and Relation
      // ignore the code argument because their classes are built without one.
      return Plain(code, nullable, level, [](int, bool n, int l) -> std::unique_ptr<TNmbDataType> {
        return std::make_unique<TNmbCharType>(l, n);
      });
    case nmbGuid:
      return Plain(code, nullable, level, [](int, bool n, int l) -> std::unique_ptr<TNmbDataType> {
        return std::make_unique<TNmbGuidType>(l, n);
      });
    case nmbRelation:
      return Plain(code, nullable, level, [](int, bool n, int l) -> std::unique_ptr<TNmbDataType> {
        return std::make_unique<TNmbRelationType>(l, n);
      });
    case nmbInt16:
    case nmbByte:
    case nmbBoolean:
    case nmbRecordId:
    case nmbLink:
    case nmbLongInt:
    case nmbInt64:
      // All integer codes share one class, which is given the code. Each code still has its own
      // gPlain row and registry key.
      return Plain(code, nullable, level, [](int c, bool n, int l) -> std::unique_ptr<TNmbDataType> {
        return std::make_unique<TNmbIntegerType>(c, l, n);
      });
    default:
      return nullptr;
  }
}

const TNmbStringType* TNmbDataType::GetStringType(int code, bool nullable, int level, int32_t maxLength,
                                                  std::string_view collation) {
  CheckLevel(level);
  // Memo types, and any maxLength 0, become unlimited. Otherwise the length must be 1 to the wide
  // or narrow limit. For example, String with -5 raises nmbErrStringLength with (-5, 1, limit).
  bool wide = code == nmbWideString || code == nmbWideMemo;
  if (code != nmbString && code != nmbMemo && !wide) NmbRaiseTypeMismatch(NmbColumnTypeName(code), "String");
  if (code == nmbMemo || code == nmbWideMemo || maxLength == 0) {
    maxLength = kNmbUnlimitedLength;
  } else {
    int32_t limit = wide ? kNmbWideStringMaxLength : kNmbStringMaxLength;
    if (maxLength < 1 || maxLength > limit) throw ENmbEngine::Fmt(nmbErrStringLength, {maxLength, 1, limit});
  }
  // The last types a thread asked for, by their parameters: the registry's
  // key is a text made per call, and column types are asked for per record.
  struct TMemo {
    int Code = -1;
    bool Nullable = false;
    int Level = 0;
    int32_t MaxLength = 0;
    std::string Collation;
    const TNmbStringType* Type = nullptr;
  };
  // The cache has eight entries per thread and is filled round-robin through next. The ninth miss
  // overwrites entry 0 (next % 8). Lookup compares the requested nullability and the collation
  // text exactly, so two spellings of the same collation take separate entries. Entries are never
  // invalidated, which relies on registry objects never being freed.
  thread_local std::array<TMemo, 8> memo;
  thread_local size_t next = 0;
  for (const TMemo& m : memo)
    if (m.Type && m.Code == code && m.Nullable == nullable && m.Level == level && m.MaxLength == maxLength &&
        m.Collation == collation)
      return m.Type;
  const TNmbCollation* c = TNmbCollation::Get(collation);
  std::string name = collation.empty() ? std::string() : std::string(collation);
  std::unique_ptr<TNmbDataType> t;
  if (wide)
    t = std::make_unique<TNmbWideStringType>(code, level, nullable, maxLength, c, name);
  else
    t = std::make_unique<TNmbAnsiStringType>(code, level, nullable, maxLength, c, name);
  // The registry key starts with a text code, so any entry found under it was built as a string
  // type and the downcast holds.
  auto* type = static_cast<const TNmbStringType*>(NmbInternType(std::move(t)));
  memo[next++ % memo.size()] = {code, nullable, level, maxLength, std::string(collation), type};
  return type;
}

// There is no fast path: each call builds a candidate that the registry discards when an equal
// type exists. The same applies to date, float and enum types.
const TNmbBinaryType* TNmbDataType::GetBinaryType(bool nullable, int level, int16_t blobFormat) {
  CheckLevel(level);
  return static_cast<const TNmbBinaryType*>(
      NmbInternType(std::make_unique<TNmbBinaryType>(level, nullable, blobFormat)));
}

const TNmbDateTimeType* TNmbDataType::GetDateTimeType(int code, bool nullable, int level, int precision) {
  CheckLevel(level);
  if (code != nmbDate && code != nmbTime && code != nmbDateTime) NmbRaiseTypeMismatch(NmbColumnTypeName(code), "Date");
  // A precision outside 1..4, such as 0 or 7, becomes 4.
  if (precision < 1 || precision > 4) precision = 4;
  return static_cast<const TNmbDateTimeType*>(
      NmbInternType(std::make_unique<TNmbDateTimeType>(code, level, nullable, precision)));
}

const TNmbFloatType* TNmbDataType::GetFloatType(bool nullable, int level, int scale) {
  CheckLevel(level);
  return static_cast<const TNmbFloatType*>(NmbInternType(std::make_unique<TNmbFloatType>(level, nullable, scale)));
}

const TNmbEnumType* TNmbDataType::GetEnumType(const std::vector<TNmbEnumItem>& items, bool nullable, int level,
                                              uint8_t flags) {
  CheckLevel(level);
  // An enumeration needs at least one item and at most kNmbEnumMaxItems.
  if (items.empty() || items.size() > static_cast<size_t>(kNmbEnumMaxItems))
    throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {"enumeration of " + std::to_string(items.size()) + " items"});
  return static_cast<const TNmbEnumType*>(NmbInternType(std::make_unique<TNmbEnumType>(level, nullable, items, flags)));
}

// Splits on commas, trims spaces and tabs, and skips empty names. Values count kept names from 1,
// so "a, ,b" gives a=1 and b=2. The loop condition start <= size also reads the text after the
// last comma. Empty input leaves no items and raises in the overload. Duplicate names are not
// checked here.
const TNmbEnumType* TNmbDataType::GetEnumType(std::string_view names, bool nullable, int level) {
  std::vector<TNmbEnumItem> items;
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(',', start);
    if (end == std::string_view::npos) end = names.size();
    std::string_view name = names.substr(start, end - start);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (!name.empty()) items.push_back({std::string(name), static_cast<int32_t>(items.size() + 1)});
    start = end + 1;
  }
  return GetEnumType(items, nullable, level);
}

// The function-local static is initialised once, even with concurrent first calls.
const TNmbDataType* TNmbDataType::GetNullType() {
  static const TNmbDataType* t = NmbInternType(std::make_unique<TNmbNullType>());
  return t;
}

// t1 is tried first. When only t2 can compare, the operands are swapped and 4 - r mirrors the
// result. This relies on kNmbCmpLess and kNmbCmpGreater summing to 4 and kNmbCmpEqual being 2. The
// null result passes through unchanged.
int TNmbDataType::Compare(const TNmbDataValue& v1, const TNmbDataValue& v2, const TNmbDataType* t1,
                          const TNmbDataType* t2) {
  if (t1->CanCompareTo(t2)) return t1->CompareTo(v1, v2, t2);
  if (t2->CanCompareTo(t1)) {
    int r = t2->CompareTo(v2, v1, t1);
    return r == kNmbCmpNull ? r : 4 - r;
  }
  NmbRaiseTypeMismatch(t1->SqlName(), t2->SqlName());
}

// ---- Construction and properties. ----

TNmbDataType::TNmbDataType(int code, int level, bool nullable)
    : FColumnType(static_cast<int16_t>(code)),
      FLevel(static_cast<int16_t>(level)),
      FNullable(nullable && NmbMayBeNullable(code, level)),
      FHasNullByte(FNullable && NmbTypeHasNullByte(code)) {}

// Only types with one field size cache it. The cached size excludes the indicator byte, so a data
// size of 9 with an indicator gives 8. When GetDataSize throws, FOneValueSize keeps its initial
// value and every field access goes through CheckFieldSize.
void TNmbDataType::PrepareFieldCodec() {
  if (!HasOneFieldSize()) return;
  try {
    const int64_t size = GetDataSize() - (FHasNullByte ? 1 : 0);
    if (size > 0 && size < INT32_MAX) FOneValueSize = static_cast<int32_t>(size);
  } catch (const ENmbEngine&) {
    // no stored field: every read or write asks and is refused
  }
}

std::string TNmbDataType::SqlName() const {
  const TTypeNames* n = NamesOf(FColumnType);
  return n ? n->Sql : "";
}

std::string TNmbDataType::NmpName() const {
  const TTypeNames* n = NamesOf(FColumnType);
  return n ? n->Nmp : "";
}

// The result can be this object itself. For example, non-nullable RecordId asked for nullable
// interns a type with the same key. A race stores the same interned pointer twice.
const TNmbDataType* TNmbDataType::GetNullableType(bool nullable) const {
  if (nullable == FNullable) return this;
  // Interned types live as long as the process: the other variant is looked
  // up once and remembered.
  const TNmbDataType* other = FOtherNullability.load(std::memory_order_acquire);
  if (!other) {
    other = NmbInternType(Create(FLevel, nullable));
    FOtherNullability.store(other, std::memory_order_release);
  }
  return other;
}

// Nothing is cached: each call builds and interns a candidate. Nullability is re-evaluated at the
// new level, so a nullable String moved below kNmbAllNullableLevel comes back non-nullable.
const TNmbDataType* TNmbDataType::GetLevelType(int level) const {
  if (level == FLevel) return this;
  CheckLevel(level);
  return NmbInternType(Create(level, FNullable));
}

// ---- Values. ----

void TNmbDataType::GetDefault(TNmbDataValue& v) const {
  // The base default is a null of the column type; subclasses override it.
  Modify(v, [&](TNmbDataValue& t) { t.SetNullRaw(FColumnType); });
}
void TNmbDataType::GetMaximum(TNmbDataValue& v) const { GetDefault(v); }
void TNmbDataType::GetMinimum(TNmbDataValue& v) const { GetDefault(v); }

// This is the full data size, including any indicator byte, whatever the value.
size_t TNmbDataType::GetSize(const TNmbDataValue&) const { return static_cast<size_t>(GetDataSize()); }

// An address reference is read into tmp first. An empty source re-initialises dst rather than
// making it a null.
void TNmbDataType::CopyTo(const TNmbDataValue& src, TNmbDataValue& dst) const {
  TNmbDataValue tmp;
  const TNmbDataValue& r = Resolve(src, tmp);
  if (r.IsEmpty()) {
    Modify(dst, [&](TNmbDataValue& t) { t.InitValue(); });
    return;
  }
  Modify(dst, [&](TNmbDataValue& t) { t.CopyFrom(r); });
}

// GetDataSize is called only so that it can raise for a type without a stored field. The address
// itself is not bounds-checked.
void TNmbDataType::SetReference(TNmbDataValue& v, uint8_t* address) const {
  GetDataSize();  // refuses a type that has no stored field
  v.SetAddressRef(FColumnType, address);
}

// Only direct self-reference is skipped. A longer cycle is stopped by Resolve's hop limit.
void TNmbDataType::SetReference(TNmbDataValue& v, TNmbDataValue& other) const {
  if (&v == &other) return;
  v.SetHolderRef(FColumnType, &other);
}

// The same type object copies; any other source type goes through Convert.
void TNmbDataType::Assign(TNmbDataValue& dst, const TNmbDataValue& src, const TNmbDataType* srcType) const {
  if (srcType == this)
    CopyTo(src, dst);
  else
    Convert(src, srcType, dst, this);
}

// An empty holder counts as null.
bool TNmbDataType::IsNull(const TNmbDataValue& v) const {
  TNmbDataValue tmp;
  const TNmbDataValue& r = Resolve(v, tmp);
  return r.IsEmpty() || r.NullFlag();
}

// Writes into v itself without Modify, so a reference in v is overwritten rather than followed,
// unlike SetNull.
void TNmbDataType::SetNullInline(TNmbDataValue& v) const {
  if (!FNullable) throw ENmbEngine::Fmt(nmbErrNoNullValues, {SqlName()});
  v.SetNullRaw(FColumnType);
}

void TNmbDataType::SetNull(TNmbDataValue& v) const {
  if (!FNullable) throw ENmbEngine::Fmt(nmbErrNoNullValues, {SqlName()});
  Modify(v, [&](TNmbDataValue& t) { t.SetNullRaw(FColumnType); });
}

// Public getters and setters resolve references and hand the inline holder
// to the type's own operation.
#define NMB_SETTER(Name, Arg)                                   \
  void TNmbDataType::Set##Name(TNmbDataValue& v, Arg x) const { \
    Modify(v, [&](TNmbDataValue& t) { DoSet##Name(t, x); });    \
  }
// Fast path: an empty holder, or an inline one of this column type, goes straight to DoGet.
// References and foreign types go through Resolve, which raises a mismatch for a foreign type.
#define NMB_GETTER(Name, Result)                                                                   \
  Result TNmbDataType::Get##Name(const TNmbDataValue& v) const {                                   \
    if (!v.IsReference() && (v.IsEmpty() || v.ColumnType() == FColumnType)) return DoGet##Name(v); \
    TNmbDataValue tmp;                                                                             \
    return DoGet##Name(Resolve(v, tmp));                                                           \
  }
NMB_SETTER(Integer, int64_t)
NMB_GETTER(Integer, int64_t)
NMB_SETTER(Double, double)
NMB_GETTER(Double, double)
NMB_SETTER(Guid, const TNmbGuid&)
NMB_GETTER(Guid, TNmbGuid)
NMB_SETTER(Time, int64_t)
NMB_GETTER(Time, int64_t)
NMB_SETTER(Date, int32_t)
NMB_GETTER(Date, int32_t)
NMB_SETTER(TimeStamp, TNmbTimeStamp)
NMB_GETTER(TimeStamp, TNmbTimeStamp)
NMB_GETTER(AnsiString, std::string)
NMB_SETTER(WideString, std::u16string_view)
NMB_GETTER(WideString, std::u16string)
NMB_SETTER(Object, void*)
NMB_GETTER(Object, void*)
NMB_SETTER(Bytes, std::span<const uint8_t>)
NMB_GETTER(Bytes, std::vector<uint8_t>)
#undef NMB_SETTER
#undef NMB_GETTER

void TNmbDataType::SetAnsiString(TNmbDataValue& v, std::string_view s) const {
  // byReference is false when v is an address reference, so text meant for a record field is not
  // taken as a view.
  Modify(v, [&](TNmbDataValue& t) { DoSetAnsiString(t, s, false); });
}

void TNmbDataType::SetAnsiStringRef(TNmbDataValue& v, std::string_view s) const {
  Modify(v, [&](TNmbDataValue& t) { DoSetAnsiString(t, s, !v.IsAddressReference()); });
}

// The same fast path as the generated getters.
std::string_view TNmbDataType::GetPAnsiChar(const TNmbDataValue& v) const {
  if (!v.IsReference() && (v.IsEmpty() || v.ColumnType() == FColumnType)) return DoGetPAnsiChar(v);
  TNmbDataValue tmp;
  return DoGetPAnsiChar(Resolve(v, tmp));
}

// ---- Comparison and conversion. ----

bool TNmbDataType::CanCompareTo(const TNmbDataType* other) const { return other->ColumnType() == nmbNullType; }

// Each side is resolved with its own type. Any empty or null operand, or a null-type other side,
// gives kNmbCmpNull before DoCompare runs. DoCompare's sign is mapped onto the three result
// constants.
int TNmbDataType::CompareTo(const TNmbDataValue& self, const TNmbDataValue& other,
                            const TNmbDataType* otherType) const {
  TNmbDataValue tmpA, tmpB;
  const TNmbDataValue& a = Resolve(self, tmpA);
  const TNmbDataValue& b = otherType->Resolve(other, tmpB);
  if (a.IsEmpty() || a.NullFlag() || b.IsEmpty() || b.NullFlag()) return kNmbCmpNull;
  if (otherType->ColumnType() == nmbNullType) return kNmbCmpNull;
  int r = DoCompare(a, b, otherType);
  return r < 0 ? kNmbCmpLess : r > 0 ? kNmbCmpGreater : kNmbCmpEqual;
}

// Types that compare with nothing but the null type reach this and raise a mismatch.
int TNmbDataType::DoCompare(const TNmbDataValue&, const TNmbDataValue&, const TNmbDataType* otherType) const {
  NmbRaiseTypeMismatch(otherType->SqlName(), SqlName());
}

// A null and an empty holder both give an empty text.
std::string TNmbDataType::ConvertToString(const TNmbDataValue& v) const {
  TNmbDataValue tmp;
  const TNmbDataValue& r = Resolve(v, tmp);
  if (r.IsEmpty() || r.NullFlag()) return {};
  return DoToString(r);
}

void TNmbDataType::ConvertFromString(TNmbDataValue& v, std::optional<std::string_view> text) const {
  // With no text, non-nullable Char takes its default instead of SetNull, which would raise
  // nmbErrNoNullValues. Other non-nullable types do raise.
  if (!text) {
    if (!FNullable && FColumnType == nmbChar) {
      GetDefault(v);
      return;
    }
    SetNull(v);
    return;
  }
  Modify(v, [&](TNmbDataValue& t) { DoFromString(t, *text); });
}

// ---- Unsupported operations. ----

void TNmbDataType::Mismatch(std::string_view what, bool setter) const {
  // A setter reports (given kind, this type); a getter reports (this type, wanted kind).
  if (setter) NmbRaiseTypeMismatch(what, SqlName());
  NmbRaiseTypeMismatch(SqlName(), what);
}

void TNmbDataType::RangeError(const std::string& value, const std::string& min, const std::string& max) const {
  throw ENmbEngine::Fmt(nmbErrRangeExceeded, {value, SqlName(), min, max});
}

// Every base Do* operation raises a mismatch; subclasses override only the kinds they support.
void TNmbDataType::DoSetInteger(TNmbDataValue&, int64_t) const { Mismatch("Integer", true); }
int64_t TNmbDataType::DoGetInteger(const TNmbDataValue&) const { Mismatch("Integer", false); }
void TNmbDataType::DoSetDouble(TNmbDataValue&, double) const { Mismatch("Double", true); }
double TNmbDataType::DoGetDouble(const TNmbDataValue&) const { Mismatch("Double", false); }
void TNmbDataType::DoSetGuid(TNmbDataValue&, const TNmbGuid&) const { Mismatch("Guid", true); }
TNmbGuid TNmbDataType::DoGetGuid(const TNmbDataValue&) const { Mismatch("Guid", false); }
void TNmbDataType::DoSetTime(TNmbDataValue&, int64_t) const { Mismatch("Time", true); }
int64_t TNmbDataType::DoGetTime(const TNmbDataValue&) const { Mismatch("Time", false); }
void TNmbDataType::DoSetDate(TNmbDataValue&, int32_t) const { Mismatch("Date", true); }
int32_t TNmbDataType::DoGetDate(const TNmbDataValue&) const { Mismatch("Date", false); }
void TNmbDataType::DoSetTimeStamp(TNmbDataValue&, TNmbTimeStamp) const { Mismatch("TimeStamp", true); }
TNmbTimeStamp TNmbDataType::DoGetTimeStamp(const TNmbDataValue&) const { Mismatch("TimeStamp", false); }
void TNmbDataType::DoSetAnsiString(TNmbDataValue&, std::string_view, bool) const { Mismatch("String", true); }
std::string TNmbDataType::DoGetAnsiString(const TNmbDataValue&) const { Mismatch("String", false); }
std::string_view TNmbDataType::DoGetPAnsiChar(const TNmbDataValue&) const { Mismatch("String", false); }
void TNmbDataType::DoSetWideString(TNmbDataValue&, std::u16string_view) const { Mismatch("WideString", true); }
std::u16string TNmbDataType::DoGetWideString(const TNmbDataValue&) const { Mismatch("WideString", false); }
void TNmbDataType::DoSetObject(TNmbDataValue&, void*) const { Mismatch("Object", true); }
void* TNmbDataType::DoGetObject(const TNmbDataValue&) const { Mismatch("Object", false); }
void TNmbDataType::DoSetBytes(TNmbDataValue&, std::span<const uint8_t>) const { Mismatch("Bytes", true); }
std::vector<uint8_t> TNmbDataType::DoGetBytes(const TNmbDataValue&) const { Mismatch("Bytes", false); }

// ---- References. ----

const TNmbDataValue& TNmbDataType::Resolve(const TNmbDataValue& v, TNmbDataValue& tmp) const {
  // Follows at most 17 holder hops and raises at the next one, or at a null holder. An address
  // reference is decoded into tmp over GetDataSize bytes, so the caller must keep tmp alive while
  // it uses the result. A non-empty holder of another column type raises.
  const TNmbDataValue* p = &v;
  for (int depth = 0; p->IsHolderReference(); ++depth) {
    if (depth > 16 || p->Holder() == nullptr) Mismatch("reference", false);
    p = p->Holder();
  }
  if (p->IsAddressReference()) {
    if (p->ColumnType() != FColumnType) NmbRaiseTypeMismatch(NmbColumnTypeName(p->ColumnType()), SqlName());
    ReadField(std::span<const uint8_t>(p->Address(), static_cast<size_t>(GetDataSize())), tmp);
    return tmp;
  }
  if (!p->IsEmpty() && p->ColumnType() != FColumnType)
    NmbRaiseTypeMismatch(NmbColumnTypeName(p->ColumnType()), SqlName());
  return *p;
}

// ---- Field codec. ----

void TNmbDataType::CheckFieldSize(size_t valueSize) const {
  // The message reports the whole field size, indicator included.
  size_t expected = static_cast<size_t>(GetDataSize()) - (GetHasNullByte() ? 1 : 0);
  if (valueSize != expected)
    NmbRaiseDamagedValue("field of " + std::to_string(valueSize + (GetHasNullByte() ? 1 : 0)) + " bytes for " +
                         SqlName());
}

// From kNmbIndicatorFirstLevel on, the indicator is the first byte and the value follows. Below
// that level it is the last byte. For example, a 5-byte field at a newer level reads its flag from
// byte 0 and decodes bytes 1 to 4. A null flag sets null without decoding; any other flag value
// decodes.
void TNmbDataType::ReadField(std::span<const uint8_t> field, TNmbDataValue& out) const {
  bool indicator = GetHasNullByte();
  if (indicator && field.empty()) NmbRaiseDamagedValue("empty field for " + SqlName());
  size_t valueSize = field.size() - (indicator ? 1 : 0);
  if (static_cast<int64_t>(valueSize) != FOneValueSize) CheckFieldSize(valueSize);
  if (indicator) {
    uint8_t flag = FLevel >= kNmbIndicatorFirstLevel ? field.front() : field.back();
    if (flag == kNmbIndicatorNull) {
      out.SetNullRaw(FColumnType);
      return;
    }
  }
  size_t start = indicator && FLevel >= kNmbIndicatorFirstLevel ? 1 : 0;
  DecodeValue(field.subspan(start, valueSize), out);
}

// A reference is resolved into a temporary holder before writing.
void TNmbDataType::WriteField(const TNmbDataValue& v, std::span<uint8_t> field) const {
  if (v.IsReference()) {
    TNmbDataValue tmp;
    WriteResolved(Resolve(v, tmp), field);
    return;
  }
  // An inline holder resolves to itself (Resolve's rule), without a
  // temporary holder made and dropped for every field written.
  if (!v.IsEmpty() && v.ColumnType() != FColumnType) NmbRaiseTypeMismatch(NmbColumnTypeName(v.ColumnType()), SqlName());
  WriteResolved(v, field);
}

// A null for a non-nullable type of an indicator code raises. Codes without an indicator hand a
// null to EncodeValue. With an indicator, a null zeroes the value bytes; the flag is written after
// the value either way.
void TNmbDataType::WriteResolved(const TNmbDataValue& r, std::span<uint8_t> field) const {
  bool isNull = r.IsEmpty() || r.NullFlag();
  bool indicator = GetHasNullByte();
  if (isNull && !FNullable && NmbTypeHasNullByte(FColumnType) && FColumnType != nmbNullType)
    throw ENmbEngine::Fmt(nmbErrNoNullValues, {SqlName()});
  if (indicator && field.empty()) NmbRaiseDamagedValue("empty field for " + SqlName());
  size_t valueSize = field.size() - (indicator ? 1 : 0);
  if (static_cast<int64_t>(valueSize) != FOneValueSize) CheckFieldSize(valueSize);
  size_t start = indicator && FLevel >= kNmbIndicatorFirstLevel ? 1 : 0;
  std::span<uint8_t> bytes = field.subspan(start, valueSize);
  if (indicator && isNull) {
    std::memset(bytes.data(), 0, bytes.size());
  } else {
    EncodeValue(r, bytes);
  }
  if (indicator) {
    uint8_t flag = isNull ? kNmbIndicatorNull : kNmbIndicatorPresent;
    if (FLevel >= kNmbIndicatorFirstLevel)
      field.front() = flag;
    else
      field.back() = flag;
  }
}

// offset is checked before the remaining length, so offset + size is never computed and cannot
// overflow. For example, a 10-byte record with offset 8 and size 4 raises because 4 > 2.
void TNmbDataType::ReadField(std::span<const uint8_t> record, size_t offset, size_t size, TNmbDataValue& out) const {
  if (offset > record.size() || size > record.size() - offset)
    NmbRaiseDamagedValue("field at " + std::to_string(offset) + "+" + std::to_string(size) + " beyond a record of " +
                         std::to_string(record.size()) + " bytes");
  ReadField(record.subspan(offset, size), out);
}

// Same bounds rule as ReadField, applied before the write touches the record.
void TNmbDataType::WriteField(const TNmbDataValue& v, std::span<uint8_t> record, size_t offset, size_t size) const {
  if (offset > record.size() || size > record.size() - offset)
    NmbRaiseDamagedValue("field at " + std::to_string(offset) + "+" + std::to_string(size) + " beyond a record of " +
                         std::to_string(record.size()) + " bytes");
  WriteField(v, record.subspan(offset, size));
}

}  // namespace nmb
