/*
 * Builds and validates column definitions and table schemas. CreateColumnDef chooses the
 * definition class from the type code, sets the null-byte bit and computes the size.
 * TNmbColumnDefs then places each column at the sum of the sizes before it.
 * TNmbTableSchema::AddColumn checks its rules in a fixed order, resolves the data type, creates
 * the definition, attaches and possibly compiles the calculation, then appends it. AddKey, the
 * field-spec conversions and NmbCloneSchema build on these steps, and each reports failure as a
 * negated engine code recorded in TNmbLastError.
 */
#include "NmbDefinitions.h"

#include <algorithm>
#include <climits>

#include "NmbCollation.h"
#include "NmbError.h"
#include "NmbIdentifiers.h"
#include "NmbTypeCharset.h"
#include "NmbTypeDateTime.h"
#include "NmbTypeMisc.h"
#include "NmbTypeNumeric.h"
#include "NmbTypeString.h"

namespace nmb {

namespace {

// Codes that get a TNmbTextColumnDef; nmbChar is among them although AddColumn refuses to add it.
bool IsTextType(int code) {
  return code == nmbChar || code == nmbString || code == nmbMemo || code == nmbWideString || code == nmbWideMemo;
}

// Large objects never get a null indicator byte, either in CreateColumnDef or in SetNullable.
bool IsLargeObject(int code) { return code == nmbMemo || code == nmbBlob || code == nmbWideMemo; }

// Codes 14 and 15 have no definition class; AddFieldSpec refuses them explicitly as well.
bool HasColumnDef(int code) { return (code >= 0 && code <= 13) || (code >= 16 && code <= 21); }

// Null for non-string types, so the collation getters below fall back to an empty name or 0.
const TNmbStringType* AsString(const TNmbDataType* t) { return dynamic_cast<const TNmbStringType*>(t); }

// At most `n` bytes of `s`, never ending inside a UTF-8 character.
std::string Cut(const std::string& s, size_t n) { return s.substr(0, NmbUtf8Cut(s, n)); }

// Records `code` with `args` and returns the negated code.
int16_t Fail(TNmbLastError& err, int code, std::initializer_list<TNmbArg> args) { return err.SetLastError(code, args); }

}  // namespace

bool MayBeNullable(int columnType, int tableLevel) { return NmbMayBeNullable(columnType, tableLevel); }

TNmbColumnDef::TNmbColumnDef(std::string name, const TNmbDataType* type, uint16_t options)
    : Name(std::move(name)), DataType(type), Options(options) {}

// Name, DataType and Options go through the constructor in each Clone, so only the layout fields
// and the calculation are copied here. The calculation clone is uncompiled.
void TNmbColumnDef::CopyTo(TNmbColumnDef& o) const {
  o.Size = Size;
  o.Position = Position;
  o.BaseRltnIdx = BaseRltnIdx;
  o.BaseFieldNo = BaseFieldNo;
  o.Calculation = Calculation ? Calculation->Clone() : nullptr;
}

std::unique_ptr<TNmbColumnDef> TNmbColumnDef::Clone() const {
  auto c = std::make_unique<TNmbColumnDef>(Name, DataType, Options);
  CopyTo(*c);
  return c;
}

// Blob is 4 bytes whatever its type says. Otherwise the type's data size is used, less the null
// byte the type itself counts: a type size of 9 with a null byte gives 8.
int TNmbColumnDef::ValueSize() const {
  if (GetColumnType() == nmbBlob) return 4;
  int size = DataType->GetDataSize();
  return DataType->GetHasNullByte() ? size - 1 : size;
}

// The null byte is taken from the column's option bit, not from the type. Only this column's size
// changes; following positions stay as they were until TNmbColumnDefs::RecomputeFrom runs.
void TNmbColumnDef::RecomputeSize() { Size = static_cast<int16_t>(ValueSize() + (GetHasNullByte() ? 1 : 0)); }

// Both null bits are cleared first, so a non-nullable column always loses its null byte. A
// nullable one regains it only if it is not a large object and NmbTypeHasNullByte allows one.
// Callers must re-lay out positions afterwards; AddKey does so with RecomputeFrom(0).
void TNmbColumnDef::SetNullable(bool value, int tableLevel) {
  DataType = DataType->GetNullableType(value);
  Options &= static_cast<uint16_t>(~(cdoNullByte | cdoNullable));
  if (value) {
    Options |= cdoNullable;
    if (!IsLargeObject(GetColumnType()) && NmbTypeHasNullByte(GetColumnType())) Options |= cdoNullByte;
  }
  RecomputeSize();
}

// From level 6, Date and DateTime columns carry no null indicator byte, which shrinks their size
// by one.
void TNmbColumnDef::SetTableLevel(int level) {
  DataType = DataType->GetLevelType(level);
  int code = GetColumnType();
  if (level >= 6 && (code == nmbDate || code == nmbDateTime)) Options &= static_cast<uint16_t>(~cdoNullByte);
  RecomputeSize();
}

std::string TNmbColumnDef::GetCollation() const {
  const TNmbStringType* s = AsString(DataType);
  return s ? s->CollationName() : std::string();
}

int32_t TNmbColumnDef::GetLocaleId() const {
  const TNmbStringType* s = AsString(DataType);
  return s ? s->LocaleId() : 0;
}

uint8_t TNmbColumnDef::StrCmpOptions() const {
  const TNmbStringType* s = AsString(DataType);
  return s ? s->CompareOptions() : 0;
}

// Without cdoComputed the calculation is a default value applied at initialization. With it,
// cdoOnAppend selects computing once on append, and otherwise the value is recomputed on update.
TNmbCalcPurpose TNmbColumnDef::CalculationPurposes() const {
  if (!Calculation) return tcpNone;
  if (!(Options & cdoComputed)) return tcpInitialization;
  return (Options & cdoOnAppend) ? tcpAppending : tcpUpdating;
}

TNmbTextColumnDef::TNmbTextColumnDef(std::string name, const TNmbDataType* type, uint16_t options,
                                     std::string collation)
    : TNmbColumnDef(std::move(name), type, options), CollationName(std::move(collation)) {}

// CollationName is the only field added to the base copy.
std::unique_ptr<TNmbColumnDef> TNmbTextColumnDef::Clone() const {
  auto c = std::make_unique<TNmbTextColumnDef>(Name, DataType, Options, CollationName);
  CopyTo(*c);
  return c;
}

// Sizes by type: Char 1 byte, Memo and WideMemo 4. WideString takes two bytes per character plus
// 2, so length 100 gives 202. String takes length plus one, and one more from length 256: 255
// gives 256, 256 gives 258. Both computations run in 64 bits and are capped at INT32_MAX.
int TNmbTextColumnDef::ValueSize() const {
  switch (GetColumnType()) {
    case nmbChar:
      return 1;
    case nmbMemo:
    case nmbWideMemo:
      return 4;
    // Lengths beyond any stored column (a huge literal's type, say) are
    // refused where the column is made; the size only must not overflow.
    case nmbWideString:
      return static_cast<int>(std::min<int64_t>(2 * int64_t(AsString(DataType)->MaxLength()) + 2, INT32_MAX));
    default: {
      int64_t len = AsString(DataType)->MaxLength();
      return static_cast<int>(std::min<int64_t>(len + 1 + (len >= 256 ? 1 : 0), INT32_MAX));
    }
  }
}

// A reference dynamic_cast throws std::bad_cast if the type is not a float type.
int TNmbNumberColumnDef::Precision() const { return dynamic_cast<const TNmbFloatType&>(*DataType).Precision(); }
int TNmbNumberColumnDef::Scale() const { return dynamic_cast<const TNmbFloatType&>(*DataType).Scale(); }

std::unique_ptr<TNmbColumnDef> TNmbNumberColumnDef::Clone() const {
  auto c = std::make_unique<TNmbNumberColumnDef>(Name, DataType, Options);
  CopyTo(*c);
  return c;
}

// Any precision outside 1 to 4 reads as 2; ValueSize then gives 2 bytes for precision 1 or 2 and 4
// bytes for 3 or 4.
int TNmbTimeColumnDef::Precision() const {
  int p = dynamic_cast<const TNmbDateTimeType&>(*DataType).Precision();
  return (p >= 1 && p <= 4) ? p : 2;
}

std::unique_ptr<TNmbColumnDef> TNmbTimeColumnDef::Clone() const {
  auto c = std::make_unique<TNmbTimeColumnDef>(Name, DataType, Options);
  CopyTo(*c);
  return c;
}

const std::vector<TNmbEnumItem>& TNmbEnumColumnDef::Items() const {
  return dynamic_cast<const TNmbEnumType&>(*DataType).Items();
}

// The one-character shortcut does not check that an item with that value exists. Otherwise the
// first item whose name matches ignoring case wins.
int32_t TNmbEnumColumnDef::GetEnumValue(const std::string& text) const {
  if (text.size() == 1 && text[0] >= 1 && text[0] <= 15) return text[0];
  for (const TNmbEnumItem& item : Items())
    if (NmbSameText(item.Name, text)) return item.Value;
  return -1;
}

// Names are joined in item order with no escaping, so items A and B with ',' give "A,B"; an empty
// list gives an empty string.
std::string TNmbEnumColumnDef::CalcEnumValueList(char separator) const {
  std::string out;
  for (const TNmbEnumItem& item : Items()) {
    if (!out.empty()) out += separator;
    out += item.Name;
  }
  return out;
}

std::unique_ptr<TNmbColumnDef> TNmbEnumColumnDef::Clone() const {
  auto c = std::make_unique<TNmbEnumColumnDef>(Name, DataType, Options);
  CopyTo(*c);
  return c;
}

// IndexSpec and StartValue are not part of CopyTo, so they are copied here.
std::unique_ptr<TNmbColumnDef> TNmbRecordIdColumnDef::Clone() const {
  auto c = std::make_unique<TNmbRecordIdColumnDef>(Name, DataType, Options);
  CopyTo(*c);
  c->IndexSpec = IndexSpec;
  c->StartValue = StartValue;
  return c;
}

// The link fields are not part of CopyTo and are copied one by one.
std::unique_ptr<TNmbColumnDef> TNmbAdlColumnDef::Clone() const {
  auto c = std::make_unique<TNmbAdlColumnDef>(Name, DataType, Options);
  CopyTo(*c);
  c->LinkedTable = LinkedTable;
  c->LinkedRltnIdx = LinkedRltnIdx;
  c->RelatedRltnIdx = RelatedRltnIdx;
  c->LinkIndexNo = LinkIndexNo;
  c->LinkColumnNo = LinkColumnNo;
  return c;
}

// Returns null for a null type or for a code with no definition class. The new definition's
// position stays 0 until TNmbColumnDefs places it.
std::unique_ptr<TNmbColumnDef> CreateColumnDef(const std::string& name, const TNmbDataType* type, uint16_t options) {
  if (!type) return nullptr;
  int code = type->ColumnType();
  // The type of the NULL literal makes a nullable Byte column.
  if (code == nmbNullType) {
    // A NULL literal type without a level (below 1) is made at level 6.
    type = TNmbDataType::GetDataType(nmbByte, true, type->Level() >= 1 ? type->Level() : 6);
    options |= cdoNullable;
    code = nmbByte;
  }
  if (!HasColumnDef(code)) return nullptr;
  // The null byte is assumed first, then dropped for large objects and for types that carry none.
  options |= cdoNullByte;
  if (IsLargeObject(code) || !type->GetHasNullByte()) options &= static_cast<uint16_t>(~cdoNullByte);
  std::unique_ptr<TNmbColumnDef> def;
  if (IsTextType(code))
    def = std::make_unique<TNmbTextColumnDef>(name, type, options);
  else if (code == nmbFloat)
    def = std::make_unique<TNmbNumberColumnDef>(name, type, options);
  else if (code == nmbTime)
    def = std::make_unique<TNmbTimeColumnDef>(name, type, options);
  else if (code == nmbEnum)
    def = std::make_unique<TNmbEnumColumnDef>(name, type, options);
  else if (code == nmbRecordId)
    def = std::make_unique<TNmbRecordIdColumnDef>(name, type, options);
  else if (code == nmbLink || code == nmbRelation)
    def = std::make_unique<TNmbAdlColumnDef>(name, type, options);
  else
    def = std::make_unique<TNmbColumnDef>(name, type, options);
  // RecomputeSize calls the virtual ValueSize of the class chosen above.
  def->RecomputeSize();
  return def;
}

// The collation is kept only on text definitions; other classes ignore it. The result is null
// wherever CreateColumnDef's is.
std::unique_ptr<TNmbColumnDef> CreateStringColumnDef(const std::string& name, const TNmbDataType* type,
                                                     const std::string& collation, uint16_t options) {
  auto def = CreateColumnDef(name, type, options);
  if (auto* text = dynamic_cast<TNmbTextColumnDef*>(def.get())) text->CollationName = collation;
  return def;
}

// Each definition is cloned, including its size and position; calculations come out uncompiled.
TNmbColumnDefs::TNmbColumnDefs(const TNmbColumnDefs& other) {
  for (const auto& d : other.items_) items_.push_back(d->Clone());
}

// A negative start counts as 0, and a start at or past the end changes nothing. Each size is
// recomputed before the next position uses it: sizes 5, 9 and 4 give positions 0, 5 and 14, and a
// record size of 18.
void TNmbColumnDefs::RecomputeFrom(int from) {
  for (size_t k = static_cast<size_t>(std::max(from, 0)); k < items_.size(); ++k) {
    items_[k]->RecomputeSize();
    items_[k]->Position = k == 0 ? 0 : static_cast<int16_t>(items_[k - 1]->Position + items_[k - 1]->Size);
  }
}

// Only the new last column is placed; the earlier positions are assumed current.
void TNmbColumnDefs::Add(std::unique_ptr<TNmbColumnDef> def) {
  items_.push_back(std::move(def));
  RecomputeFrom(GetCount() - 1);
}

// The index is not range-checked.
void TNmbColumnDefs::Replace(int index, std::unique_ptr<TNmbColumnDef> def) {
  items_[static_cast<size_t>(index)] = std::move(def);
  RecomputeFrom(index);
}

// After the erase, `index` names the former next column, so everything from there moves up.
// Deleting the last column recomputes nothing.
void TNmbColumnDefs::Delete(int index) {
  items_.erase(items_.begin() + index);
  RecomputeFrom(index);
}

int TNmbColumnDefs::Find(const std::string& name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (NmbSameText(items_[i]->Name, name)) return static_cast<int>(i);
  return -1;
}

TNmbColumnDef* TNmbColumnDefs::FindFirst(int columnType) const {
  for (const auto& d : items_)
    if (d->GetColumnType() == columnType) return d.get();
  return nullptr;
}

// Correct only while positions are current, which Add, Replace and Delete maintain.
int TNmbColumnDefs::RecordSize() const {
  if (items_.empty()) return 0;
  return items_.back()->Position + items_.back()->Size;
}

// A level outside 1 to 6 is treated as 6.
TNmbTableSchema::TNmbTableSchema(int level, std::string collation)
    : level_(level >= 1 && level <= 6 ? level : 6), collation_(std::move(collation)) {}

// Only the first failed rule is reported, so the order of the checks decides which code a caller
// sees. Nothing in the schema changes until the final Add.
int16_t TNmbTableSchema::AddColumn(TNmbLastError& err, const std::string& name, int columnType,
                                   const std::string& source, const std::string& collationName, uint16_t options,
                                   int32_t param) {
  const int level = level_;
  const bool nullable = (options & cdoNullable) != 0;
  // 1. to 8., in this order.
  if (Columns.GetCount() >= kNmbMaxColumns) return Fail(err, 59, {});
  if (!NmbIsValidColumnName(name, level)) return Fail(err, 173, {name});
  // Char columns cannot be added here, although CreateColumnDef builds them and ToFieldSpec
  // reports them as String of length 1.
  if (!HasColumnDef(columnType) || columnType == nmbChar) return Fail(err, 144, {name});
  if (nullable && !MayBeNullable(columnType, level)) return Fail(err, 117, {name, "Nullable"});
  const bool stringLike =
      columnType == nmbString || columnType == nmbMemo || columnType == nmbWideString || columnType == nmbWideMemo;
  std::string collation;
  // For Enum, RecordId, Link and Relation, `collationName` carries other data, so it is read as a
  // collation only for string-like types. Any explicit collation is refused below level 6.
  // TNmbCollation::Get checks that the name exists, and its exception becomes the recorded error.
  if (stringLike && !collationName.empty()) {
    if (level < 6) return Fail(err, 117, {name, "Collation"});
    try {
      TNmbCollation::Get(collationName);
    } catch (const ENmbEngine& e) {
      return err.SetLastError(e);
    }
    collation = collationName;
  }
  // Levels 1 and 2 refuse these types.
  if (level <= 2 && (columnType == nmbLongInt || columnType == nmbDateTime || columnType == nmbWideString ||
                     columnType == nmbWideMemo || columnType == nmbInt64 || columnType == nmbGuid))
    return Fail(err, 117, {name, "Data type"});
  // With nine Link columns already present, a tenth is refused.
  if (columnType == nmbLink) {
    int links = 0;
    for (int i = 0; i < Columns.GetCount(); ++i) links += Columns.GetColumnDef(i).GetColumnType() == nmbLink;
    if (links >= kNmbMaxLinkColumns) return Fail(err, 73, {});
  }
  // Duplicate names are found ignoring case.
  if (Columns.Find(name) >= 0) return Fail(err, 71, {name});
  // A default value (a source without cdoComputed) needs level 4 or higher. Memo, Blob, Relation
  // and WideMemo take a source only when it is kept uncompiled.
  if (!source.empty()) {
    if (!(options & cdoComputed) && level <= 3) return Fail(err, 117, {name, "Default value"});
    if (!(options & cdoUncompiledSource) &&
        (columnType == nmbMemo || columnType == nmbBlob || columnType == nmbRelation || columnType == nmbWideMemo))
      return Fail(err, 117, {name, "Default value"});
  }

  // 9. The type and its parameters.
  const TNmbDataType* type = nullptr;
  std::string indexSpec, linked;
  int32_t startValue = 1;
  // The early Fail returns inside also leave through this block; only an ENmbEngine thrown by a
  // type getter reaches the catch.
  try {
    switch (columnType) {
      case nmbString:
        // Zero or negative lengths give code 143. Levels up to 3 allow at most 255 characters.
        if (param <= 0) return Fail(err, 143, {name});
        if ((level <= 3 && param > 255) || param > kNmbStringMaxLength) return Fail(err, 117, {name, "String length"});
        type = TNmbDataType::GetStringType(nmbString, nullable, level, param, collation);
        break;
      case nmbWideString:
        if (param <= 0) return Fail(err, 143, {name});
        // Lengths must stay below 16383; 16382 gives a value size of 32766 bytes.
        if (param >= 16383) return Fail(err, 117, {name, "String length"});
        type = TNmbDataType::GetStringType(nmbWideString, nullable, level, param, collation);
        break;
      case nmbMemo:
      case nmbWideMemo:
        type = TNmbDataType::GetStringType(columnType, nullable, level, 0, collation);
        break;
      case nmbFloat:
        type = TNmbDataType::GetFloatType(nullable, level, param);
        break;
      // Below level 6, at most 15 items of at most 20 UTF-16 units each. At level 6, at most 255
      // items; an overlong one is refused with code 173 naming that item.
      case nmbEnum: {
        std::vector<std::string> items = NmbSplitCommaList(collationName);
        if (level < 6) {
          if (items.size() > 15) return Fail(err, 117, {name, "Enum value count"});
          for (const std::string& it : items)
            if (NmbUtf16Length(it) > 20) return Fail(err, 117, {name, "Enum value length"});
        } else {
          if (items.size() > 255) return Fail(err, 117, {name, "Enum value count"});
          for (const std::string& it : items)
            if (NmbUtf16Length(it) > kNmbMaxIdentifierLength) return Fail(err, 173, {it});
        }
        type = TNmbDataType::GetEnumType(collationName, nullable, level);
        break;
      }
      // The record id type is always requested non-nullable.
      case nmbRecordId:
        if (param < 1) return Fail(err, 117, {name, "Start value"});
        startValue = param;
        indexSpec = collationName;
        type = TNmbDataType::GetDataType(nmbRecordId, false, level);
        break;
      case nmbLink:
      case nmbRelation:
        // Both Link and Relation need a linked table name, otherwise code 65.
        if (collationName.empty()) return Fail(err, 65, {});
        linked = collationName;
        type = TNmbDataType::GetDataType(columnType, nullable, level);
        break;
      // Precision is normalised as follows: 0 becomes 3 above level 3 and 2 otherwise; anything up
      // to 2, negatives included, becomes 2; 3 stays; above 3 becomes 4. Parameter 7 thus gives 4,
      // which levels up to 3 refuse.
      case nmbTime: {
        int p = param;
        if (p == 0)
          p = level > 3 ? 3 : 2;
        else if (p <= 2)
          p = 2;
        else if (p > 3)
          p = 4;
        if (level <= 3 && p != 2) return Fail(err, 117, {name, "Time precision"});
        type = TNmbDataType::GetDateTimeType(nmbTime, nullable, level, p);
        break;
      }
      default:
        type = TNmbDataType::GetDataType(columnType, nullable, level);
        break;
    }
  } catch (const ENmbEngine& e) {
    return err.SetLastError(e);
  }
  if (!type) return Fail(err, 144, {name});

  std::unique_ptr<TNmbColumnDef> def = CreateStringColumnDef(name, type, collation, options);
  if (!def) return Fail(err, 144, {name});
  // The string parameter serves as the index specification for RecordId and as the linked table
  // for Link and Relation; it is stored only after the definition exists.
  if (auto* rid = dynamic_cast<TNmbRecordIdColumnDef*>(def.get())) {
    rid->IndexSpec = indexSpec;
    rid->StartValue = startValue;
  }
  if (auto* adl = dynamic_cast<TNmbAdlColumnDef*>(def.get())) adl->LinkedTable = linked;
  // 10. The source becomes the calculation, compiled by the level rule
  // through the installed compiler. Without one (the SQL layer is not
  // linked) it stays source text, compiled when the table is opened.
  if (!source.empty() && !(options & cdoUncompiledSource)) {
    // Calculations are never conditions here. At levels 1 to 4 FromSource always yields procedure
    // language, so with a compiler installed Prepare raises code 187 for every source at those
    // levels.
    def->Calculation = TNmbCalculation::FromSource(source, level);
    if (NmbExpressionCompiler()) {
      try {
        def->Calculation->Prepare();
      } catch (const ENmbEngine& e) {
        return err.SetLastError(e);
      }
    }
  }
  // 11. The record stays below 32768 bytes.
  if (Columns.RecordSize() + def->Size >= kNmbMaxRecordSize) return Fail(err, 59, {});
  // 12.
  Columns.Add(std::move(def));
  // A later RecordId column would overwrite this index.
  if (columnType == nmbRecordId) RecordIdColumn = Columns.GetCount() - 1;
  return 0;
}

// Every check runs before any change, so a refused key leaves the schema as it was. An empty name
// skips the uniqueness check.
int16_t TNmbTableSchema::AddKey(TNmbLastError& err, const std::string& name, bool isPrimary,
                                const std::string& columns) {
  auto key = std::make_unique<TNmbCandidateKeyDef>(name, isPrimary, columns);
  if (key->ColumnNames.empty()) return Fail(err, 83, {columns});
  for (const std::string& c : key->ColumnNames)
    if (Columns.Find(c) < 0) return Fail(err, 83, {c});
  if (!name.empty() && Keys.FindByName(name) >= 0) return Fail(err, 71, {name});
  // A primary key makes its columns non-nullable and removes their null bytes. That shrinks their
  // sizes, so RecomputeFrom(0) re-lays out all positions.
  if (isPrimary) {
    for (int i = 0; i < Keys.Count(); ++i)
      if (Keys.GetNamedDef(i).IsPrimary) return Fail(err, 80, {});
    for (const std::string& c : key->ColumnNames) {
      int i = Columns.Find(c);
      // The loop above guarantees that Find succeeds here.
      Columns.GetColumnDef(i).SetNullable(false, level_);
    }
    Columns.RecomputeFrom(0);
  }
  Keys.Add(std::move(key));
  return 0;
}

// Field numbers are 1-based. Param carries the length for String and WideString, the scale for
// Float, the precision for Time and 1 for RecordId. Only the low 8 option bits fit the record. The
// function is not const because it clears cdoUncompiledSource.
TNmbFieldSpec TNmbTableSchema::ToFieldSpec(int index) {
  TNmbColumnDef& d = Columns.GetColumnDef(index);
  TNmbFieldSpec s;
  s.No = static_cast<int16_t>(index + 1);
  // The cut counts bytes, not characters.
  s.Name = Cut(d.Name, size_t{160});  // 40 characters of up to 4 UTF-8 bytes
  s.Options = static_cast<uint8_t>(d.Options & 0xFF);
  s.FldType = d.GetColumnType();
  s.InternalPosition = d.Position;
  s.InternalSize = d.Size;
  switch (d.GetColumnType()) {
    case nmbChar:
      s.FldType = nmbString;
      s.Param = 1;
      break;
    case nmbString:
    case nmbWideString:
      s.Param = AsString(d.DataType)->MaxLength();
      s.SelectOrLink = d.GetCollation();
      break;
    case nmbMemo:
    case nmbWideMemo:
      s.SelectOrLink = d.GetCollation();
      break;
    case nmbFloat:
      s.Param = static_cast<TNmbNumberColumnDef&>(d).Scale();
      break;
    case nmbTime:
      s.Param = static_cast<TNmbTimeColumnDef&>(d).Precision();
      break;
    case nmbEnum:
      s.SelectOrLink = static_cast<TNmbEnumColumnDef&>(d).CalcEnumValueList(',');
      break;
    case nmbRecordId:
      s.SelectOrLink = static_cast<TNmbRecordIdColumnDef&>(d).IndexSpec;
      s.Param = 1;
      break;
    case nmbLink:
    case nmbRelation:
      s.SelectOrLink = static_cast<TNmbAdlColumnDef&>(d).LinkedTable;
      break;
    default:
      break;
  }
  // Both texts are cut by bytes: 2000 here and 255 for the formula.
  s.SelectOrLink = Cut(s.SelectOrLink, 2000);
  // At levels 5 and 6 procedure language is stored with its "@" prefix, which FromSource strips
  // again when AddFieldSpec passes the text back.
  if (d.Calculation) s.RangeOrFormula = Cut(d.Calculation->StoredForm(level_), 255);
  // Once described, an uncompiled source counts as handed over.
  d.Options &= static_cast<uint16_t>(~cdoUncompiledSource);
  return s;
}

// At level 6, string types without a collation take the schema's default one. A RecordId column is
// forced non-nullable with start value 1. Char and codes 14 and 15 are refused with code 144.
int16_t TNmbTableSchema::AddFieldSpec(TNmbLastError& err, const TNmbFieldSpec& spec) {
  int32_t param = spec.Param;
  std::string select = spec.SelectOrLink;
  uint16_t options = spec.Options;
  switch (spec.FldType) {
    case nmbString:
    case nmbWideString:
    case nmbMemo:
    case nmbWideMemo:
      if (select.empty() && level_ >= 6) select = collation_;
      break;
    case nmbRecordId:
      options &= static_cast<uint16_t>(~cdoNullable);
      param = 1;
      break;
    case nmbChar:
    case 14:
    case 15:
      return Fail(err, 144, {spec.Name});
    default:
      break;
  }
  // Negative codes reach this check through the switch's default case.
  if (spec.FldType > 21 || spec.FldType < 0) return Fail(err, 144, {spec.Name});
  // Both calls behave alike, since an empty RangeOrFormula and "" are the same source.
  if (!spec.RangeOrFormula.empty()) {
    // The stored form: the level rule decides the kind when the table opens.
    return AddColumn(err, spec.Name, spec.FldType, spec.RangeOrFormula, select, options, param);
  }
  return AddColumn(err, spec.Name, spec.FldType, "", select, options, param);
}

// Columns go through Add, so positions are recomputed as they are appended. Keys and foreign keys
// are rebuilt from their comma-separated column names, and cloned calculations and conditions come
// out uncompiled.
std::unique_ptr<TNmbTableSchema> NmbCloneSchema(const TNmbTableSchema& schema) {
  auto out = std::make_unique<TNmbTableSchema>(schema.Level(), schema.Collation());
  for (int c = 0; c < schema.Columns.GetCount(); ++c) out->Columns.Add(schema.Columns.GetColumnDef(c).Clone());
  out->RecordIdColumn = schema.RecordIdColumn;
  for (int i = 0; i < schema.Keys.Count(); ++i) {
    const TNmbCandidateKeyDef& k = schema.Keys.GetNamedDef(i);
    out->Keys.Add(std::make_unique<TNmbCandidateKeyDef>(k.Name, k.IsPrimary, k.ColumnNamesStr()));
  }
  for (int i = 0; i < schema.Checks.Count(); ++i) {
    const TNmbCheckDef& c = schema.Checks.GetNamedDef(i);
    out->Checks.Add(std::make_unique<TNmbCheckDef>(c.Name, c.Condition ? c.Condition->Clone() : nullptr));
  }
  for (int i = 0; i < schema.ForeignKeys.Count(); ++i) {
    const TNmbForeignKeyDef& f = schema.ForeignKeys.GetNamedDef(i);
    out->ForeignKeys.Add(std::make_unique<TNmbForeignKeyDef>(f.Name, f.ColumnNamesStr(), f.ParentTableName,
                                                             f.ParentColumnNamesStr(), f.UpdateAction, f.DeleteAction));
  }
  return out;
}

}  // namespace nmb
