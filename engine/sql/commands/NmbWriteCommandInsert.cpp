// INSERT: a VALUES list, or the rows of a query source.
#include "NmbAccessor.h"
#include "NmbMessages.h"
#include "NmbServices.h"
#include "NmbWriteCommand.h"

namespace nmb {

namespace {

constexpr int kErrColumnCount = 57;
constexpr int32_t kApiCannotPrepare = -64;
constexpr int32_t kApiUnknownColumn = -10;

}  // namespace

int32_t TNmbInsertCommand::Split() {
  auto& cmd = dynamic_cast<TNmbSqlInsertCommand&>(*FSqlCommand);
  if (!cmd.FSourceQuery) return 0;
  return AddQuerySource(*cmd.FSourceQuery, "INSERT ... SELECT", FSource);
}

void TNmbInsertCommand::Unprepare() {
  FValues.clear();
  FSource = nullptr;
  TNmbWriteCommand::Unprepare();
}

int32_t TNmbInsertCommand::DoSetupTables() {
  if (int32_t r = TNmbWriteCommand::DoSetupTables(); r < 0) return r;
  auto& cmd = dynamic_cast<TNmbSqlInsertCommand&>(*FSqlCommand);
  if (!TargetColumns(cmd.FColumns)) return kApiUnknownColumn;
  if (FSource) return 0;  // the source's columns are known once it has run
  size_t n = cmd.FValues.size();
  int columns = FTable->Schema().Columns.GetCount();
  if (n == 0 || (!FFieldNos.empty() && FFieldNos.size() != n) || n > static_cast<size_t>(columns)) {
    FServices.LastError.SetLastError(kErrColumnCount, {});
    return kApiCannotPrepare;
  }
  if (FFieldNos.empty()) {
    // Without a column list the values fill the first columns in order. A
    // leading AutoInc column is numbered by the table: a list one value short
    // of the whole row starts after it, so that each value lands in the
    // column it was written for; a full row passes over its value.
    bool autoFirst = FTable->Schema().Columns.GetColumnDef(0).GetColumnType() == nmbRecordId;
    int first = autoFirst && n < static_cast<size_t>(columns) ? 2 : 1;
    for (size_t i = 0; i < n; ++i) {
      int no = first + static_cast<int>(i);
      bool skip = autoFirst && no == 1;
      FFieldNos.push_back(skip ? 0 : no);
    }
  }
  return 0;
}

void TNmbInsertCommand::PrepareSyntax(int phase, TNmbPrepareOptions options) {
  if (phase != 1 || FSource) return;
  auto& cmd = dynamic_cast<TNmbSqlInsertCommand&>(*FSqlCommand);
  FValues.clear();
  for (size_t i = 0; i < cmd.FValues.size(); ++i) {
    // The column types the value: a date column reads '2005-12-31' as a date.
    const TNmbDataType* ref = nullptr;
    if (int no = FFieldNos[i]; no > 0) ref = FTable->Schema().Columns.GetColumnDef(no - 1).DataType;
    FValues.push_back(NmbPrepareExpression(*cmd.FValues[i], *FContext, options, ref));
  }
}

namespace {

// Sets column `no` of the record being appended to `v` of `type`, or NULL.
int16_t StoreValue(TNmbAccessor& acc, int no, const TNmbDataValue& v, const TNmbDataType* type) {
  return !type || type->IsNull(v) ? acc.SetNull(no) : acc.SetValue(no, v, type);
}

// Posts the record being appended; a refused one is cancelled, leaving nothing.
int32_t PostOrCancel(TNmbAccessor& acc) {
  int32_t r = acc.Post();
  if (r < 0) acc.Cancel();
  return r;
}

}  // namespace

int32_t TNmbInsertCommand::DoExecute() {
  if (FSource) return CopyFromSource();
  TNmbAccessor& acc = *FAccessor;
  if (int16_t r = acc.Append(); r < 0) return r;
  for (size_t i = 0; i < FValues.size(); ++i) {
    int no = FFieldNos[i];
    if (no == 0) continue;
    if (int16_t r = StoreValue(acc, no, FValues[i]->Calculate(*FContext), FValues[i]->DataType()); r < 0) {
      acc.Cancel();
      return r;
    }
  }
  if (int32_t r = PostOrCancel(acc); r < 0) return r;
  return 1;
}

int32_t TNmbInsertCommand::CopyFromSource() {
  // The source has run with the sub-commands; its result relation is read
  // through an accessor of its own and each value is copied in its own type
  // (NULL stays NULL), never through text.
  int16_t resultIdx = FSource->ResultRelIdx();
  TNmbBaseTable* result = resultIdx > 0 ? FCatalog.GetBaseTable(resultIdx) : nullptr;
  if (!result) {
    FServices.LastError.SetLastError(nmbErrNotSupported, {std::string("INSERT from a query without a result table")});
    return nmbApiEngineError;
  }
  TNmbAccessor src(*result, "InsertSource", &FCatalog);
  std::vector<int> map = FFieldNos;  // target column per source column
  if (map.empty()) {
    int columns = FTable->Schema().Columns.GetCount();
    bool autoFirst = FTable->Schema().Columns.GetColumnDef(0).GetColumnType() == nmbRecordId;
    int n = src.FieldCount();
    int first = autoFirst && n < columns ? 2 : 1;
    for (int s = 0; s < n && first + s <= columns; ++s) map.push_back(autoFirst && first + s == 1 ? 0 : first + s);
  }
  TNmbAccessor& dest = *FAccessor;
  int32_t copied = 0;
  int32_t r = src.First();
  for (; r > 0; r = src.Next()) {
    if (int16_t a = dest.Append(); a < 0) return a;
    for (size_t s = 0; s < map.size() && static_cast<int>(s) < src.FieldCount(); ++s) {
      int d = map[s];
      if (d == 0) continue;
      TNmbDataValue v;
      int16_t rc = src.GetValue(static_cast<int>(s) + 1, v);
      const TNmbDataType* type = src.GetDataType(static_cast<int>(s) + 1);
      if (rc >= 0) rc = StoreValue(dest, d, v, type);
      if (rc < 0) {
        dest.Cancel();
        return rc;
      }
    }
    if (int32_t p = PostOrCancel(dest); p < 0) return p;
    ++copied;
  }
  if (r < 0 && r != -nmbErrRecordNotFound) return r;
  return copied;
}

}  // namespace nmb
