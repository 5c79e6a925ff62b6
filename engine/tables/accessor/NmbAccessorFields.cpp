// TNmbAccessor: column values as text and as typed values, NULL, memo and
// blob values with their transfers, and the type mappings of the data-set
// layer.
//
// Text forms (single-byte texts are UTF-8): integers in decimal; Float in
// fixed point with the column's scale ("." as decimal point; a negative
// scale gives the general format); Boolean "True"/"False"; Date
// "dd.mm.yyyy"; Time "hh:nn:ss.zzz"; DateTime the date, "_" and the time;
// Guid in braces; Enum the item name. NULL is the empty text.
//
// A NOT NULL Date or DateTime column holding 0 (a record filled with zeros,
// or damaged) has no value to show: every read (text, typed, GetValue,
// IsNull) treats it as NULL, and writing the empty text or NULL back stores
// the 0 it held instead of being refused.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "NmbAccessorImpl.h"
#include "NmbEndian.h"
#include "NmbRecordValues.h"
#include "NmbTypeCharset.h"
#include "NmbTypeDates.h"
#include "NmbTypes.h"

namespace nmb {

namespace {

// Bound on the rounded value of a text given to an Int16, Byte, LongInt, RecordId or Link column:
// ConvertText refuses anything beyond plus or minus 2147483647 with code 55 before the column type
// sees it. Int64 columns skip this bound and parse with ParseInt64 instead.
constexpr int64_t kIntTextLimit = 2147483647;
constexpr int64_t kMillisPerDay = 86400000;
// A Date text whose time part is later than this (noon, in milliseconds) moves to the next day's
// date. A time of exactly 12:00:00.000 keeps its own day.
constexpr int64_t kHalfDayMs = 43200000;
// Timestamps carry milliseconds while Time columns hold 100-nanosecond ticks. For example,
// 12:00:01 is 43201000 ms, which is 432010000000 ticks.
constexpr int64_t kTicksPerMs = 10000;

// Column types whose values live outside the record buffer as pending values rather than in the
// record image.
bool IsBlobType(int t) { return t == nmbMemo || t == nmbBlob || t == nmbWideMemo; }

// Strips spaces only; tabs and other blanks stay and make the number parsers refuse the text.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A number with "." as decimal point (blanks around it allowed).
std::optional<double> ParseNumber(std::string_view text) {
  // from_chars does not accept a leading '+', so one is dropped here. An empty text, or a second
  // '+' as in "++5", is refused. For example, " +1.5 " becomes "1.5".
  std::string_view s = Trimmed(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double d = 0;
  // The general format takes both fixed and exponent forms ("1e3" gives 1000) and does not depend
  // on the locale, so "." is the decimal point.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  // The whole text must be consumed ("1.5x" is refused). Out-of-range values set ec, and "inf" or
  // "nan", which from_chars does accept, are turned away by the isfinite test.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Decimal integers only: "1.0" or "1e3" fail, and a value beyond the int64 range sets ec and is
// refused.
std::optional<int64_t> ParseInt64(std::string_view text) {
  std::string_view s = Trimmed(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Decodes little-endian UTF-16 from byte pairs, low byte first. An odd trailing byte is dropped:
// bytes 41 00 42 give u"A".
std::u16string WideFromBytes(const std::string& raw) {
  std::u16string w(raw.size() / 2, u'\0');
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = static_cast<char16_t>(static_cast<uint8_t>(raw[2 * i]) | (static_cast<uint8_t>(raw[2 * i + 1]) << 8));
  return w;
}

// Inverse of WideFromBytes, low byte first: u"A" gives the bytes 41 00.
std::string BytesFromWide(const std::u16string& w) {
  std::string s(w.size() * 2, '\0');
  for (size_t i = 0; i < w.size(); ++i) {
    s[2 * i] = static_cast<char>(w[i] & 0xFF);
    s[2 * i + 1] = static_cast<char>(w[i] >> 8);
  }
  return s;
}

// The buffer holds %.30f of the largest double (about 309 integer digits plus 30 decimals), and
// the scale is capped at 30. FloatText(2.5, 2) gives "2.50"; with scale -1 it gives "2.5".
std::string FloatText(double d, int scale) {
  char buf[400];
  if (scale < 0)
    std::snprintf(buf, sizeof buf, "%.15g", d);
  else
    std::snprintf(buf, sizeof buf, "%.*f", std::min(scale, 30), d);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Columns.

int TNmbAccessor::FieldCount() const { return table_.HasSchema() ? table_.Schema().Columns.GetCount() : 0; }

// Maps a 1-based column number to its definition, raising the not-a-data-field error with the
// number. Without a schema FieldCount is 0, so every number is refused.
const TNmbColumnDef& TNmbAccessor::Column(int fieldNo) const {
  if (fieldNo < 1 || fieldNo > FieldCount()) throw ENmbEngine::Fmt(kAccErrNotADataField, {std::to_string(fieldNo)});
  return table_.Schema().Columns.GetColumnDef(fieldNo - 1);
}

// Find yields a 0-based index or a negative value. On failure Fail records the error and returns
// the negated code, so callers test for a negative result.
int TNmbAccessor::FieldNo(const std::string& name) {
  int i = table_.HasSchema() ? table_.Schema().Columns.Find(name) : -1;
  if (i < 0) return Fail(kAccErrNotADataField, {name});
  return i + 1;
}

// Unlike Column, this reports an out-of-range number as null instead of raising.
const TNmbDataType* TNmbAccessor::GetDataType(int fieldNo) const {
  if (fieldNo < 1 || fieldNo > FieldCount()) return nullptr;
  return table_.Schema().Columns.GetColumnDef(fieldNo - 1).DataType;
}

// Out-of-range numbers give false rather than raising. Callers then take their non-blob path,
// where Column raises the proper error.
bool TNmbAccessor::IsBlobField(int fieldNo) const {
  return fieldNo >= 1 && fieldNo <= FieldCount() && IsBlobType(Column(fieldNo).GetColumnType());
}

// While appending or editing, reads come from the work record. In browse state the current record
// is loaded on demand by ReadCurrent first.
const uint8_t* TNmbAccessor::Source() {
  if (state_ != esBrowse) return work_.data();
  ReadCurrent();
  return cur_.data();
}

// Many setters call this first only for its check, so that browse state is refused before anything
// is converted or changed.
uint8_t* TNmbAccessor::Target() {
  if (state_ == esBrowse) throw ENmbEngine::Fmt(kAccErrNotEditing, {});
  return work_.data();
}

// Only a NOT NULL Date or DateTime column holding 0 counts. A DateTime needs both its date and its
// time at 0, so a zero date with a nonzero time is still read as a value.
bool TNmbAccessor::NullLikeDate(const TNmbColumnDef& col, const TNmbDataValue& v) const {
  int t = col.GetColumnType();
  if ((t != nmbDate && t != nmbDateTime) || col.DataType->Nullable() || col.DataType->IsNull(v)) return false;
  if (t == nmbDate) return col.DataType->GetDate(v) == 0;
  TNmbTimeStamp ts = col.DataType->GetTimeStamp(v);
  return ts.Date == 0 && ts.Time == 0;
}

void TNmbAccessor::ReadField(int fieldNo, TNmbDataValue& v) {
  const TNmbColumnDef& col = Column(fieldNo);
  v.InitValue();
  // Relation columns have no bytes in the record; their value stays empty.
  if (col.GetColumnType() == nmbRelation) return;
  const uint8_t* rec = Source();
  col.DataType->ReadField(std::span<const uint8_t>(rec, cur_.size()), static_cast<size_t>(col.Position),
                          static_cast<size_t>(col.Size), v);
  // The stored zero is dropped so that every reader sees NULL.
  if (NullLikeDate(col, v)) v.InitValue();
}

void TNmbAccessor::WriteField(int fieldNo, const TNmbDataValue& v) {
  const TNmbColumnDef& col = Column(fieldNo);
  // Target comes before the Relation test, so writing even a Relation column in browse state
  // raises code 181.
  uint8_t* rec = Target();
  if (col.GetColumnType() == nmbRelation) return;
  // Into a copy first: a refused value leaves the record as it was.
  std::vector<uint8_t> field(rec + col.Position, rec + col.Position + col.Size);
  col.DataType->WriteField(v, std::span<uint8_t>(field));
  std::memcpy(rec + col.Position, field.data(), field.size());
}

// ---------------------------------------------------------------------------
// Text.

void TNmbAccessor::ConvertText(const TNmbColumnDef& col, std::string_view text, TNmbDataValue& v) const {
  const TNmbDataType* t = col.DataType;
  int type = col.GetColumnType();
  // Every refusal becomes code 55, with the offending text and the column type's name appended to
  // the message.
  auto fail = [&]() -> void {
    throw ENmbEngine(kAccErrNumberExpected, NmbFormatEngineMessage(kAccErrNumberExpected, {}) + ": \"" +
                                                std::string(text) + "\" -> " + std::string(NmbColumnTypeName(type)));
  };
  try {
    switch (type) {
      case nmbChar:
      case nmbString:
        t->SetAnsiString(v, text);
        return;
      case nmbWideString:
        t->SetWideString(v, NmbUtf8ToUtf16(text));
        return;
      case nmbInt16:
      case nmbByte:
      case nmbLongInt:
      case nmbRecordId:
      case nmbLink: {
        // Integers are parsed as numbers and rounded half away from zero: "2.5" stores 3, "-2.5"
        // stores -3, and "3e9" exceeds the bound and fails.
        auto d = ParseNumber(text);
        if (!d) return fail();
        double r = std::round(*d);
        if (r > static_cast<double>(kIntTextLimit) || r < -static_cast<double>(kIntTextLimit)) return fail();
        t->SetInteger(v, static_cast<int64_t>(r));
        return;
      }
      case nmbFloat: {
        auto d = ParseNumber(text);
        if (!d) return fail();
        t->SetDouble(v, *d);
        return;
      }
      case nmbBoolean:
        // Only the exact texts "True" and "Ja" give 1. Any other text, including "true" or "1",
        // stores 0 instead of failing.
        t->SetInteger(v, text == "True" || text == "Ja" ? 1 : 0);
        return;
      case nmbDate: {
        auto ts = NmbParseTimeStamp(text);
        if (!ts) return fail();
        int32_t date = ts->Date;
        // Rounds to the nearest day: a text with time 18:00 stores the following date. A failure
        // of the date step (nullopt) is refused like a bad text.
        if (ts->Time > kHalfDayMs) {
          auto next = NmbAddMilliseconds({date, 0}, kMillisPerDay);
          if (!next) return fail();
          date = next->Date;
        }
        t->SetDate(v, date);
        return;
      }
      case nmbTime: {
        auto ts = NmbParseTimeStamp(text);
        if (!ts) return fail();
        // Only the time part of the parsed text is kept; its date is ignored.
        t->SetTime(v, static_cast<int64_t>(ts->Time) * kTicksPerMs);
        return;
      }
      case nmbDateTime: {
        auto ts = NmbParseTimeStamp(text);
        if (!ts) return fail();
        t->SetTimeStamp(v, *ts);
        return;
      }
      case nmbEnum: {
        auto* e = dynamic_cast<const TNmbEnumType*>(t);
        int64_t count = e ? static_cast<int64_t>(e->Items().size()) : 0;
        int64_t ordinal = 0;
        // A one-character text with code 1 to 15 or 255 is taken as the ordinal itself; any other
        // text is looked up by item name. Either way the ordinal must lie in 1 .. item count: with
        // 5 items a text of character code 3 stores 3, while with 2 items it fails.
        uint8_t c = text.size() == 1 ? static_cast<uint8_t>(text[0]) : 0;
        if ((c >= 1 && c <= 15) || c == 255)
          ordinal = c;  // the value itself, which must name an item
        else if (e)
          ordinal = e->FindItem(text);
        if (ordinal < 1 || ordinal > count) return fail();
        t->SetInteger(v, ordinal);
        return;
      }
      case nmbInt64: {
        // No rounding here, unlike the narrower integer columns, so "1.0" is refused.
        auto i = ParseInt64(text);
        if (!i) return fail();
        t->SetInteger(v, *i);
        return;
      }
      case nmbGuid: {
        auto g = NmbParseGuid(text);
        if (!g) return fail();
        t->SetGuid(v, *g);
        return;
      }
      default:
        // Memo, Blob, WideMemo and Relation columns are handled by SetFieldText before it calls
        // here; any type not listed is refused.
        return fail();
    }
  } catch (const ENmbConvertError&) {
    fail();
  } catch (const ENmbEngine& e) {
    if (e.Code() == kAccErrNumberExpected) throw;
    fail();
  }
}

// Yields nullopt for NULL, for a Relation column and for an empty memo or blob. A Blob's text is
// its content bytes, without the format code that BlobContent strips.
std::optional<std::string> TNmbAccessor::FieldText(int fieldNo) {
  const TNmbColumnDef& col = Column(fieldNo);
  int type = col.GetColumnType();
  if (type == nmbRelation) return std::nullopt;
  if (IsBlobType(type)) {
    bool wide = false;
    std::u16string w;
    int16_t format = 0;
    std::string s = BlobContent(fieldNo, wide, w, format);
    if (wide) s = NmbUtf16ToUtf8(w);
    if (s.empty()) return std::nullopt;
    return s;
  }
  TNmbDataValue v;
  ReadField(fieldNo, v);
  const TNmbDataType* t = col.DataType;
  if (t->IsNull(v)) return std::nullopt;
  switch (type) {
    case nmbChar:
    case nmbString:
      return t->GetAnsiString(v);
    case nmbWideString:
      return NmbUtf16ToUtf8(t->GetWideString(v));
    case nmbBoolean:
      return t->GetInteger(v) != 0 ? "True" : "False";
    case nmbFloat: {
      auto* f = dynamic_cast<const TNmbFloatType*>(t);
      return FloatText(t->GetDouble(v), f ? f->Scale() : 2);
    }
    case nmbDate:
      return NmbDateToText(t->GetDate(v));
    case nmbTime: {
      int64_t ticks = t->GetTime(v);
      // A negative time gives an empty text rather than nullopt, so GetAsString reports it as a
      // value (1) with empty text.
      if (ticks < 0) return std::string();
      return NmbTimeToText(ticks, 4);
    }
    case nmbDateTime: {
      TNmbTimeStamp ts = t->GetTimeStamp(v);
      std::string d = NmbDateToText(ts.Date);
      // When the date has no text, no "_" is added and only the time is shown; the milliseconds
      // are scaled to ticks for NmbTimeToText.
      return d + (d.empty() ? "" : "_") + NmbTimeToText(static_cast<int64_t>(ts.Time) * kTicksPerMs, 4);
    }
    case nmbEnum:
      return t->ConvertToString(v);
    case nmbGuid:
      return NmbGuidToText(t->GetGuid(v));
    default:
      return std::to_string(t->GetInteger(v));
  }
}

// Target runs before every other test, so browse state is refused even for a Relation column. For
// memo and blob columns, nullopt and the empty text both leave an empty pending value.
void TNmbAccessor::SetFieldText(int fieldNo, const std::optional<std::string>& text) {
  const TNmbColumnDef& col = Column(fieldNo);
  int type = col.GetColumnType();
  Target();
  if (type == nmbRelation) return;
  if (IsBlobType(type)) {
    std::string s = text.value_or(std::string());
    if (type == nmbWideMemo)
      SetPending(fieldNo, {}, NmbUtf8ToUtf16(s), true);
    else
      SetPending(fieldNo, std::move(s), {}, false);
    return;
  }
  TNmbDataValue v;
  bool dateLike = type == nmbDate || type == nmbDateTime;
  // NULL, and the empty text on a Date or DateTime column, write an empty value. A ConvertText
  // failure is thrown before WriteField, so the record stays unchanged.
  if (text && !(dateLike && text->empty())) ConvertText(col, *text, v);
  try {
    WriteField(fieldNo, v);
  } catch (const ENmbEngine& e) {
    // Refusals by the column type (such as storing NULL into a NOT NULL column) become code 55.
    // The browse-state and bad-column errors keep their own codes.
    if (e.Code() == kAccErrNotEditing || e.Code() == kAccErrNotADataField) throw;
    throw ENmbEngine(kAccErrNumberExpected, NmbFormatEngineMessage(kAccErrNumberExpected, {}) + ": \"" +
                                                text.value_or("") + "\" -> " + std::string(NmbColumnTypeName(type)));
  }
}

int16_t TNmbAccessor::GetAsString(int fieldNo, std::string& text) {
  // Cleared first, so a failure or NULL leaves the text empty.
  text.clear();
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    auto t = FieldText(fieldNo);
    if (!t) return 0;
    text = std::move(*t);
    return 1;
  }));
}

int16_t TNmbAccessor::GetAsString(const std::string& fieldName, std::string& text) {
  text.clear();
  // FieldNo has already recorded the error; its negated code is passed on.
  int f = FieldNo(fieldName);
  return f < 0 ? static_cast<int16_t>(f) : GetAsString(f, text);
}

int16_t TNmbAccessor::GetAsStringW(int fieldNo, std::u16string& text) {
  std::string s;
  int16_t rc = GetAsString(fieldNo, s);
  // Converted even after a failure, which yields the empty text.
  text = NmbUtf8ToUtf16(s);
  return rc;
}

int16_t TNmbAccessor::SetAsStringA(int fieldNo, const std::optional<std::string>& text) {
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    SetFieldText(fieldNo, text);
    return 0;
  }));
}

int16_t TNmbAccessor::SetAsStringA(const std::string& fieldName, const std::optional<std::string>& text) {
  int f = FieldNo(fieldName);
  return f < 0 ? static_cast<int16_t>(f) : SetAsStringA(f, text);
}

int16_t TNmbAccessor::SetAsStringW(int fieldNo, const std::optional<std::u16string>& text) {
  // nullopt is passed through unchanged so that it still means NULL.
  if (!text) return SetAsStringA(fieldNo, std::nullopt);
  return SetAsStringA(fieldNo, NmbUtf16ToUtf8(*text));
}

// ---------------------------------------------------------------------------
// Typed values.

int16_t TNmbAccessor::IsNull(int fieldNo, bool& isNull) {
  // Stays true when the call fails.
  isNull = true;
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    if (IsBlobField(fieldNo)) {
      bool wide = false;
      std::u16string w;
      int16_t format = 0;
      std::string s = BlobContent(fieldNo, wide, w, format);
      // A WideMemo's content arrives in w with s empty, so the wide form is tested; any other memo
      // or blob is NULL when it has no bytes.
      isNull = wide ? w.empty() : s.empty();
      return 0;
    }
    TNmbDataValue v;
    ReadField(fieldNo, v);
    isNull = Column(fieldNo).DataType->IsNull(v);
    return 0;
  }));
}

