// Named variables: the parameters of a statement (":name", "?") and the
// outer references of a subquery.
//
// A variable has a name, a data type (none until something types it) and a
// value holder. Expressions bind to a variable when they are prepared and
// read its value whenever they are evaluated, so the owner sets a value once
// and every expression bound to the variable sees it. Names compare ignoring
// ASCII case.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "NmbTypes.h"

namespace nmb {

class TNmbSqlVariable {
 public:
  explicit TNmbSqlVariable(std::string name, const TNmbDataType* type = nullptr)
      : FName(std::move(name)), FDataType(type) {}

  const std::string& Name() const { return FName; }
  // Null while untyped.
  const TNmbDataType* DataType() const { return FDataType; }
  void SetDataType(const TNmbDataType* type) { FDataType = type; }
  const TNmbDataValue& Value() const { return FValue; }
  TNmbDataValue& Value() { return FValue; }
  // Copies `v` of `type` into the variable; an untyped variable takes `type`
  // made nullable, a typed one converts.
  void Assign(const TNmbDataValue& v, const TNmbDataType* type);
  void SetNull();

 private:
  std::string FName;
  const TNmbDataType* FDataType;
  TNmbDataValue FValue;
};

// The variables of one statement or caller; owns them, and their addresses
// stay valid while the list lives.
class TNmbSqlVariableList {
 public:
  // The variable named `name` (ignoring case), or null.
  TNmbSqlVariable* Find(const std::string& name) const;
  // The variable named `name`, created untyped when missing.
  TNmbSqlVariable& FindOrAdd(const std::string& name);
  int Count() const { return static_cast<int>(FItems.size()); }
  TNmbSqlVariable& Item(int i) const { return *FItems[static_cast<size_t>(i)]; }

 private:
  std::vector<std::unique_ptr<TNmbSqlVariable>> FItems;
};

}  // namespace nmb
