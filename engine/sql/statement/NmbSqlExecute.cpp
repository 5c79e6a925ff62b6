/*
 * Runs an SQL text once through a temporary statement, and builds the SQL text that recreates a
 * table; both turn engine exceptions into recorded negative codes. Execution goes text, prepare,
 * execute, stopping at the first negative step. The schema text comes from a found or freshly
 * opened table, its non-system indexes and NmbSqlSchemaText.
 */
#include "NmbSqlExecute.h"

#include "NmbCatalog.h"
#include "NmbMessages.h"
#include "NmbServices.h"
#include "NmbSqlSchemaText.h"
#include "NmbStatement.h"

namespace nmb {

namespace {

// The negated code of an engine error, recorded unless it was already.
int32_t Recorded(TNmbServices& services, const ENmbEngine& e) {
  int16_t r = services.LastError.SetLastError(e);
  // When the error was recorded before, the earlier recorded error's code is returned negated
  // instead of the already-recorded marker.
  if (r == -kNmbErrAlreadyRecorded) r = static_cast<int16_t>(-services.LastError.Get().Code);
  return r;
}

constexpr int32_t kApiCannotOpenTable = -1;
constexpr int32_t kApiCannotExecute = -60;

}  // namespace

int32_t NmbSqlExecuteText(TNmbCatalog& catalog, TNmbServices& services, const std::string& text) {
  try {
    TNmbStatement statement(catalog, services);
    if (int16_t r = statement.SetText(text); r < 0) return r;
    // Prepare only reports -64, so the statement's first negative phase result is returned
    // instead.
    if (statement.Prepare(0) < 0) return statement.LastPrepareResult();
    int32_t r = statement.Execute();
    // The command's own code says more than "cannot execute".
    return r == kApiCannotExecute ? statement.LastCommandResult() : r;
  } catch (const ENmbEngine& e) {
    return Recorded(services, e);
  }
}

int32_t NmbSqlTableSchemaText(TNmbCatalog& catalog, TNmbServices& services, const std::string& tableName,
                              std::string& out) {
  try {
    int16_t idx = catalog.FindRltnIdx(tableName);
    bool opened = false;
    // A found index of 0 means the table is not open; it is opened here and closed after the text
    // is built.
    if (idx == 0) {
      idx = catalog.OpenTable(tableName, "", 0, false, false);
      if (idx < 0) return kApiCannotOpenTable;
      opened = true;
    }
    TNmbBaseTable* t = catalog.GetBaseTable(idx);
    if (!t) return kApiCannotOpenTable;
    std::vector<TNmbIndexDefinition> indexes;
    for (int k = 0; k < t->IndexCount(); ++k) {
      // System indexes get no CREATE INDEX text.
      if (t->IndexIsSystem(k)) continue;
      indexes.push_back({t->IndexName(k), t->IndexSpec(k, false), t->IndexIsUnique(k)});
    }
    std::vector<std::string> statements;
    int16_t r = NmbSqlSchemaText(services.LastError, t->Name(), t->Schema(), indexes, statements);
    // Closing comes before the result check, so a failed text build still closes a table opened
    // here.
    if (opened) catalog.CloseRelation(idx, false, true);
    if (r < 0) return nmbApiEngineError;
    out.clear();
    // Each statement ends with a line break: two statements A and B give "A\nB\n".
    for (const std::string& s : statements) out += s + "\n";
    return 0;
  } catch (const ENmbEngine& e) {
    return Recorded(services, e);
  }
}

}  // namespace nmb