int16_t TNmbAccessor::SetNull(int fieldNo) {
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    if (IsBlobField(fieldNo)) {
      // Checked here because SetPending would otherwise be the first to notice browse state.
      Target();
      SetPending(fieldNo, {}, {}, Column(fieldNo).GetColumnType() == nmbWideMemo);
      return 0;
    }
    WriteField(fieldNo, TNmbDataValue());
    return 0;
  }));
}

// The value is reset to T{} and isNull to true before the read, so a failure or a NULL leaves them
// that way. A type that cannot give T raises from the Expr, and Guarded turns that into the
// recorded code.
#define NMB_TYPED_GET(Name, T, Expr)                                     \
  int16_t TNmbAccessor::Get##Name(int fieldNo, T& value, bool& isNull) { \
    value = T{};                                                         \
    isNull = true;                                                       \
    return static_cast<int16_t>(Guarded([&]() -> int32_t {               \
      TNmbDataValue v;                                                   \
      ReadField(fieldNo, v);                                             \
      const TNmbDataType* t = Column(fieldNo).DataType;                  \
      if (t->IsNull(v)) return 0;                                        \
      value = (Expr);                                                    \
      isNull = false;                                                    \
      return 0;                                                          \
    }));                                                                 \
  }
// The type's setter builds the value in v before WriteField. If the setter raises, the record is
// left untouched.
#define NMB_TYPED_SET(Name, T, Setter)                     \
  int16_t TNmbAccessor::Set##Name(int fieldNo, T value) {  \
    return static_cast<int16_t>(Guarded([&]() -> int32_t { \
      const TNmbDataType* t = Column(fieldNo).DataType;    \
      Target();                                            \
      TNmbDataValue v;                                     \
      t->Setter;                                           \
      WriteField(fieldNo, v);                              \
      return 0;                                            \
    }));                                                   \
  }

