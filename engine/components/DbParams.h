// Parameters of an SQL text: the names after a colon, with their type and
// value.
//
// ParseSQL finds the parameter names of a text: a colon followed by a name
// (letters, digits, "_", "$", "#") or by a name in double quotes. Colons in
// quoted texts, in comments and in "::" are not parameters. A name given
// twice is one parameter.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DbFields.h"
#include "DbValue.h"

namespace nmb::components {

class TParam {
 public:
  explicit TParam(std::string name) : Name(std::move(name)) {}
  std::string Name;
  TFieldType DataType = ftUnknown;
  int Size = 0;  // declared length of a text parameter; 0: from the values

  bool IsNull() const { return value_.IsNull(); }
  bool Bound() const { return bound_; }
  void SetBound(bool v) { bound_ = v; }
  const TVariant& Value() const { return value_; }
  // Sets the value; a parameter of unknown type takes the value's type.
  void SetValue(const TVariant& v);
  void Clear() { SetValue(TVariant()); }
  void SetAsString(const std::string& v);
  void SetAsInteger(int32_t v);
  void SetAsLargeInt(int64_t v);
  void SetAsFloat(double v);
  void SetAsBoolean(bool v);
  void SetAsDate(double v);
  void SetAsTime(double v);
  void SetAsDateTime(double v);
  void SetAsBlob(std::string bytes);
  void SetAsMemo(const std::string& v);
  void SetAsWideString(const std::u16string& v);
  std::string AsString() const { return value_.AsString(); }

 private:
  TVariant value_;
  bool bound_ = false;
};

class TParams {
 public:
  TParams() = default;
  TParams(const TParams& other) { Assign(other); }
  TParams& operator=(const TParams& other) {
    if (this != &other) Assign(other);
    return *this;
  }

  int Count() const { return static_cast<int>(items_.size()); }
  TParam& operator[](int i) { return *items_[static_cast<size_t>(i)]; }
  const TParam& operator[](int i) const { return *items_[static_cast<size_t>(i)]; }
  TParam& Add(const std::string& name);
  void Clear() { items_.clear(); }
  // The parameter of that name ignoring case, or null.
  TParam* FindParam(const std::string& name);
  // Raises "Parameter 'name' not found".
  TParam& ParamByName(const std::string& name);
  // Copies names, types, sizes and values.
  void Assign(const TParams& other);
  // Takes the values of the parameters of `other` with the same names.
  void AssignValues(const TParams& other);

  // The parameter names of `sql` in order of first appearance.
  static std::vector<std::string> ParseSQL(const std::string& sql);

 private:
  std::vector<std::unique_ptr<TParam>> items_;
};

}  // namespace nmb::components
