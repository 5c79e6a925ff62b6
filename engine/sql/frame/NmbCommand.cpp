#include "NmbCommand.h"

#include <algorithm>

#include "NmbAccessor.h"
#include "NmbMessages.h"
#include "NmbServices.h"
#include "NmbSqlTreeWalk.h"

namespace nmb {

namespace {

// Preparation option of the first phase: texts compare ignoring case.
constexpr TNmbPrepareOptions kSetupPrepareOptions = tpoCaseInsensitive;
constexpr int32_t kApiCannotPrepare = -64;

}  // namespace

void TNmbTouchedTables::Add(TNmbRelationVector& v, int16_t relIdx) {
  if (relIdx <= 0 || v.size() >= kNmbMaxTouched) return;
  if (std::find(v.begin(), v.end(), relIdx) == v.end()) v.push_back(relIdx);
}

// ---------------------------------------------------------------- command

TNmbCommand::TNmbCommand(TNmbCatalog& catalog, TNmbServices& services, std::unique_ptr<TNmbSqlCommand> node)
    : FCatalog(catalog), FServices(services), FSqlCommand(std::move(node)) {}

TNmbCommand::~TNmbCommand() { TNmbCommand::Unprepare(); }

int32_t TNmbCommand::Recorded(const ENmbEngine& e) const {
  int16_t r = FServices.LastError.SetLastError(e);
  if (r == -kNmbErrAlreadyRecorded) r = static_cast<int16_t>(-FServices.LastError.Get().Code);
  return r;
}

TNmbCommandList& TNmbCommand::SubCommands() {
  if (!FSubCommands) FSubCommands = std::make_unique<TNmbCommandList>(FCatalog, FServices);
  return *FSubCommands;
}

int32_t TNmbCommand::SetupTables(const TNmbSqlVariableList& parameters) {
  if (FSubCommands)
    if (int32_t r = FSubCommands->SetupTables(parameters); r < 0) return r;
  if (int32_t r = BeforeSetupTables(); r < 0) return r;
  if (int32_t r = DoSetupTables(); r < 0) return r;
  BindParameters(parameters);
  try {
    PrepareSyntax(1, kSetupPrepareOptions);
  } catch (const ENmbEngine& e) {
    return Recorded(e);
  }
  return AfterBindParameters();
}

int32_t TNmbCommand::DoSetupTables() {
  FContext = std::make_unique<TNmbExprContext>();
  FContext->Variables = &FParameters;
  FAccessors = std::make_unique<TNmbAccessorSet>(&FCatalog);
  return 0;
}

void TNmbCommand::BindParameters(const TNmbSqlVariableList& parameters) {
  // Every parameter the tree names gets a copy of the statement's variable
  // of that name (its type, when it has one); expressions prepared against
  // the context bind to the copies, which execution refreshes.
  for (const std::string& name : NmbGetParameterNames(*FSqlCommand)) {
    TNmbSqlVariable& own = FParameters.FindOrAdd(name);
    if (const TNmbSqlVariable* v = parameters.Find(name); v && v->DataType() && !own.DataType())
      own.SetDataType(v->DataType());
  }
}

int32_t TNmbCommand::InitExecution() {
  try {
    PrepareSyntax(2, kSetupPrepareOptions);
  } catch (const ENmbEngine& e) {
    Recorded(e);
    return kApiCannotPrepare;
  } catch (const std::exception& e) {
    FServices.LastError.SetLastError(52, {e.what()});
    return nmbApiException;
  }
  return FSubCommands ? FSubCommands->InitExecution() : 0;
}

int32_t TNmbCommand::Execute() { return FSubCommands ? FSubCommands->Execute() : 0; }

void TNmbCommand::Unprepare() {
  // The accessors go before the context that may refer to their tables.
  FAccessors.reset();
  FContext.reset();
  FSubCommands.reset();
}

void TNmbCommand::GetTouchedTables(TNmbTouchedTables& touched) const {
  if (FSubCommands) FSubCommands->GetTouchedTables(touched);
}

void TNmbCommand::UpdateParameterValues(const TNmbSqlVariableList& parameters) {
  for (int i = 0; i < FParameters.Count(); ++i) {
    TNmbSqlVariable& own = FParameters.Item(i);
    const TNmbSqlVariable* v = parameters.Find(own.Name());
    if (!v || !v->DataType()) {
      own.SetNull();
      continue;
    }
    NmbWithEngineErrors([&] { own.Assign(v->Value(), v->DataType()); });
  }
  if (FSubCommands) FSubCommands->UpdateParameterValues(parameters);
}

// ----------------------------------------------------------- command list

int32_t TNmbCommandList::Split() {
  for (auto& c : FItems)
    if (int32_t r = c->Split(); r < 0) return r;
  return 0;
}

int32_t TNmbCommandList::SetupTables(const TNmbSqlVariableList& parameters) {
  for (auto& c : FItems)
    if (int32_t r = c->SetupTables(parameters); r < 0) return r;
  return 0;
}

int32_t TNmbCommandList::InitExecution() {
  for (auto& c : FItems)
    if (int32_t r = c->InitExecution(); r < 0) return r;
  return 0;
}

int32_t TNmbCommandList::Execute() {
  int64_t sum = 0;
  for (auto& c : FItems) {
    if (c->IsCorrelated()) continue;
    int32_t r = c->Execute();
    if (r < 0) return r;
    sum += r;
  }
  return static_cast<int32_t>(std::min<int64_t>(sum, INT32_MAX));
}

void TNmbCommandList::Unprepare() {
  for (auto& c : FItems) c->Unprepare();
}

void TNmbCommandList::GetTouchedTables(TNmbTouchedTables& touched) const {
  for (auto& c : FItems) c->GetTouchedTables(touched);
}

void TNmbCommandList::UpdateParameterValues(const TNmbSqlVariableList& parameters) {
  for (auto& c : FItems) c->UpdateParameterValues(parameters);
}

}  // namespace nmb