// GetBoolean treats any nonzero stored integer as true.
NMB_TYPED_GET(Integer, int64_t, t->GetInteger(v))
NMB_TYPED_SET(Integer, int64_t, SetInteger(v, value))
NMB_TYPED_GET(Double, double, t->GetDouble(v))
NMB_TYPED_SET(Double, double, SetDouble(v, value))
NMB_TYPED_GET(Boolean, bool, t->GetInteger(v) != 0)
NMB_TYPED_SET(Boolean, bool, SetInteger(v, value ? 1 : 0))
NMB_TYPED_GET(Date, int32_t, t->GetDate(v))
NMB_TYPED_SET(Date, int32_t, SetDate(v, value))
NMB_TYPED_GET(Time, int64_t, t->GetTime(v))
NMB_TYPED_SET(Time, int64_t, SetTime(v, value))
NMB_TYPED_GET(TimeStamp, TNmbTimeStamp, t->GetTimeStamp(v))
NMB_TYPED_SET(TimeStamp, TNmbTimeStamp, SetTimeStamp(v, value))
NMB_TYPED_GET(Guid, TNmbGuid, t->GetGuid(v))
NMB_TYPED_SET(Guid, const TNmbGuid&, SetGuid(v, value))
#undef NMB_TYPED_GET
#undef NMB_TYPED_SET

