// Writing and reading the schema block of a data file (layout in
// NmbSchemaBlock.h). The reader trusts nothing: every count and length is
// checked against the bytes left in the block before it is used, and the
// parsed schema must pass the same checks as a schema that is written.
#include "NmbSchemaBlock.h"

#include <random>

#include "NmbDataFileFormat.h"
#include "NmbEndian.h"
#include "NmbError.h"
#include "NmbSchemaItems.h"
#include "NmbTypeCharset.h"
#include "NmbTypes.h"

namespace nmb {

namespace {

// NmbNewCheckString writes these three letters and NmbValidCheckString tests only the length and
// these three positions, so the other 37 letters may be anything.
constexpr int kCheckN = 7, kCheckM = 24, kCheckB = 37;  // 0-based positions of "n", "m", "b"
// This is the largest count an int16 prefix holds. FitsString measures in UTF-16 units, not bytes:
// 20000 three-byte UTF-8 characters are 60000 bytes but only 20000 units, so they fit.
constexpr size_t kMaxStringUnits = 32767;

// TBlockWriter appends each item in little-endian form to one growing vector and never fails.
// Range checks belong to NmbCheckStoredSchema, before writing.
class TBlockWriter {
 public:
  void U8(uint8_t v) { out_.push_back(v); }
  void I16(int16_t v) { Put(v); }
  void I32(int32_t v) { Put(v); }
  // The text is converted to UTF-16 and written as its unit count, then each unit. For example,
  // "Aé" gives the bytes 02 00 41 00 E9 00.
  void Str(const std::string& s) {
    std::u16string w = NmbUtf8ToUtf16(s);
    I16(static_cast<int16_t>(w.size()));
    for (char16_t c : w) Put(static_cast<uint16_t>(c));
  }
  void Zeros(size_t n) { out_.insert(out_.end(), n, 0); }
  // Moves the bytes out; call it once, after the last item.
  std::vector<uint8_t> Take() { return std::move(out_); }

 private:
  template <typename T>
  void Put(T v) {
    uint8_t b[sizeof(T)];
    StoreLE<T>(b, v);
    out_.insert(out_.end(), b, b + sizeof(T));
  }
  std::vector<uint8_t> out_;
};

// A cursor over the block. A read past the end sets `Failed` and yields 0 or
// "", so a parse runs to its end and then reports the first fault.
class TBlockReader {
 public:
  // The reader only views the bytes, so the block must outlive it.
  explicit TBlockReader(std::span<const uint8_t> b) : b_(b) {}
  bool Failed = false;
  // Only the first fault's message is kept, because Fail does not overwrite Why once Failed is
  // set.
  std::string Why;

  uint8_t U8() { return Get<uint8_t>("byte"); }
  int16_t I16() { return Get<int16_t>("int16"); }
  int32_t I32() { return Get<int32_t>("int32"); }
  // The count is checked against the bytes left before anything is allocated. With 100 bytes left,
  // a count of 300 needs 600 bytes and fails at once, instead of building a 300-unit string from
  // outside the block.
  std::u16string WStr(const char* what) {
    int16_t n = I16();
    if (Failed) return {};
    // `b_.size() - pos_` cannot wrap, because no read ever moves pos_ past the end.
    if (n < 0 || static_cast<size_t>(n) * 2 > b_.size() - pos_) {
      Fail(std::string("string length of ") + what + " outside the block");
      return {};
    }
    std::u16string w(static_cast<size_t>(n), u'\0');
    // Each unit is loaded at its own offset from pos_; the cursor moves once, after the loop.
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<char16_t>(LoadLE<uint16_t>(b_.subspan(pos_ + 2 * i)));
    pos_ += static_cast<size_t>(n) * 2;
    return w;
  }
  std::string Str(const char* what) { return NmbUtf16ToUtf8(WStr(what)); }
  void Fail(std::string why) {
    if (!Failed) Why = std::move(why);
    Failed = true;
  }

