// Field definitions and field objects of the data-access framework.
//
// A field definition describes a column of a data set as its cursor reports
// it; a field object is the application's handle on that column's value in
// the data set's active record. Field objects hold no value: every read and
// write goes to their data set (TDataSet::GetFieldValue / SetFieldValue),
// which converts between its record buffers and TVariant.
//
// A data set creates default field objects from its definitions at open and
// destroys them at close. Calculated fields are added by the application
// before the open (TDataSet::AddCalcField) and stay.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DbValue.h"

namespace nmb::components {

class TDataSet;

enum TFieldType {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFmtMemo,
  ftParadoxOle,
  ftTypedBinary,
  ftFixedChar,
  ftWideString,
  ftLargeint,
  ftGuid,
  ftFixedWideChar,
  ftWideMemo,
  ftByte,
};

// The name of a field type ("String", "Integer", ...).
const char* FieldTypeName(TFieldType t);

enum TAlignment { taLeftJustify, taRightJustify, taCenter };

class TFieldDef {
 public:
  std::string Name;
  TFieldType DataType = ftUnknown;
  int Size = 0;
  int Precision = 0;
  bool Required = false;
  bool ReadOnly = false;
  bool InternalCalcField = false;
  int FieldNo = 0;  // 1-based column of the cursor
};

class TFieldDefs {
 public:
  void Clear() { items_.clear(); }
  void Reserve(int count) { items_.reserve(static_cast<size_t>(count)); }
  TFieldDef& Add(const std::string& name, TFieldType type, int size = 0, bool required = false);
  int Count() const { return static_cast<int>(items_.size()); }
  TFieldDef& operator[](int i) { return items_[static_cast<size_t>(i)]; }
  const TFieldDef& operator[](int i) const { return items_[static_cast<size_t>(i)]; }
  // The index of `name` ignoring case, or -1.
  int IndexOf(const std::string& name) const;
  TFieldDef* Find(const std::string& name);

 private:
  std::vector<TFieldDef> items_;
};

enum TFieldKind { fkData, fkCalculated, fkInternalCalc };

class TField {
 public:
  TField(TDataSet& dataSet, const std::string& name, TFieldType type, int size, TFieldKind kind);

  TDataSet& DataSet() const { return data_set_; }
  const std::string& FieldName() const { return name_; }
  TFieldType DataType() const { return type_; }
  TFieldKind Kind() const { return kind_; }
  bool Calculated() const { return kind_ == fkCalculated; }
  int Size() const { return size_; }
  int FieldNo() const { return field_no_; }
  int Index() const { return index_; }
  // The slot of a calculated field in its data set's calculated values.
  int CalcSlot() const { return calc_slot_; }
  bool Required = false;
  bool ReadOnly = false;
  bool Visible = true;
  // Display settings the windows use for their grids.
  std::string DisplayLabel;  // empty: the field name
  int DisplayWidth = 0;      // characters; 0: from the size
  TAlignment Alignment = taLeftJustify;
  int Precision = 0;
  // Runs before a value is written; may raise to refuse it.
  std::function<void(TField&)> OnValidate;

  const std::string& DisplayName() const { return DisplayLabel.empty() ? name_ : DisplayLabel; }
  bool IsBlob() const;
  bool IsNull() const;
  TVariant Value() const;
  void SetValue(const TVariant& v);
  void Clear() { SetValue(TVariant()); }

  std::string AsString() const;
  void SetAsString(const std::string& v);
  int32_t AsInteger() const;
  void SetAsInteger(int32_t v) { SetValue(TVariant(static_cast<int>(v))); }
  int64_t AsLargeInt() const;
  void SetAsLargeInt(int64_t v) { SetValue(TVariant(v)); }
  double AsFloat() const;
  void SetAsFloat(double v) { SetValue(TVariant(v)); }
  bool AsBoolean() const;
  void SetAsBoolean(bool v) { SetValue(TVariant(v)); }
  double AsDateTime() const;
  void SetAsDateTime(double v) { SetValue(TVariant::Date(v)); }
  // The text a grid shows: AsString, with floats of a precision rounded to
  // it and booleans as "True"/"False".
  std::string DisplayText() const;

 private:
  friend class TDataSet;
  TDataSet& data_set_;
  std::string name_;
  TFieldType type_;
  int size_;
  TFieldKind kind_;
  int field_no_ = 0;    // 1-based column; 0 for calculated fields
  int index_ = -1;      // position in the data set's field list
  int calc_slot_ = -1;  // slot in the calculated-fields area
};

}  // namespace nmb::components