int16_t TNmbAccessor::GetString(int fieldNo, std::string& value, bool& isNull) {
  value.clear();
  isNull = true;
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    // Goes through the text form, so memos and blobs give their content, and other columns give
    // the texts described at the head of this file.
    auto t = FieldText(fieldNo);
    isNull = !t;
    if (t) value = std::move(*t);
    return 0;
  }));
}

// The text conversion applies: a non-empty text is converted, while an empty one stores NULL on
// Date and DateTime columns and an empty value on memos and blobs.
int16_t TNmbAccessor::SetString(int fieldNo, const std::string& value) { return SetAsStringA(fieldNo, value); }

int16_t TNmbAccessor::GetWideString(int fieldNo, std::u16string& value, bool& isNull) {
  std::string s;
  int16_t rc = GetString(fieldNo, s, isNull);
  value = NmbUtf8ToUtf16(s);
  return rc;
}

int16_t TNmbAccessor::SetWideString(int fieldNo, const std::u16string& value) { return SetAsStringW(fieldNo, value); }

int16_t TNmbAccessor::GetBytes(int fieldNo, std::vector<uint8_t>& value, bool& isNull) {
  value.clear();
  isNull = true;
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    if (IsBlobField(fieldNo)) {
      bool wide = false;
      std::u16string w;
      int16_t format = 0;
      std::string s = BlobContent(fieldNo, wide, w, format);
      // A WideMemo yields its little-endian UTF-16 bytes: u"AB" gives 41 00 42 00.
      if (wide) s = BytesFromWide(w);
      value.assign(s.begin(), s.end());
      isNull = value.empty();
      return 0;
    }
    TNmbDataValue v;
    ReadField(fieldNo, v);
    const TNmbDataType* t = Column(fieldNo).DataType;
    if (t->IsNull(v)) return 0;
    value = t->GetBytes(v);
    isNull = false;
    return 0;
  }));
}

int16_t TNmbAccessor::SetBytes(int fieldNo, const std::vector<uint8_t>& value) {
  // Memo and blob columns take the pending path with the column's own format code.
  if (IsBlobField(fieldNo)) return SetBlob(fieldNo, value);
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    const TNmbDataType* t = Column(fieldNo).DataType;
    Target();
    TNmbDataValue v;
    t->SetBytes(v, value);
    WriteField(fieldNo, v);
    return 0;
  }));
}

