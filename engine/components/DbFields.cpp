/*
 * Implements field definitions and field objects. TFieldDefs keeps column descriptions in order of
 * addition and numbers them from 1. TField forwards every read and write to its data set and adds
 * only type-specific conversions. The typed getters turn a null value into 0, 0.0 or false, and
 * the text setter turns an empty text into null for non-text fields.
 */
#include "DbFields.h"

#include <cmath>
#include <cstdio>

#include "DbDataSet.h"
#include "NmbText.h"

namespace nmb::components {

const char* FieldTypeName(TFieldType t) {
  static const char* const names[] = {"Unknown", "String",        "SmallInt",    "Integer",   "Word",       "Boolean",
                                      "Float",   "Currency",      "BCD",         "Date",      "Time",       "DateTime",
                                      "Bytes",   "VarBytes",      "AutoInc",     "Blob",      "Memo",       "Graphic",
                                      "FmtMemo", "ParadoxOle",    "TypedBinary", "FixedChar", "WideString", "LargeInt",
                                      "Guid",    "FixedWideChar", "WideMemo",    "Byte"};
  // The table holds one name per enumerator, in enum order. A new TFieldType enumerator needs its
  // name at the same position here.
  return names[t];
}

TFieldDef& TFieldDefs::Add(const std::string& name, TFieldType type, int size, bool required) {
  TFieldDef d;
  d.Name = name;
  d.DataType = type;
  d.Size = size;
  d.Required = required;
  // FieldNo is the 1-based position at the time of adding: the third definition added gets 3.
  d.FieldNo = Count() + 1;
  items_.push_back(std::move(d));
  // The reference is valid only until the next Add, which may reallocate the vector.
  return items_.back();
}

// The scan is linear and ignores case. When names are duplicated, the first match wins.
int TFieldDefs::IndexOf(const std::string& name) const {
  for (size_t i = 0; i < items_.size(); ++i)
    if (NmbSameText(items_[i].Name, name)) return static_cast<int>(i);
  return -1;
}

TFieldDef* TFieldDefs::Find(const std::string& name) {
  int i = IndexOf(name);
  // The pointer follows the same rule as Add's reference: a later Add can invalidate it.
  return i < 0 ? nullptr : &items_[static_cast<size_t>(i)];
}

TField::TField(TDataSet& dataSet, const std::string& name, TFieldType type, int size, TFieldKind kind)
    : data_set_(dataSet), name_(name), type_(type), size_(size), kind_(kind) {}

// Only large-object types count here. ftBytes, ftVarBytes and the string types are not blobs.
bool TField::IsBlob() const {
  return type_ == ftBlob || type_ == ftMemo || type_ == ftGraphic || type_ == ftFmtMemo || type_ == ftWideMemo ||
         type_ == ftTypedBinary || type_ == ftParadoxOle;
}

TVariant TField::Value() const { return data_set_.GetFieldValue(*this); }
bool TField::IsNull() const { return data_set_.IsFieldNull(*this); }
void TField::SetValue(const TVariant& v) { data_set_.SetFieldValue(*this, v); }

std::string TField::AsString() const { return data_set_.GetFieldText(*this); }

void TField::SetAsString(const std::string& v) {
  // An empty text clears every field but a string one, as a grid's editor
  // expects; a text for a number, date or boolean field converts on write.
  if (v.empty() && type_ != ftString && type_ != ftFixedChar && type_ != ftWideString && type_ != ftMemo &&
      type_ != ftWideMemo && type_ != ftFmtMemo)
    SetValue(TVariant());
  else
    SetValue(TVariant(v));
}

int32_t TField::AsInteger() const {
  TVariant v = Value();
  // Null reads as 0. Other values go through TVariant::AsInt64, so text and doubles are converted
  // there and may raise.
  return v.IsNull() ? 0 : static_cast<int32_t>(v.AsInt64());
}

int64_t TField::AsLargeInt() const {
  TVariant v = Value();
  return v.IsNull() ? 0 : v.AsInt64();
}

double TField::AsFloat() const {
  TVariant v = Value();
  return v.IsNull() ? 0.0 : v.AsDouble();
}

bool TField::AsBoolean() const {
  TVariant v = Value();
  return v.IsNull() ? false : v.AsBoolean();
}

double TField::AsDateTime() const {
  TVariant v = Value();
  // A date-time is the day-count double stored by TVariant::Date, and null gives 0.0.
  return v.IsNull() ? 0.0 : v.AsDouble();
}

std::string TField::DisplayText() const {
  TVariant v = Value();
  if (v.IsNull()) return "";
  // Precision applies only to these three numeric types. For example, Precision 2 and the value
  // 3.14159 show "3.14".
  if ((type_ == ftFloat || type_ == ftCurrency || type_ == ftBCD) && Precision > 0) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", Precision, v.AsDouble());
    return buf;
  }
  // A time field shows only the clock part, and the day is dropped: 0.5 decodes to "12:00:00".
  if (type_ == ftTime) {
    TDateParts p = DecodeDateTime(v.AsDouble());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", p.Hour, p.Minute, p.Second);
    return buf;
  }
  // All other types, dates included, use TVariant::AsString. A varBoolean value shows there as
  // "True" or "False".
  return v.AsString();
}

}  // namespace nmb::components
