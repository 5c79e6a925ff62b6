#include "NmbSqlVariables.h"

#include "NmbText.h"

namespace nmb {

void TNmbSqlVariable::Assign(const TNmbDataValue& v, const TNmbDataType* type) {
  if (!FDataType) FDataType = type->GetNullableType(true);
  FValue.InitValue();
  if (FDataType == type) {
    type->CopyTo(v, FValue);
    return;
  }
  TNmbDataType::Convert(v, type, FValue, FDataType);
}

void TNmbSqlVariable::SetNull() {
  FValue.InitValue();
  if (FDataType) FDataType->GetNullableType(true)->SetNull(FValue);
}

TNmbSqlVariable* TNmbSqlVariableList::Find(const std::string& name) const {
  for (auto& v : FItems)
    if (NmbSameText(v->Name(), name)) return v.get();
  return nullptr;
}

TNmbSqlVariable& TNmbSqlVariableList::FindOrAdd(const std::string& name) {
  if (TNmbSqlVariable* v = Find(name)) return *v;
  FItems.push_back(std::make_unique<TNmbSqlVariable>(name));
  return *FItems.back();
}

}  // namespace nmb