int16_t TNmbAccessor::GetValue(int fieldNo, TNmbDataValue& value) {
  value.InitValue();
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    const TNmbColumnDef& col = Column(fieldNo);
    const TNmbDataType* t = col.DataType;
    if (IsBlobField(fieldNo)) {
      bool wide = false;
      std::u16string w;
      int16_t format = 0;
      std::string s = BlobContent(fieldNo, wide, w, format);
      // An empty memo or blob leaves the holder empty, which callers read as NULL.
      if (col.GetColumnType() == nmbWideMemo) {
        if (!w.empty()) t->SetWideString(value, w);
      } else if (col.GetColumnType() == nmbMemo) {
        if (!s.empty()) t->SetAnsiString(value, s);
      } else if (!s.empty()) {
        t->SetBytes(value, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
      }
      return 0;
    }
    TNmbDataValue v;
    ReadField(fieldNo, v);
    if (!t->IsNull(v)) t->CopyTo(v, value);
    return 0;
  }));
}

int16_t TNmbAccessor::GetFieldValue(int fieldNo, TNmbDataValue& value, const TNmbDataType* type) {
  TNmbDataValue v;
  int16_t rc = GetValue(fieldNo, v);
  value.InitValue();
  // A failure of GetValue returns its code. A NULL value returns 0 and leaves `value` empty, with
  // no conversion tried.
  if (rc < 0 || v.IsEmpty()) return rc;
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    TNmbDataType::Convert(v, Column(fieldNo).DataType, value, type);
    return 0;
  }));
}

int16_t TNmbAccessor::SetValue(int fieldNo, const TNmbDataValue& value, const TNmbDataType* type) {
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    const TNmbColumnDef& col = Column(fieldNo);
    Target();
    // A null type pointer counts as NULL, just like an empty holder or a value the type itself
    // reports as NULL.
    bool isNull = !type || value.IsEmpty() || type->IsNull(value);
    if (IsBlobField(fieldNo)) {
      if (isNull) {
        SetPending(fieldNo, {}, {}, col.GetColumnType() == nmbWideMemo);
      } else if (col.GetColumnType() == nmbWideMemo) {
        SetPending(fieldNo, {}, type->GetWideString(value), true);
      } else if (col.GetColumnType() == nmbMemo) {
        SetPending(fieldNo, type->GetAnsiString(value), {}, false);
      } else {
        // A Blob takes the value's bytes as its content; the format code is added at Post.
        std::vector<uint8_t> b = type->GetBytes(value);
        SetPending(fieldNo, std::string(b.begin(), b.end()), {}, false);
      }
      return 0;
    }
    TNmbDataValue v;
    // Assign converts from the given type to the column's type, and its failures propagate through
    // Guarded.
    if (!isNull) col.DataType->Assign(v, value, type);
    WriteField(fieldNo, v);
    return 0;
  }));
}

int16_t TNmbAccessor::ReadInt32(int fieldNo, int32_t& value, bool& isNull) {
  value = 0;
  isNull = true;
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    const TNmbColumnDef& col = Column(fieldNo);
    int t = col.GetColumnType();
    // Only LongInt, RecordId and Link columns qualify; every other type raises a mismatch naming
    // the column's type first and "Int32" second.
    if (t != nmbLongInt && t != nmbRecordId && t != nmbLink) NmbRaiseTypeMismatch(NmbColumnTypeName(t), "Int32");
    TNmbDataValue v;
    ReadField(fieldNo, v);
    if (col.DataType->IsNull(v)) return 0;
    value = static_cast<int32_t>(col.DataType->GetInteger(v));
    isNull = false;
    return 0;
  }));
}

int16_t TNmbAccessor::WriteInt32(int fieldNo, int32_t value, bool isNull) {
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    const TNmbColumnDef& col = Column(fieldNo);
    int t = col.GetColumnType();
    // The mismatch names are in the reverse order of ReadInt32, because here the value flows from
    // Int32 into the column.
    if (t != nmbLongInt && t != nmbRecordId && t != nmbLink) NmbRaiseTypeMismatch("Int32", NmbColumnTypeName(t));
    Target();
    TNmbDataValue v;
    if (!isNull) col.DataType->SetInteger(v, value);
    WriteField(fieldNo, v);
    return 0;
  }));
}

int32_t TNmbAccessor::GetRecordId() {
  return Guarded([&]() -> int32_t {
    // RecordIdColumn is 0-based, hence the +1 on the column numbers below. The record id is
    // returned as the positive result; failures come back negated through Guarded.
    int rid = table_.HasSchema() ? table_.Schema().RecordIdColumn : -1;
    if (rid < 0) throw ENmbEngine::Fmt(kAccErrNoRecordId, {table_.Name()});
    TNmbDataValue v;
    ReadField(rid + 1, v);
    return static_cast<int32_t>(Column(rid + 1).DataType->GetInteger(v));
  });
}

int16_t TNmbAccessor::SetRecordId(int32_t id) {
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    int rid = table_.HasSchema() ? table_.Schema().RecordIdColumn : -1;
    if (rid < 0) throw ENmbEngine::Fmt(kAccErrNoRecordId, {table_.Name()});
    // Checked before the value is built, so browse state is refused first.
    Target();
    TNmbDataValue v;
    Column(rid + 1).DataType->SetInteger(v, id);
    WriteField(rid + 1, v);
    return 0;
  }));
}

// ---------------------------------------------------------------------------
// Memo and blob values.

TNmbAccessor::TPending* TNmbAccessor::FindPending(int fieldNo) {
  // Linear search returning the first entry of the field; SetPending reuses this entry instead of
  // adding a second one.
  for (auto& p : pending_)
    if (p.FieldNo == fieldNo) return &p;
  return nullptr;
}

