// The write commands' common part (target table, condition, the records to
// work on) and DELETE.
#include "NmbWriteCommand.h"

#include <algorithm>
#include <functional>

#include "NmbAccessor.h"
#include "NmbMessages.h"
#include "NmbServices.h"
#include "NmbSqlCondition.h"
#include "NmbText.h"

namespace nmb {

namespace {

constexpr int kErrUnknownIdentifier = 50;
constexpr int kErrTableNotFound = 88;
constexpr int32_t kApiCommandFailed = -60;

// The column name of a reference without its qualifier.
std::string Unqualified(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

}  // namespace

// ------------------------------------------------------------------- base

void TNmbWriteCommand::GetTouchedTables(TNmbTouchedTables& touched) const {
  TNmbDmlCommand::GetTouchedTables(touched);
  TNmbTouchedTables::Add(touched.Written, FTargetRelIdx);
}

int32_t TNmbWriteCommand::DoSetupTables() {
  if (int32_t r = TNmbDmlCommand::DoSetupTables(); r < 0) return r;
  const std::string& name = FSqlCommand->FTableName;
  int16_t idx = FCatalog.TryOpenTable(name, "", kNmbRightsWrite, true, true);
  TNmbBaseTable* t = idx > 0 ? FCatalog.GetBaseTable(idx) : nullptr;
  if (!t) {
    // A table that is there but cannot be opened keeps the catalog's reason.
    if (idx >= 0 || idx == -nmbErrFileNotFound) FServices.LastError.SetLastError(kErrTableNotFound, {name});
    return nmbApiCannotOpenTable;
  }
  FTable = t;
  FTargetRelIdx = idx;
  FAccessor = &FAccessors->Create(*t, idx, "WriteCommand");
  FTableNo = FContext->AddBaseTable(*t);
  // Subqueries of the conditions and values run through the query layer.
  FContext->SubQueries = NmbQuerySubQueryFactory(FCatalog, FServices, &FParameters);
  return 0;
}

void TNmbWriteCommand::Unprepare() {
  FCondition.reset();
  FCondTree.reset();
  FAccessor = nullptr;
  FTable = nullptr;
  FTargetRelIdx = 0;
  FFieldNos.clear();
  TNmbDmlCommand::Unprepare();
}

int32_t TNmbWriteCommand::Execute() {
  try {
    if (int32_t r = TNmbDmlCommand::Execute(); r < 0) return r;
    if (FContext) ++FContext->Runs;
    return NmbWithEngineErrors([&] { return DoExecute(); });
  } catch (const ENmbEngine& e) {
    if (FAccessor && FAccessor->State() != esBrowse) FAccessor->Cancel();
    return Recorded(e);
  }
}

void TNmbWriteCommand::PrepareCondition(const TNmbSearchCondition* cond, TNmbPrepareOptions options) {
  FCondition.reset();
  FCondTree.reset();
  if (!cond) return;
  FCondTree = cond->Clone();
  NmbOptimizeCondition(*FCondTree);
  FCondition = NmbPrepareCondition(*FCondTree, *FContext, options);
}

bool TNmbWriteCommand::TargetColumns(const std::vector<std::unique_ptr<TNmbExpression>>& columns) {
  FFieldNos.clear();
  for (const auto& column : columns) {
    const std::string* name = column->BareColumnName();
    std::string text = name ? *name : std::string("?");
    int no = FTable->Schema().Columns.Find(text);
    if (no < 0) no = FTable->Schema().Columns.Find(Unqualified(text));
    if (no < 0) {
      FServices.LastError.SetLastError(kErrUnknownIdentifier, {text});
      return false;
    }
    FFieldNos.push_back(no + 1);
  }
  return true;
}

int32_t TNmbWriteCommand::AddQuerySource(const TNmbSqlQuery& query, const char* use, TNmbQuery*& sub) {
  // A copy: the syntax node keeps its query for the next preparation.
  auto cmd = std::make_unique<TNmbQuery>(FCatalog, FServices, query.Clone());
  sub = cmd.get();
  SubCommands().Add(std::move(cmd));
  int32_t r = sub->Split();
  if (r < 0 && FServices.LastError.Get().Code == nmbErrNotSupported)
    FServices.LastError.SetLastError(nmbErrNotSupported, {std::string(use) + " needs queries (not built yet)"});
  return r;
}

std::vector<int32_t> TNmbWriteCommand::CollectRecords() {
  TNmbAccessor& acc = *FAccessor;
  acc.Reset();
  std::vector<int32_t> out;
  auto must = [](int32_t r) {
    if (r < 0) throw ENmbEngine::AlreadyRecorded();  // by the accessor or the table
  };
  if (FCondition) {
    // The condition's best index limits the walk to the key range that can
    // hold matches; the condition itself then decides each record. Bounds
    // are inclusive whatever the comparison: the range only has to hold
    // every match, and the texts they travel as must not narrow it.
    TNmbIndexBounds b;
    int ix = NmbFindBestIndexAndBounds(*FCondition, *FContext, FTableNo, *FTable, b);
    if (ix >= 0 && b.Empty) return out;
    if (ix >= 0 && b.KeyType && b.KeyType->ColumnType() != nmbFloat) {
      TNmbRangeBound lower, upper;
      if (b.HasLower) lower.Values.emplace_back(b.KeyType->ConvertToString(b.Lower));
      if (b.HasUpper) upper.Values.emplace_back(b.KeyType->ConvertToString(b.Upper));
      // The chosen index leads with an ascending level: the bounds are in
      // its order as they are.
      must(acc.SetRange(ix, lower, upper));
    }
    TNmbCondNode& cond = *FCondition;
    TNmbExprContext& ctx = *FContext;
    int no = FTableNo;
    acc.SetFilter([&cond, &ctx, no](const uint8_t* rec) {
      ctx.SetRecord(no, rec);
      return cond.Evaluate(ctx) == tbvTrue;
    });
  }
  int32_t r = acc.First();
  for (; r > 0; r = acc.Next()) out.push_back(acc.RecordNo());
  acc.Reset();  // drops the filter, which refers to this frame
  if (r < 0 && r != -nmbErrRecordNotFound) must(r);
  return out;
}

// ----------------------------------------------------------------- DELETE

void TNmbDeleteCommand::PrepareSyntax(int phase, TNmbPrepareOptions options) {
  if (phase != 1) return;
  PrepareCondition(dynamic_cast<TNmbSqlDeleteCommand&>(*FSqlCommand).FSearchCondition.get(), options);
}

bool TNmbDeleteCommand::EmptiesWholeTable() { return !FCondition && FTable && !HasForeignKeys(); }

bool TNmbDeleteCommand::MustDeleteRowByRow() { return FServices.IsolationLevel != tilNone || HasForeignKeys(); }

bool TNmbDeleteCommand::HasForeignKeys() {
  if (FTable->Schema().ForeignKeys.Count() > 0) return true;
  for (int16_t idx : FCatalog.ActiveRelations()) {
    TNmbBaseTable* t = FCatalog.GetBaseTable(idx);
    if (!t || !t->GetActive() || !t->HasSchema()) continue;
    const auto& fks = t->Schema().ForeignKeys;
    for (int i = 0; i < fks.Count(); ++i)
      if (NmbSameText(fks.GetNamedDef(i).ParentTableName, FTable->Name())) return true;
  }
  return false;
}

int32_t TNmbDeleteCommand::DeleteRecords(std::vector<int32_t> records) {
  std::sort(records.begin(), records.end(), std::greater<>());
  int32_t deleted = 0;
  bool failed = false;
  TNmbAccessor& acc = *FAccessor;
  for (int32_t r : records) {
    // A cascading rule may have taken rows of this table with it.
    if (r > FTable->RecordCount()) continue;
    acc.Reset();
    if (acc.GotoRecord(r) < 0 || acc.DeleteRecord() < 0) {
      failed = true;
      continue;
    }
    ++deleted;
  }
  acc.Reset();
  return deleted == 0 && failed ? kApiCommandFailed : deleted;
}

int32_t TNmbDeleteCommand::DoExecute() {
  if (FCondition) return DeleteRecords(CollectRecords());
  if (!MustDeleteRowByRow()) return FTable->ClearDat();
  std::vector<int32_t> all;
  for (int32_t r = FTable->RecordCount(); r >= 1; --r) all.push_back(r);
  return DeleteRecords(std::move(all));
}

}  // namespace nmb
