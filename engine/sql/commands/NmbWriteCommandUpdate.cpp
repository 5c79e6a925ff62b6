// UPDATE: SET items over the row's own columns, parameters and subqueries.
#include "NmbAccessor.h"
#include "NmbMessages.h"
#include "NmbServices.h"
#include "NmbWriteCommand.h"

namespace nmb {

namespace {

// Returned by DoSetupTables when TargetColumns has already recorded code 50 for a SET target that
// names no column of the table.
constexpr int32_t kApiUnknownColumn = -10;
constexpr int32_t kApiCannotWriteRecord = -25;
constexpr int32_t kApiNotNow = -31;

}  // namespace

// UPDATE adds no query sub-command: each SET subquery is built from the context's subquery factory
// in PrepareSyntax instead.
int32_t TNmbUpdateCommand::Split() { return 0; }

void TNmbUpdateCommand::Unprepare() {
  FValues.clear();
  FSources.clear();
  TNmbWriteCommand::Unprepare();
}

int32_t TNmbUpdateCommand::DoSetupTables() {
  if (int32_t r = TNmbWriteCommand::DoSetupTables(); r < 0) return r;
  auto& cmd = dynamic_cast<TNmbSqlUpdateCommand&>(*FSqlCommand);
  if (!TargetColumns(cmd.FColumns)) return kApiUnknownColumn;
  return 0;
}

void TNmbUpdateCommand::PrepareSyntax(int phase, TNmbPrepareOptions options) {
  if (phase != 1) return;
  auto& cmd = dynamic_cast<TNmbSqlUpdateCommand&>(*FSqlCommand);
  FValues.clear();
  FSources.clear();
  // One slot in FValues and FSources per SET target. FFieldNos holds only no + 1 for a column
  // found, so FFieldNos[i] - 1 is a valid column index, and that column's type types the right
  // side.
  for (size_t i = 0; i < FFieldNos.size(); ++i) {
    const TNmbExpression* e = i < cmd.FExpressions.size() ? cmd.FExpressions[i].get() : nullptr;
    const TNmbSqlQuery* q = i < cmd.FSubQueries.size() ? cmd.FSubQueries[i].get() : nullptr;
    const TNmbDataType* ref = FTable->Schema().Columns.GetColumnDef(FFieldNos[i] - 1).DataType;
    FValues.push_back(e ? NmbPrepareExpression(*e, *FContext, options, ref) : nullptr);
    // A subquery is made only when the item has no expression, so at most one of the two slots of
    // an item is set.
    FSources.push_back(!e && q ? FContext->SubQueries(*q, *FContext) : nullptr);
  }
  PrepareCondition(cmd.FSearchCondition.get(), options);
}

// Which slot is set decides the path. An expression gives its own value, and a value its type
// calls NULL comes back as null. A subquery item is opened again for each call and writes into
// `holder`.
const TNmbDataValue* TNmbUpdateCommand::ItemValue(size_t i, TNmbDataValue& holder, const TNmbDataType*& type) {
  if (FValues[i]) {
    const TNmbDataValue& v = FValues[i]->Calculate(*FContext);
    type = FValues[i]->DataType();
    return type && !type->IsNull(v) ? &v : nullptr;
  }
  // A subquery item takes the first column of the first row of its result
  // for the record bound in the context; a result without rows sets NULL.
  TNmbSubQueryValues* values = FSources[i].get();
  // Neither an expression nor a subquery was prepared for this item: the error is raised, and
  // DoExecute's catch cancels the edit.
  if (!values) throw ENmbEngine::Fmt(nmbErrNotSupported, {std::string("UPDATE ... SET without a value")});
  values->Open(*FContext);
  type = values->ColumnType();
  if (!values->Next(holder)) return nullptr;
  return type->IsNull(holder) ? nullptr : &holder;
}

int32_t TNmbUpdateCommand::DoExecute() {
  // An empty table updates nothing, and CollectRecords is not run.
  if (FTable->RecordCount() == 0) return 0;
  TNmbAccessor& acc = *FAccessor;
  int32_t updated = 0;
  std::vector<uint8_t> orig;
  // The record numbers are all taken before the first change, so an updated row that matches again
  // is not revisited.
  for (int32_t r : CollectRecords()) {
    acc.Reset();
    if (int32_t g = acc.GotoRecord(r); g < 0) return g;
    const uint8_t* rec = acc.GetRecord();
    if (!rec) return -FServices.LastError.Get().Code;
    // Every right side reads the record as it was before this update.
    orig.assign(rec, rec + acc.RecordSize());
    // The context reads the copy, not the accessor's buffer, so a column set by an earlier item
    // does not leak into a later right side: SET a = b, b = a swaps the two values.
    FContext->SetRecord(FTableNo, orig.data());
    // The record cannot be edited now. The context is unbound so it holds no pointer into `orig`,
    // and -31 ends the statement.
    if (acc.Edit() < 0) {
      FContext->SetRecord(FTableNo, nullptr);
      return kApiNotNow;
    }
    bool ok = true;
    try {
      for (size_t i = 0; ok && i < FFieldNos.size(); ++i) {
        TNmbDataValue holder;
        const TNmbDataType* type = nullptr;
        const TNmbDataValue* v = ItemValue(i, holder, type);
        ok = (v ? acc.SetValue(FFieldNos[i], *v, type) : acc.SetNull(FFieldNos[i])) >= 0;
      }
    } catch (...) {
      FContext->SetRecord(FTableNo, nullptr);
      acc.Cancel();
      throw;
    }
    FContext->SetRecord(FTableNo, nullptr);
    // A failed SetValue/SetNull or Post cancels this record and stops with -25. Rows updated
    // before it stay updated, and their count is not returned.
    if (!ok || acc.Post() < 0) {
      acc.Cancel();
      return kApiCannotWriteRecord;
    }
    ++updated;
  }
  // Leaves the accessor without the position of the last updated record.
  acc.Reset();
  return updated;
}

}  // namespace nmb