// In append or edit, a pending value wins. In browse state only a transient entry (the snapshot of
// an open read transfer) is used; otherwise the value is read from the record's storage. `format`
// starts as the column's code and changes only for a Blob.
std::string TNmbAccessor::BlobContent(int fieldNo, bool& wide, std::u16string& wideValue, int16_t& format) {
  const TNmbColumnDef& col = Column(fieldNo);
  int type = col.GetColumnType();
  if (!IsBlobType(type)) throw ENmbEngine::Fmt(kAccErrBlobExpected, {});
  wide = type == nmbWideMemo;
  wideValue.clear();
  auto* bt = dynamic_cast<const TNmbBinaryType*>(col.DataType);
  format = bt ? bt->BlobFormat() : 0;
  if (TPending* p = FindPending(fieldNo); p && (state_ != esBrowse || p->Transient)) {
    wideValue = p->Wide;
    format = p->Format.value_or(format);
    return p->Bytes;
  }
  const uint8_t* rec = Source();
  std::string raw;
  NmbAccMust(table_.ReadBlobValue(rec, fieldNo, raw));
  // WideMemo storage is decoded into wideValue, and the returned string stays empty.
  if (wide) {
    wideValue = WideFromBytes(raw);
    return {};
  }
  // A stored Blob begins with its format code, low byte first: bytes 05 00 'a' 'b' give format 5
  // and content "ab". A value shorter than 2 bytes is returned unchanged, with the column's
  // format.
  if (type == nmbBlob && raw.size() >= 2) {
    format = static_cast<int16_t>(static_cast<uint8_t>(raw[0]) | (static_cast<uint8_t>(raw[1]) << 8));
    return raw.substr(2);
  }
  return raw;
}

void TNmbAccessor::SetPending(int fieldNo, std::string bytes, std::u16string wide, bool isWide,
                              std::optional<int16_t> format) {
  // Every pending write requires append or edit state.
  Target();
  TPending* p = FindPending(fieldNo);
  if (!p) {
    pending_.emplace_back();
    p = &pending_.back();
    p->FieldNo = fieldNo;
  }
  p->Bytes = std::move(bytes);
  p->Wide = std::move(wide);
  p->IsWide = isWide;
  // Reusing an entry clears Transient, so a read snapshot becomes a real value that Post will
  // store.
  p->Transient = false;
  // nullopt means the column's own format code is used at Post.
  p->Format = format;
}

TNmbPendingBlobs TNmbAccessor::PendingBlobs() const {
  TNmbPendingBlobs out;
  for (const auto& p : pending_) {
    // Transient entries are read snapshots only and are never handed to the table.
    if (p.Transient) continue;
    TNmbBlobData b;
    b.FieldNo = p.FieldNo;
    const TNmbColumnDef& col = Column(p.FieldNo);
    if (p.IsWide) {
      b.IsWide = true;
      b.WideData = p.Wide;
    } else if (col.GetColumnType() == nmbBlob && !p.Bytes.empty()) {
      auto* bt = dynamic_cast<const TNmbBinaryType*>(col.DataType);
      uint16_t format = static_cast<uint16_t>(p.Format.value_or(bt ? bt->BlobFormat() : 0));
      // The prefix is little-endian: format 7 becomes the bytes 07 00 ahead of the content.
      b.AnsiData.assign(1, static_cast<char>(format & 0xFF));
      b.AnsiData.push_back(static_cast<char>(format >> 8));
      b.AnsiData += p.Bytes;
    } else {
      // Memo texts are passed to NmbCheckMemoText with the column's name before being handed over.
      if (col.GetColumnType() == nmbMemo) NmbCheckMemoText(col.Name, p.Bytes);
      b.AnsiData = p.Bytes;
    }
    out.push_back(std::move(b));
  }
  return out;
}

void TNmbAccessor::DiscardPending() {
  // Dropping the pending values also ends any open transfer, since a transfer works on a pending
  // entry.
  pending_.clear();
  transfer_field_ = 0;
  transfer_writing_ = false;
  transfer_transient_ = false;
}

bool TNmbAccessor::HasPendingBlob(int fieldNo) const {
  // In browse state nothing counts as pending for writing.
  if (state_ == esBrowse) return false;
  for (const auto& p : pending_)
    if (p.FieldNo == fieldNo && !p.Transient) return true;
  return false;
}

int16_t TNmbAccessor::GetMemo(int fieldNo, std::string& value, int32_t maxLen) {
  value.clear();
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    bool wide = false;
    std::u16string w;
    int16_t format = 0;
    value = BlobContent(fieldNo, wide, w, format);
    if (wide) value = NmbUtf16ToUtf8(w);
    // maxLen is in bytes; the cut length comes from NmbUtf8Cut.
    if (maxLen >= 0 && value.size() > static_cast<size_t>(maxLen)) value.resize(NmbUtf8Cut(value, maxLen));
    // 1 when there is content, 0 when empty; a negative code on failure.
    return value.empty() ? 0 : 1;
  }));
}

int16_t TNmbAccessor::SetMemo(int fieldNo, const std::string& value) {
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    int type = Column(fieldNo).GetColumnType();
    if (!IsBlobType(type)) throw ENmbEngine::Fmt(kAccErrBlobExpected, {});
    if (type == nmbWideMemo)
      SetPending(fieldNo, {}, NmbUtf8ToUtf16(value), true);
    else
      SetPending(fieldNo, value, {}, false);
    return 0;
  }));
}

int16_t TNmbAccessor::GetWideMemo(int fieldNo, std::u16string& value, int32_t maxLen) {
  value.clear();
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    bool wide = false;
    int16_t format = 0;
    // For a WideMemo, BlobContent fills `value` directly; any other memo or blob has its bytes
    // converted from UTF-8.
    std::string s = BlobContent(fieldNo, wide, value, format);
    if (!wide) value = NmbUtf8ToUtf16(s);
    // maxLen counts UTF-16 code units, cut by NmbUtf16Cut.
    if (maxLen >= 0 && value.size() > static_cast<size_t>(maxLen)) value.resize(NmbUtf16Cut(value, maxLen));
    return value.empty() ? 0 : 1;
  }));
}

int16_t TNmbAccessor::SetWideMemo(int fieldNo, const std::u16string& value) {
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    int type = Column(fieldNo).GetColumnType();
    if (!IsBlobType(type)) throw ENmbEngine::Fmt(kAccErrBlobExpected, {});
    if (type == nmbWideMemo)
      SetPending(fieldNo, {}, value, true);
    else
      SetPending(fieldNo, NmbUtf16ToUtf8(value), {}, false);
    return 0;
  }));
}

int16_t TNmbAccessor::GetBlob(int fieldNo, std::vector<uint8_t>& value, int32_t maxLen) {
  value.clear();
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    bool wide = false;
    std::u16string w;
    int16_t format = 0;
    std::string s = BlobContent(fieldNo, wide, w, format);
    if (wide) s = BytesFromWide(w);
    // Cut at exactly maxLen bytes: a WideMemo u"AB" with maxLen 3 gives 41 00 42.
    if (maxLen >= 0 && s.size() > static_cast<size_t>(maxLen)) s.resize(static_cast<size_t>(maxLen));
    value.assign(s.begin(), s.end());
    return value.empty() ? 0 : 1;
  }));
}