 private:
  template <typename T>
  T Get(const char* what) {
    // After a failure every read returns 0 without moving, so a count read later is 0 and its loop
    // does not run.
    if (Failed) return 0;
    // The test compares against the bytes left rather than computing pos_ + sizeof(T), so no sum
    // can overflow.
    if (sizeof(T) > b_.size() - pos_) {
      Fail(std::string(what) + " outside the block");
      return 0;
    }
    T v = LoadLE<T>(b_.subspan(pos_));
    pos_ += sizeof(T);
    return v;
  }
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
};

// Codes in the gap between nmbTime and nmbLongInt count as unknown.
bool KnownType(int t) { return (t >= nmbChar && t <= nmbTime) || (t >= nmbLongInt && t <= nmbGuid); }

// Precision outside 1 to 4, including an unset 0, counts as 2: 0 → 2, 3 → 3, 7 → 2. Both the size
// and the type use this, so they agree.
int EffectiveTimePrecision(int p) { return p < 1 || p > 4 ? 2 : p; }

bool FitsString(const std::string& s) { return NmbUtf8ToUtf16(s).size() <= kMaxStringUnits; }

}  // namespace

// The offset is the sum of the sizes of the columns before i; an i past the end gives the whole
// record size. For sizes 4, 11, 2, the offset of i = 2 is 15.
int TNmbStoredSchema::ColumnOffset(size_t i) const {
  int pos = 0;
  for (size_t k = 0; k < i && k < Columns.size(); ++k) pos += Columns[k].Size;
  return pos;
}

int NmbStoredColumnSize(int type, int maxLength, int precision, bool nullByte) {
  int v;
  switch (type) {
    case nmbChar:
      v = kNmbWidthChar;
      break;
    case nmbString:
      // A String field holds maxLength bytes plus a length prefix of 1 byte, or 2 bytes once
      // maxLength reaches kNmbStringShortFieldMax.
      v = maxLength + (maxLength >= kNmbStringShortFieldMax ? 2 : 1);
      break;
    case nmbInt16:
      v = kNmbWidthInt16;
      break;
    case nmbFloat:
      v = kNmbWidthFloat;
      break;
    case nmbByte:
      v = kNmbWidthByte;
      break;
    case nmbBoolean:
      v = kNmbWidthBoolean;
      break;
    case nmbDate:
      v = kNmbWidthDate;
      break;
    case nmbMemo:
    case nmbWideMemo:
    case nmbBlob:
      v = kNmbWidthBlobRef;
      break;
    case nmbEnum:
      v = kNmbWidthEnum;
      break;
    case nmbRecordId:
      v = kNmbWidthRecordId;
      break;
    case nmbLink:
      v = kNmbWidthLink;
      break;
    case nmbRelation:
      v = kNmbWidthRelation;
      break;
    case nmbTime:
      // Precisions 1 and 2 use the minutes width; 3 and 4 use the milliseconds width.
      v = EffectiveTimePrecision(precision) <= 2 ? kNmbWidthTimeMinutes : kNmbWidthTimeMillis;
      break;
    case nmbLongInt:
      v = kNmbWidthLongInt;
      break;
    case nmbDateTime:
      v = kNmbWidthDateTime;
      break;
    case nmbWideString:
      // The count field plus two bytes per character: maxLength 20 gives kNmbWideCountWidth + 40.
      v = kNmbWideCountWidth + 2 * maxLength;
      break;
    case nmbInt64:
      v = kNmbWidthInt64;
      break;
    case nmbGuid:
      v = kNmbWidthGuid;
      break;
    default:
      // Returns before the null byte is added, so an unknown code always yields -1.
      return -1;
  }
  return v + (nullByte ? 1 : 0);
}

const TNmbDataType* NmbStoredColumnType(const TNmbStoredColumn& c, int level) {
  bool nullByte = (c.Options & kNmbColNullByte) != 0;
  // Types with an indicator are nullable exactly when the field has one, so
  // that the type's field size is the column's size.
  bool nullable = NmbTypeHasNullByte(c.Type) ? nullByte : (c.Options & kNmbColNullable) != 0;
  switch (c.Type) {
    case nmbString:
    case nmbWideString:
      return TNmbDataType::GetStringType(c.Type, nullable, level, c.MaxLength, c.Collation);
    case nmbMemo:
    case nmbWideMemo:
      // Memo types store no maximum length in the block, so the type is asked for with length 0.
      return TNmbDataType::GetStringType(c.Type, nullable, level, 0, c.Collation);
    case nmbFloat:
      return TNmbDataType::GetFloatType(nullable, level, c.Scale);
    case nmbTime:
      return TNmbDataType::GetDateTimeType(c.Type, nullable, level, EffectiveTimePrecision(c.Precision));
    case nmbEnum:
      return TNmbDataType::GetEnumType(c.EnumItems, nullable, level);
    default: {
      const TNmbDataType* t = TNmbDataType::GetDataType(c.Type, nullable, level);
      if (!t) throw ENmbEngine::Fmt(nmbErrHeaderCorrupt, std::initializer_list<TNmbArg>{});
      return t;
    }
  }
}

std::string NmbNewCheckString() {
  // Each thread seeds its own generator once, so threads share no generator state.
  static thread_local std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> letter(0, 25);
  std::string s(kNmbCheckStringLength, 'a');
  for (char& c : s) c = static_cast<char>('a' + letter(gen));
  // The fixed letters overwrite random ones, so every result passes NmbValidCheckString.
  s[kCheckN] = 'n';
  s[kCheckM] = 'm';
  s[kCheckB] = 'b';
  return s;
}

bool NmbValidCheckString(const std::string& s) {
  return s.size() == kNmbCheckStringLength && s[kCheckN] == 'n' && s[kCheckM] == 'm' && s[kCheckB] == 'b';
}

// Checks run in order and the first failure is returned. Type codes are tested before any size is
// computed from them.
std::string NmbCheckStoredSchema(const TNmbStoredSchema& s, int level) {
  if (s.Columns.empty() || s.Columns.size() > kNmbMaxDataColumns) return "column count outside 1 to 1000";
  if (s.Capacity <= 0) return "capacity not positive";
  if (!FitsString(s.Collation) || !FitsString(s.RecordIdSpec)) return "text too long";
  int64_t recordSize = 0;
  bool hasRecordId = false;
  for (size_t i = 0; i < s.Columns.size(); ++i) {
    const TNmbStoredColumn& c = s.Columns[i];
    std::string at = "column " + std::to_string(i + 1) + ": ";
    if (!KnownType(c.Type)) return at + "unknown type code " + std::to_string(c.Type);
    if (!FitsString(c.Name) || !FitsString(c.Computed) || !FitsString(c.Collation) || !FitsString(c.EnumItems) ||
        !FitsString(c.LinkedTable))
      return at + "text too long";
    bool nullByte = (c.Options & kNmbColNullByte) != 0;
    // A null byte is allowed only where the type has an indicator and the level lets it be
    // nullable.
    if (nullByte && (!NmbTypeHasNullByte(c.Type) || !NmbMayBeNullable(c.Type, level)))
      return at + "null indicator on a type that has none";
    if (c.Type == nmbString && (c.MaxLength < 1 || c.MaxLength > kNmbStringMaxLength))
      return at + "string length outside 1 to 32764";
    if (c.Type == nmbWideString && (c.MaxLength < 1 || c.MaxLength > kNmbWideStringMaxLength))
      return at + "string length outside 1 to 16382";
    // The item list is tested by building the type; any exception from that counts as invalid
    // items.
    if (c.Type == nmbEnum) {
      try {
        NmbStoredColumnType(c, level);
      } catch (const std::exception&) {
        return at + "invalid enumeration items";
      }
    }
    int want = NmbStoredColumnSize(c.Type, c.MaxLength, c.Precision, nullByte);
    // The stored Size must match the computed size exactly. For example, a WideString of maxLength
    // 20 with a null byte must be kNmbWideCountWidth + 41.
    if (c.Size != want) return at + "size " + std::to_string(c.Size) + " where the type gives " + std::to_string(want);
    if (c.Type == nmbRecordId) hasRecordId = true;
    recordSize += c.Size;
  }
  // The writer stores the record size as int16, so it is bounded here.
  if (recordSize <= 0 || recordSize > kNmbMaxDataRecordSize) return "record size outside 1 to 32767";
  if (!s.RecordIdSpec.empty() && !hasRecordId) return "record-id specification without RecordId column";
  for (const auto& k : s.Keys)
    if (!FitsString(k.Name) || !FitsString(k.Columns)) return "text too long";
  for (const auto& c : s.Checks)
    if (!FitsString(c.Name) || !FitsString(c.Condition)) return "text too long";
  for (const auto& f : s.ForeignKeys)
    if (!FitsString(f.Name) || !FitsString(f.Columns) || !FitsString(f.ParentTable) || !FitsString(f.ParentColumns))
      return "text too long";
  // Each of these counts is written as int16; columns are limited separately.
  if (s.UserTypes.size() > 32767 || s.Keys.size() > 32767 || s.Checks.size() > 32767 || s.ForeignKeys.size() > 32767)
    return "too many items";
  for (const auto& u : s.UserTypes)
    if (!FitsString(u.Name)) return "text too long";
  return "";
}

// The order of the items must match NmbReadSchemaBlock item for item; changing one without the
// other breaks both.
std::vector<uint8_t> NmbWriteSchemaBlock(const TNmbStoredSchema& s, int level, const std::string& checkString) {
  TBlockWriter w;
  w.Str(checkString);
  w.I16(0);  // empty password: no characters, then 40 zero characters
  w.Zeros(2 * kNmbPasswordFieldChars);
  w.Str(s.Collation);
  w.I32(s.Capacity);
  // Reserved field; the reader skips it without checking it.
  w.I32(0);
  int recordSize = 0;
  for (const auto& c : s.Columns) recordSize += c.Size;
  // The record size is taken from the columns, not from s.RecordSize, so the two cannot disagree
  // in a written block.
  w.I16(static_cast<int16_t>(recordSize));
  w.I16(0);
  w.Str(s.RecordIdSpec);
  // The reader reads this byte under the same condition.
  if (!s.RecordIdSpec.empty()) w.U8(s.RecordIdInfo);
  // User types are present only from level 6, and the reader uses the same test, so a block must
  // be read at the level it was written with.
  if (level >= 6) {
    w.I16(static_cast<int16_t>(s.UserTypes.size()));
    for (const auto& u : s.UserTypes) {
      w.Str(u.Name);
      w.I16(u.Type);
      w.I16(u.SuperType);
    }
  }
  w.I16(static_cast<int16_t>(s.Columns.size()));
  for (const auto& c : s.Columns) {
    w.U8(static_cast<uint8_t>(c.Type));
    w.Str(c.Name);
    w.I32(static_cast<int32_t>(c.Options));
    w.I16(c.Size);
    w.Str(c.Computed);
    // The per-type trailing fields here must match the reader's switch case for case.
    switch (c.Type) {
      case nmbString:
      case nmbWideString:
        w.Str(c.Collation);
        w.I16(c.MaxLength);
        break;
      case nmbFloat:
        w.U8(c.Scale);
        break;
      case nmbTime:
        w.U8(c.Precision);
        break;
      case nmbMemo:
      case nmbWideMemo:
        w.Str(c.Collation);
        break;
      case nmbEnum:
        w.Str(c.EnumItems);
        break;
      case nmbLink:
      case nmbRelation:
        w.Str(c.LinkedTable);
        break;
      default:
        break;
    }
  }
  w.I16(static_cast<int16_t>(s.Keys.size()));
  for (const auto& k : s.Keys) {
    w.U8(k.IsPrimary ? 1 : 0);
    w.Str(k.Name);
    w.Str(k.Columns);
  }
  w.I16(static_cast<int16_t>(s.Checks.size()));
  for (const auto& c : s.Checks) {
    w.Str(c.Name);
    w.Str(c.Condition);
    // The third string of a check is always empty; NmbReadSchemaItems reads it and discards it.
    w.Str("");
  }
  w.I16(static_cast<int16_t>(s.ForeignKeys.size()));
  for (const auto& f : s.ForeignKeys) {
    w.Str(f.Name);
    w.Str(f.Columns);
    w.Str(f.ParentTable);
    w.Str(f.ParentColumns);
    w.U8(f.UpdateAction);
    w.U8(f.DeleteAction);
  }
  return w.Take();
}

// The parse fills a local schema and moves it into `out` only at the end, so `out` is unchanged on
// any failure.
TNmbSchemaFault NmbReadSchemaBlock(std::span<const uint8_t> block, int level, TNmbStoredSchema& out,
                                   std::string* detail) {
  auto fail = [&](TNmbSchemaFault f, const std::string& why) {
    if (detail) *detail = why;
    return f;
  };
  TBlockReader r(block);
  TNmbStoredSchema s;
  s.CheckString = r.Str("check string");
  if (r.Failed) return fail(sfCorrupt, r.Why);
  // A wrong check string is reported as a credentials fault, not as corruption.
  if (!NmbValidCheckString(s.CheckString)) return fail(sfCredentials, "check string");
  std::u16string password = r.WStr("password");
  if (!r.Failed && password.size() > kNmbPasswordFieldChars) return fail(sfCorrupt, "password longer than 40");
  bool padZero = true;
  // Reads the 40 − length padding characters. An empty password reads all 40, and every one must
  // be zero.
  for (size_t i = password.size(); i < kNmbPasswordFieldChars && !r.Failed; ++i) padZero = r.I16() == 0 && padZero;
  if (r.Failed) return fail(sfCorrupt, r.Why);
  // The padding is read before a stored password is reported, so a block cut short there still
  // reports corruption.
  if (!password.empty()) return fail(sfPassword, "password stored");
  if (!padZero) return fail(sfCorrupt, "password padding not zero");
  s.Collation = r.Str("collation");
  s.Capacity = r.I32();
  // The reserved fields are read and ignored, whatever they hold.
  r.I32();
  s.RecordSize = r.I16();
  r.I16();
  s.RecordIdSpec = r.Str("record-id specification");
  if (!s.RecordIdSpec.empty()) s.RecordIdInfo = r.U8();
  if (level >= 6) {
    int16_t n = r.I16();
    // Fail stops the loop below. A negative n would skip it anyway, but the message names the
    // fault.
    if (n < 0) r.Fail("user type count negative");
    for (int16_t i = 0; i < n && !r.Failed; ++i) {
      TNmbStoredUserType u;
      u.Name = r.Str("user type");
      u.Type = r.I16();
      u.SuperType = r.I16();
      s.UserTypes.push_back(std::move(u));
    }
  }
  int16_t columns = r.I16();
  // The column count is bounded before the loop, so a damaged count cannot drive a long run of
  // reads.
  if (!r.Failed && (columns < 1 || columns > kNmbMaxDataColumns)) r.Fail("column count outside 1 to 1000");
  for (int16_t i = 0; i < columns && !r.Failed; ++i) {
    TNmbStoredColumn c;
    c.Type = r.U8();
    c.Name = r.Str("column name");
    c.Options = static_cast<uint32_t>(r.I32());
    c.Size = r.I16();
    c.Computed = r.Str("computed value");
    switch (c.Type) {
      case nmbString:
      case nmbWideString:
        c.Collation = r.Str("collation");
        c.MaxLength = r.I16();
        break;
      case nmbFloat:
        c.Scale = r.U8();
        break;
      case nmbTime:
        c.Precision = r.U8();
        break;
      case nmbMemo:
      case nmbWideMemo:
        c.Collation = r.Str("collation");
        break;
      case nmbEnum:
        c.EnumItems = r.Str("enumeration items");
        break;
      case nmbLink:
      case nmbRelation:
        c.LinkedTable = r.Str("linked table");
        break;
      default:
        // A code with no per-type layout cannot be followed further, so parsing stops with this
        // fault.
        if (!KnownType(c.Type)) r.Fail("unknown type code " + std::to_string(c.Type));
        break;
    }
    s.Columns.push_back(std::move(c));
  }
  // Keys, checks and foreign keys share a reader with the other header kind; the lambda supplies
  // the UTF-16 text form of this block.
  NmbReadSchemaItems(
      r, [&](const char* what) { return r.Str(what); }, s);
  if (r.Failed) return fail(sfCorrupt, r.Why);
  // The parsed schema passes the same checks as a schema before writing.
  std::string why = NmbCheckStoredSchema(s, level);
  if (!why.empty()) return fail(sfCorrupt, why);
  // NmbCheckStoredSchema does not compare against RecordSize, so the stored record size is checked
  // against the column sums here.
  int sum = 0;
  for (const auto& c : s.Columns) sum += c.Size;
  if (sum != s.RecordSize) return fail(sfCorrupt, "column sizes do not add up to the record size");
  out = std::move(s);
  return sfNone;
}

}  // namespace nmb
