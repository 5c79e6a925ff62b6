/*
 * Runs parsed data-definition statements directly against the catalog, without command objects.
 * NmbSqlExecuteText parses a text one statement at a time and passes each to NmbSqlExecuteCommand.
 * That function picks a handler by the statement's dynamic type, and each handler opens the named
 * table itself and records the reason for any failure as the last error. NmbSqlTableSchemaText
 * goes the other way and turns an existing table back into SQL text. Engine exceptions raised in
 * any of these become negative results through Recorded.
 */
#include "NmbSqlExecute.h"

#include "NmbCatalog.h"
#include "NmbMessages.h"
#include "NmbServices.h"
#include "NmbSqlCommands.h"
#include "NmbSqlCondition.h"
#include "NmbSqlDdl.h"
#include "NmbSqlParser.h"
#include "NmbSqlSchemaText.h"

namespace nmb {

namespace {

// The negated code of an engine error, recorded unless it was already.
int32_t Recorded(TNmbServices& services, const ENmbEngine& e) {
  // SetLastError gives back the negated code it stored. If the error had already been recorded,
  // the code from the last-error store is negated and used instead.
  int16_t r = services.LastError.SetLastError(e);
  if (r == -kNmbErrAlreadyRecorded) r = static_cast<int16_t>(-services.LastError.Get().Code);
  return r;
}

// Every table a statement opens is asked for with write rights.
constexpr uint16_t kAllRights = kNmbRightsWrite;
constexpr int32_t kApiCannotOpenTable = -1;
constexpr int32_t kApiInvalidIndexName = -16;
constexpr int32_t kApiSyntaxError = -59;
constexpr int32_t kApiCommandFailed = -60;

// The open base table `name` of the statement, writable, or null.
TNmbBaseTable* OpenStatementTable(TNmbCatalog& catalog, const std::string& name, bool withRelTables) {
  // TryOpenTable gives a relation index above 0 on success. A result of 0 or below becomes null.
  int16_t idx = catalog.TryOpenTable(name, "", kAllRights, withRelTables, true);
  return idx > 0 ? catalog.GetBaseTable(idx) : nullptr;
}

int32_t CreateTable(TNmbCatalog& catalog, TNmbServices& services, const TNmbSqlCreateTableCommand& cmd) {
  std::unique_ptr<TNmbTableDefinition> def;
  if (NmbSqlTableDefinition(services.LastError, cmd, def) < 0) return nmbApiCouldNotCreateTable;
  // The key is copied out before the schema is moved. Only def->Schema is moved, so the encryption
  // method and capacity read on the next call are still intact.
  std::string key = def->Key;
  auto schema = std::make_unique<TNmbTableSchema>(std::move(def->Schema));
  if (catalog.CreateTable(cmd.FTableName, std::move(schema), def->EncryptionMethod, key, def->Capacity, {}, rfmAll) < 0)
    return nmbApiCouldNotCreateTable;
  // The new table joins the session, as every table a statement touches.
  int16_t idx = catalog.AddTable(cmd.FTableName, key, kAllRights, false);
  return idx < 0 ? nmbApiCouldNotCreateTable : 0;
}

int32_t CreateIndex(TNmbCatalog& catalog, TNmbServices& services, const TNmbSqlCreateIndexCommand& cmd) {
  TNmbBaseTable* t = OpenStatementTable(catalog, cmd.FTableName, true);
  // The result is whatever SetLastError returns for code 50, naming the table.
  if (!t) return services.LastError.SetLastError(50, {cmd.FTableName});
  TNmbIndexDefinition def;
  if (int16_t r = NmbSqlIndexDefinition(services.LastError, cmd, t->Schema(), def); r < 0) return r;
  int16_t r = t->CreateUserIndex(def.Name, def.Specification, def.Unique, 0);
  return r < 0 ? r : 0;
}

int32_t AlterTable(TNmbCatalog& catalog, TNmbServices& services, const TNmbSqlAlterTableCommand& cmd) {
  TNmbBaseTable* t = OpenStatementTable(catalog, cmd.FTableName, true);
  if (!t) return kApiCannotOpenTable;
  // Rebuilds the table's current definition from the open table: its level, collation, name,
  // capacity, key and a cloned schema. The encryption method is set to temNone whatever the table
  // uses.
  TNmbTableDefinition old(t->Level(), t->Schema().Collation());
  old.TableName = t->Name();
  old.Capacity = t->Capacity();
  old.EncryptionMethod = temNone;
  old.Key = t->Key();
  old.Schema = std::move(*NmbCloneSchema(t->Schema()));
  std::unique_ptr<TNmbTableDefinition> def;
  TNmbTransferVector transfer;
  if (int16_t r = NmbSqlAlterTableDefinition(services.LastError, cmd, old, def, transfer); r < 0) return r;
  // Level and collation are read before the schema is moved into its new owner. Read after the
  // move, they would come from a moved-from schema.
  int level = def->Schema.Level();
  std::string collation = def->Schema.Collation();
  int32_t capacity = def->Capacity;
  std::string key = def->Key;
  TNmbEncryptionMethod method = def->EncryptionMethod;
  auto schema = std::make_unique<TNmbTableSchema>(std::move(def->Schema));
  // The catalog's result is passed through unchanged.
  return catalog.AlterTable(t->RelIdx(), collation, method, key, level, capacity, std::move(schema), transfer);
}

int32_t Drop(TNmbCatalog& catalog, TNmbServices& services, const TNmbSqlDropCommand& cmd) {
  // An empty index name means DROP TABLE, and any other name means DROP INDEX on that table. A
  // negative catalog result passes through, and zero or positive becomes 0.
  if (cmd.FIndexName.empty()) {
    int16_t r = catalog.DeleteTable(cmd.FTableName, "", rfmAll);
    return r < 0 ? r : 0;
  }
  TNmbBaseTable* t = OpenStatementTable(catalog, cmd.FTableName, true);
  if (!t) return kApiCannotOpenTable;
  if (t->FindIndex(cmd.FIndexName) < 0) {
    services.LastError.SetLastError(36, {cmd.FIndexName});
    return kApiInvalidIndexName;
  }
  return t->DeleteIndex(cmd.FIndexName) < 0 ? kApiCommandFailed : 0;
}

int32_t UpdateIndex(TNmbCatalog& catalog, TNmbServices& services, const TNmbSqlUpdateIndexCommand& cmd) {
  // The table is opened without its relation tables. The full-text check comes after the open, so
  // a missing table is reported with code 88 before any full-text refusal.
  TNmbBaseTable* t = OpenStatementTable(catalog, cmd.FTableName, false);
  if (!t) {
    services.LastError.SetLastError(88, {cmd.FTableName});
    return kApiCannotOpenTable;
  }
  if (cmd.FIsFulltext) {
    services.LastError.SetLastError(nmbErrNotSupported, {std::string("full-text indexes")});
    return nmbApiEngineError;
  }
  // "*" regenerates every index of the table. Any other name must match an existing index.
  if (cmd.FIndexName == "*") return t->RegenIndex() < 0 ? kApiCommandFailed : 0;
  if (t->FindIndex(cmd.FIndexName) < 0) {
    services.LastError.SetLastError(36, {cmd.FIndexName});
    return kApiInvalidIndexName;
  }
  return t->RebuildIndex(cmd.FIndexName) < 0 ? kApiCommandFailed : 0;
}

// Same refusal as the command classes record: the statement kind followed by " (not built yet)".
int32_t NotBuiltYet(TNmbServices& services, const char* what) {
  services.LastError.SetLastError(nmbErrNotSupported, {std::string(what) + " (not built yet)"});
  return nmbApiEngineError;
}

}  // namespace

int32_t NmbSqlExecuteCommand(TNmbCatalog& catalog, TNmbServices& services, TNmbSqlCommand& command) {
  // Statements compile defaults, computed columns and checks, and the
  // tables they write enforce them.
  NmbInstallSqlExpressions();
  // The first matching dynamic_cast wins. Only ENmbEngine is caught here, so any other exception
  // reaches the caller.
  try {
    if (auto* c = dynamic_cast<TNmbSqlCreateTableCommand*>(&command)) return CreateTable(catalog, services, *c);
    if (auto* c = dynamic_cast<TNmbSqlCreateIndexCommand*>(&command)) return CreateIndex(catalog, services, *c);
    if (auto* c = dynamic_cast<TNmbSqlCreateFulltextIndexCommand*>(&command)) {
      // NmbSqlFulltextIndexDefinition always records a not-supported error, so CREATE
      // FULLTEXTINDEX always ends as nmbApiEngineError.
      int16_t r = NmbSqlFulltextIndexDefinition(services.LastError, *c);
      return r < 0 ? int32_t(nmbApiEngineError) : 0;
    }
    if (auto* c = dynamic_cast<TNmbSqlAlterTableCommand*>(&command)) return AlterTable(catalog, services, *c);
    if (auto* c = dynamic_cast<TNmbSqlDropCommand*>(&command)) return Drop(catalog, services, *c);
    if (auto* c = dynamic_cast<TNmbSqlUpdateIndexCommand*>(&command)) return UpdateIndex(catalog, services, *c);
    if (dynamic_cast<TNmbSqlQuery*>(&command)) return NotBuiltYet(services, "queries");
    if (dynamic_cast<TNmbSqlInsertCommand*>(&command)) return NotBuiltYet(services, "INSERT");
    if (dynamic_cast<TNmbSqlUpdateCommand*>(&command)) return NotBuiltYet(services, "UPDATE");
    if (dynamic_cast<TNmbSqlDeleteCommand*>(&command)) return NotBuiltYet(services, "DELETE");
    // Any command kind not listed above is refused in the same way under a generic name.
    return NotBuiltYet(services, "this statement");
  } catch (const ENmbEngine& e) {
    return Recorded(services, e);
  }
}

int32_t NmbSqlExecuteText(TNmbCatalog& catalog, TNmbServices& services, const std::string& text) {
  NmbInstallSqlExpressions();
  TSqlParser parser;
  parser.SetStatementText(text);
  try {
    // Each statement runs before the next one is parsed. The parser gets the catalog, so a later
    // statement can see a table an earlier one created.
    for (auto cmd = parser.ParseFirstStatement(&catalog); cmd; cmd = parser.ParseNextStatement(&catalog)) {
      int32_t r = NmbSqlExecuteCommand(catalog, services, *cmd);
      // Execution stops at the first negative result. Statements that already ran stay done.
      if (r < 0) return r;
    }
    return 0;
  } catch (const ESqlParser& e) {
    services.LastError.SetLastError(e);
    // Syntax errors always give -59, whatever code the parser recorded.
    return kApiSyntaxError;
  } catch (const ENmbEngine& e) {
    return Recorded(services, e);
  }
}

int32_t NmbSqlTableSchemaText(TNmbCatalog& catalog, TNmbServices& services, const std::string& tableName,
                              std::string& out) {
  try {
    // FindRltnIdx gives 0 for a table that is not open. That table is opened here with no rights,
    // and only a table opened here is closed afterwards.
    int16_t idx = catalog.FindRltnIdx(tableName);
    bool opened = false;
    if (idx == 0) {
      idx = catalog.OpenTable(tableName, "", 0, false, false);
      if (idx < 0) return kApiCannotOpenTable;
      opened = true;
    }
    TNmbBaseTable* t = catalog.GetBaseTable(idx);
    if (!t) return kApiCannotOpenTable;
    std::vector<TNmbIndexDefinition> indexes;
    for (int k = 0; k < t->IndexCount(); ++k) {
      // System indexes are left out, so only user indexes get CREATE INDEX text.
      if (t->IndexIsSystem(k)) continue;
      indexes.push_back({t->IndexName(k), t->IndexSpec(k, false), t->IndexIsUnique(k)});
    }
    std::vector<std::string> statements;
    // The table is closed before the result is checked, so a failed text build does not leave the
    // temporary relation open.
    int16_t r = NmbSqlSchemaText(services.LastError, t->Name(), t->Schema(), indexes, statements);
    if (opened) catalog.CloseRelation(idx, false, true);
    if (r < 0) return nmbApiEngineError;
    // out is replaced only on success. On failure it keeps its previous content.
    out.clear();
    for (const std::string& s : statements) out += s + "\n";
    return 0;
  } catch (const ENmbEngine& e) {
    return Recorded(services, e);
  }
}

}  // namespace nmb