int16_t TNmbAccessor::SetBlob(int fieldNo, const std::vector<uint8_t>& value) {
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    int type = Column(fieldNo).GetColumnType();
    if (!IsBlobType(type)) throw ENmbEngine::Fmt(kAccErrBlobExpected, {});
    std::string s(value.begin(), value.end());
    // For a WideMemo the bytes are read as little-endian UTF-16, so an odd last byte is lost. A
    // Memo keeps the bytes as its text.
    if (type == nmbWideMemo)
      SetPending(fieldNo, {}, WideFromBytes(s), true);
    else
      SetPending(fieldNo, std::move(s), {}, false);
    return 0;
  }));
}

int16_t TNmbAccessor::SetBlob(int fieldNo, const std::vector<uint8_t>& value, int16_t format) {
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    // Only a Blob column can carry its own format code; it is stored with the pending value and
    // written as the prefix at Post.
    if (Column(fieldNo).GetColumnType() != nmbBlob) throw ENmbEngine::Fmt(kAccErrBlobExpected, {});
    SetPending(fieldNo, std::string(value.begin(), value.end()), {}, false, format);
    return 0;
  }));
}

int32_t TNmbAccessor::InitGetBlob(int fieldNo, int32_t maxSize, int16_t& blobType) {
  blobType = 0;
  // Ends the open transfer by its direction, so that a read's transient snapshot is dropped.
  if (transfer_field_ != 0) transfer_writing_ ? DoneSetBlob() : DoneGetBlob();
  return Guarded([&]() -> int32_t {
    int type = Column(fieldNo).GetColumnType();
    if (!IsBlobType(type)) throw ENmbEngine::Fmt(kAccErrBlobExpected, {});
    bool wide = false;
    std::u16string w;
    int16_t format = 0;
    // In browse state pending entries are ignored and a fresh transient snapshot is taken. While
    // appending or editing, an existing pending value is read in place and is not removed by
    // DoneGetBlob.
    TPending* p = state_ != esBrowse ? FindPending(fieldNo) : nullptr;
    bool transient = p == nullptr;
    if (transient) {
      std::string s = BlobContent(fieldNo, wide, w, format);
      // An older transient snapshot of the same field is replaced, so a single snapshot exists for
      // a field.
      pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                    [&](const TPending& q) { return q.FieldNo == fieldNo && q.Transient; }),
                     pending_.end());
      TPending q;
      q.FieldNo = fieldNo;
      q.Bytes = std::move(s);
      q.Wide = std::move(w);
      q.IsWide = wide;
      q.Transient = true;
      q.Format = format;
      pending_.push_back(std::move(q));
      p = &pending_.back();
    } else {
      auto* bt = dynamic_cast<const TNmbBinaryType*>(Column(fieldNo).DataType);
      format = p->Format.value_or(bt ? bt->BlobFormat() : 0);
    }
    blobType = type == nmbBlob ? format : 0;
    transfer_field_ = fieldNo;
    transfer_writing_ = false;
    transfer_transient_ = transient;
    // Size in bytes: a WideMemo of 5 characters gives 10. With maxSize 4 the answer is 4, and the
    // result is capped at INT32_MAX.
    int64_t size = p->IsWide ? 2 * static_cast<int64_t>(p->Wide.size()) : static_cast<int64_t>(p->Bytes.size());
    if (maxSize >= 0 && size > maxSize) size = maxSize;
    return static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX));
  });
}

int32_t TNmbAccessor::GetBlobChunk(int32_t start, int32_t size, void* data) {
  return Guarded([&]() -> int32_t {
    // Without an open read transfer the call fails with the not-found code.
    TPending* p = transfer_field_ != 0 && !transfer_writing_ ? FindPending(transfer_field_) : nullptr;
    if (!p) throw ENmbEngine::Fmt(nmbErrRecordNotFound, {});
    std::string wideBytes;
    const std::string& src = p->IsWide ? (wideBytes = BytesFromWide(p->Wide)) : p->Bytes;
    if (start < 0 || size < 0) throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {std::to_string(start)});
    // A start at or beyond the end copies nothing. For a 10-byte value, start 8 with size 4 copies
    // 2 bytes.
    if (static_cast<size_t>(start) >= src.size()) return 0;
    size_t n = std::min(static_cast<size_t>(size), src.size() - static_cast<size_t>(start));
    std::memcpy(data, src.data() + start, n);
    return static_cast<int32_t>(n);
  });
}

int16_t TNmbAccessor::DoneGetBlob() {
  // Only a transient snapshot is removed; a pending edit value read in place stays for Post.
  if (transfer_field_ != 0 && !transfer_writing_ && transfer_transient_) {
    int f = transfer_field_;
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [&](const TPending& q) { return q.FieldNo == f && q.Transient; }),
                   pending_.end());
  }
  transfer_field_ = 0;
  transfer_transient_ = false;
  return 0;
}

int16_t TNmbAccessor::InitSetBlob(int fieldNo, int32_t size) {
  if (transfer_field_ != 0) transfer_writing_ ? DoneSetBlob() : DoneGetBlob();
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    int type = Column(fieldNo).GetColumnType();
    if (!IsBlobType(type)) throw ENmbEngine::Fmt(kAccErrBlobExpected, {});
    if (size < 0) throw ENmbEngine::Fmt(nmbErrValueOutOfRange, {std::to_string(size)});
    // The pending value is replaced by zeros of the announced size (a WideMemo takes size / 2 code
    // units, dropping an odd byte), and the chunks overwrite it. Size 0 stores an empty value and
    // opens no transfer.
    if (type == nmbWideMemo)
      SetPending(fieldNo, {}, std::u16string(static_cast<size_t>(size / 2), u'\0'), true);
    else
      SetPending(fieldNo, std::string(static_cast<size_t>(size), '\0'), {}, false);
    if (size > 0) {
      transfer_field_ = fieldNo;
      transfer_writing_ = true;
    }
    return 0;
  }));
}

int16_t TNmbAccessor::SetBlobChunk(int32_t start, int32_t size, const void* data) {
  return static_cast<int16_t>(Guarded([&]() -> int32_t {
    TPending* p = transfer_field_ != 0 && transfer_writing_ ? FindPending(transfer_field_) : nullptr;
    if (!p) throw ENmbEngine::Fmt(nmbErrRecordNotFound, {});
    const auto* b = static_cast<const uint8_t*>(data);
    // Chunks must fit inside the size given to InitSetBlob: with total 10, start 8 and size 4 is
    // refused.
    size_t total = p->IsWide ? p->Wide.size() * 2 : p->Bytes.size();
    if (start < 0 || size < 0 || static_cast<size_t>(start) + static_cast<size_t>(size) > total)
      throw ENmbEngine::Fmt(nmbErrValueOutOfRange,
                            {std::to_string(start) + "+" + std::to_string(size) + " of " + std::to_string(total)});
    for (int32_t i = 0; i < size; ++i) {
      size_t at = static_cast<size_t>(start + i);
      if (p->IsWide) {
        char16_t& c = p->Wide[at / 2];
        // Byte `at` of a wide value is the low (even) or high (odd) half of code unit at / 2: byte
        // 3 sets the high byte of unit 1.
        c = at % 2 == 0 ? static_cast<char16_t>((c & 0xFF00) | b[i])
                        : static_cast<char16_t>((c & 0x00FF) | (b[i] << 8));
      } else {
        p->Bytes[at] = static_cast<char>(b[i]);
      }
    }
    return 0;
  }));
}

int16_t TNmbAccessor::DoneSetBlob() {
  // Closing only stops further chunks. The value stays pending for Post, and bytes never written
  // remain zero.
  transfer_field_ = 0;
  transfer_writing_ = false;
  return 0;
}

int32_t TNmbAccessor::GetBlobSize(int fieldNo) {
  int16_t type = 0;
  // Implemented as a read transfer that is opened and closed at once, so any open transfer is
  // ended as well. A negative result is the failure code.
  int32_t n = InitGetBlob(fieldNo, -1, type);
  DoneGetBlob();
  return n;
}

int16_t TNmbAccessor::GetBlobType(int fieldNo) {
  int16_t type = 0;
  int32_t n = InitGetBlob(fieldNo, -1, type);
  DoneGetBlob();
  // The format code of a Blob, 0 for memos, or the negated code on failure.
  return n < 0 ? static_cast<int16_t>(n) : type;
}

// ---------------------------------------------------------------------------
// Type mappings.

namespace {

struct TTypeRow {
  TNmbFieldDataType Dt;
  int Column;
  TNmbPlatformFieldType Platform;
};

// Each data-set type has exactly one row, and lookups take the first match. Enum, Link and
// Relation all map to pftWideString, and Char has no row.
constexpr TTypeRow kTypeRows[] = {
    {dtUnknown, -1, pftUnknown},
    {dtString, nmbString, pftString},
    {dtInteger, nmbLongInt, pftInteger},
    {dtSmallInt, nmbInt16, pftSmallInt},
    {dtFloat, nmbFloat, pftFloat},
    {dtByte, nmbByte, pftByte},
    {dtBoolean, nmbBoolean, pftBoolean},
    {dtDate, nmbDate, pftDate},
    {dtMemo, nmbMemo, pftMemo},
    {dtEnum, nmbEnum, pftWideString},
    {dtAutoInc, nmbRecordId, pftAutoInc},
    {dtLink, nmbLink, pftWideString},
    {dtBlob, nmbBlob, pftBlob},
    {dtTime, nmbTime, pftTime},
    {dtRelation, nmbRelation, pftWideString},
    {dtDateTime, nmbDateTime, pftDateTime},
    {dtWideString, nmbWideString, pftWideString},
    {dtWideMemo, nmbWideMemo, pftWideMemo},
    {dtLargeInt, nmbInt64, pftLargeInt},
    {dtGuid, nmbGuid, pftGuid},
};

}  // namespace

TNmbFieldDataType NmbColumnTypeToFieldDataType(int columnType) {
  // Char is checked first because no row carries it; -1 finds the dtUnknown row.
  if (columnType == nmbChar) return dtString;
  for (const TTypeRow& r : kTypeRows)
    if (r.Column == columnType) return r.Dt;
  return dtUnknown;
}

int NmbFieldDataTypeToColumnType(TNmbFieldDataType type) {
  // dtUnknown finds its own row and gives -1, the same value as the fallback.
  for (const TTypeRow& r : kTypeRows)
    if (r.Dt == type) return r.Column;
  return -1;
}

TNmbPlatformFieldType NmbFieldDataTypeToPlatform(TNmbFieldDataType type) {
  for (const TTypeRow& r : kTypeRows)
    if (r.Dt == type) return r.Platform;
  return pftUnknown;
}

// Several platform types collapse onto one column type (Word onto Int16; Currency and BCD onto
// Float; the byte and graphic kinds onto Blob). pftWideString gives WideString, so Enum, Link and
// Relation do not come back from their platform type.
int NmbPlatformToColumnType(TNmbPlatformFieldType type) {
  switch (type) {
    case pftString:
      return nmbString;
    case pftSmallInt:
    case pftWord:
      return nmbInt16;
    case pftInteger:
      return nmbLongInt;
    case pftBoolean:
      return nmbBoolean;
    case pftFloat:
    case pftCurrency:
    case pftBCD:
      return nmbFloat;
    case pftDate:
      return nmbDate;
    case pftTime:
      return nmbTime;
    case pftDateTime:
      return nmbDateTime;
    case pftBytes:
    case pftVarBytes:
    case pftBlob:
    case pftGraphic:
    case pftFmtMemo:
    case pftParadoxOle:
      return nmbBlob;
    case pftAutoInc:
      return nmbRecordId;
    case pftMemo:
      return nmbMemo;
    case pftWideString:
      return nmbWideString;
    case pftLargeInt:
      return nmbInt64;
    case pftGuid:
      return nmbGuid;
    case pftWideMemo:
      return nmbWideMemo;
    case pftByte:
      return nmbByte;
    default:
      // pftUnknown and pftVariant, along with any other value not listed, have no column type.
      return -99;
  }
}

}  // namespace nmb
