/*
 * Command objects for the data-definition statements. DoSetupTables opens the statement's table
 * when it already exists and keeps its relation index, which GetTouchedTables then reports as
 * managed. Execute runs the base command's execution and then the subclass's DoExecute, turning
 * engine exceptions into recorded negative results. Each DoExecute opens the table again through
 * OpenTable and works on the parsed statement in FSqlCommand, cast to the kind it handles.
 * Unprepare forgets the index that setup found.
 */
#include "NmbDdlCommand.h"

#include "NmbMessages.h"
#include "NmbServices.h"
#include "NmbSqlDdl.h"

namespace nmb {

namespace {

constexpr uint16_t kAllRights = kNmbRightsWrite;
constexpr int32_t kApiInvalidIndexName = -16;
constexpr int32_t kApiCommandFailed = -60;

}  // namespace

// ------------------------------------------------------------------- base

int32_t TNmbDdlCommand::DoSetupTables() {
  // When the base setup fails, it stops the command before any table is opened.
  if (int32_t r = TNmbCommand::DoSetupTables(); r < 0) return r;
  if (!OpensTableAtSetup()) return 0;
  // A table that is not there yet is looked for again when the command runs.
  int16_t idx = FCatalog.TryOpenTable(FSqlCommand->FTableName, "", kAllRights, WithRelationTables(), true);
  // A failed or zero open leaves FRelIdx at 0, and setup still succeeds.
  FRelIdx = idx > 0 ? idx : 0;
  return 0;
}

void TNmbDdlCommand::Unprepare() {
  // Cleared so that GetTouchedTables no longer names the table once the command is unprepared.
  FRelIdx = 0;
  TNmbCommand::Unprepare();
}

void TNmbDdlCommand::GetTouchedTables(TNmbTouchedTables& touched) const {
  TNmbCommand::GetTouchedTables(touched);
  TNmbTouchedTables::Add(touched.Managed, FRelIdx);
}

int32_t TNmbDdlCommand::Execute() {
  try {
    // A failure in the base execution is returned without running DoExecute.
    if (int32_t r = TNmbCommand::Execute(); r < 0) return r;
    return DoExecute();
  } catch (const ENmbEngine& e) {
    return Recorded(e);
  }
}

TNmbBaseTable* TNmbDdlCommand::OpenTable(bool withRelTables) const {
  // FRelIdx is not used; the catalog is asked again at each call. This also finds a table that did
  // not exist at setup.
  int16_t idx = FCatalog.TryOpenTable(FSqlCommand->FTableName, "", kAllRights, withRelTables, true);
  return idx > 0 ? FCatalog.GetBaseTable(idx) : nullptr;
}

// ----------------------------------------------------------------- CREATE

bool TNmbCreateCommand::OpensTableAtSetup() const {
  // Only CREATE TABLE skips opening at setup. The index-creating statements open their table.
  return dynamic_cast<const TNmbSqlCreateTableCommand*>(FSqlCommand.get()) == nullptr;
}

int32_t TNmbCreateCommand::DoExecute() {
  if (auto* c = dynamic_cast<TNmbSqlCreateTableCommand*>(FSqlCommand.get())) return CreateTable(*c);
  if (auto* c = dynamic_cast<TNmbSqlCreateIndexCommand*>(FSqlCommand.get())) return CreateIndex(*c);
  // A command of any other type makes this reference cast throw std::bad_cast, which Execute's
  // handler for ENmbEngine does not catch.
  auto& c = dynamic_cast<TNmbSqlCreateFulltextIndexCommand&>(*FSqlCommand);
  return NmbSqlFulltextIndexDefinition(FServices.LastError, c) < 0 ? int32_t(nmbApiEngineError) : 0;
}

int32_t TNmbCreateCommand::CreateTable(const TNmbSqlCreateTableCommand& cmd) {
  // "~" names belong to the engine: a restructuring builds the new table
  // under one and an open of the database settles what one left behind.
  if (!cmd.FTableName.empty() && cmd.FTableName[0] == '~') {
    FServices.LastError.SetLastError(173, {cmd.FTableName});
    return nmbApiCouldNotCreateTable;
  }
  std::unique_ptr<TNmbTableDefinition> def;
  if (NmbSqlTableDefinition(FServices.LastError, cmd, def) < 0) return nmbApiCouldNotCreateTable;
  std::string key = def->Key;
  auto schema = std::make_unique<TNmbTableSchema>(std::move(def->Schema));
  // def stays valid after the schema move, so its encryption method and capacity are still read
  // from it.
  if (FCatalog.CreateTable(cmd.FTableName, std::move(schema), def->EncryptionMethod, key, def->Capacity, {}, rfmAll) <
      0)
    return nmbApiCouldNotCreateTable;
  // The new table joins the session, as every table a statement touches.
  int16_t idx = FCatalog.AddTable(cmd.FTableName, key, kAllRights, false);
  return idx < 0 ? nmbApiCouldNotCreateTable : 0;
}

int32_t TNmbCreateCommand::CreateIndex(const TNmbSqlCreateIndexCommand& cmd) {
  TNmbBaseTable* t = OpenTable(true);
  // The result is what SetLastError returns for code 50.
  if (!t) return FServices.LastError.SetLastError(50, {cmd.FTableName});
  TNmbIndexDefinition def;
  if (int16_t r = NmbSqlIndexDefinition(FServices.LastError, cmd, t->Schema(), def); r < 0) return r;
  int16_t r = t->CreateUserIndex(def.Name, def.Specification, def.Unique, 0);
  return r < 0 ? r : 0;
}

// ------------------------------------------------------------------ ALTER

int32_t TNmbAlterTableCommand::DoExecute() {
  auto& cmd = dynamic_cast<TNmbSqlAlterTableCommand&>(*FSqlCommand);
  TNmbBaseTable* t = OpenTable(true);
  if (!t) return nmbApiCannotOpenTable;
  TNmbTableDefinition old(t->Level(), t->Schema().Collation());
  old.TableName = t->Name();
  old.Capacity = t->Capacity();
  // temNone is used whatever encryption the table has.
  old.EncryptionMethod = temNone;
  old.Key = t->Key();
  old.Schema = std::move(*NmbCloneSchema(t->Schema()));
  std::unique_ptr<TNmbTableDefinition> def;
  TNmbTransferVector transfer;
  if (int16_t r = NmbSqlAlterTableDefinition(FServices.LastError, cmd, old, def, transfer); r < 0) return r;
  // These values are copied out before def->Schema is moved below. Reading them afterwards would
  // read a moved-from schema.
  int level = def->Schema.Level();
  std::string collation = def->Schema.Collation();
  int32_t capacity = def->Capacity;
  std::string key = def->Key;
  TNmbEncryptionMethod method = def->EncryptionMethod;
  auto schema = std::make_unique<TNmbTableSchema>(std::move(def->Schema));
  return FCatalog.AlterTable(t->RelIdx(), collation, method, key, level, capacity, std::move(schema), transfer);
}

// ------------------------------------------------------------------- DROP

int32_t TNmbDropCommand::DoExecute() {
  auto& cmd = dynamic_cast<TNmbSqlDropCommand&>(*FSqlCommand);
  // An empty index name drops the whole table. A negative catalog result passes through.
  if (cmd.FIndexName.empty()) {
    int16_t r = FCatalog.DeleteTable(cmd.FTableName, "", rfmAll);
    return r < 0 ? r : 0;
  }
  TNmbBaseTable* t = OpenTable(true);
  if (!t) return nmbApiCannotOpenTable;
  if (t->FindIndex(cmd.FIndexName) < 0) {
    FServices.LastError.SetLastError(36, {cmd.FIndexName});
    return kApiInvalidIndexName;
  }
  return t->DeleteIndex(cmd.FIndexName) < 0 ? kApiCommandFailed : 0;
}

// ----------------------------------------------------------- UPDATE INDEX

int32_t TNmbUpdateIndexCommand::DoExecute() {
  auto& cmd = dynamic_cast<TNmbSqlUpdateIndexCommand&>(*FSqlCommand);
  // Opened without relation tables, as WithRelationTables says for this command.
  TNmbBaseTable* t = OpenTable(false);
  if (!t) {
    FServices.LastError.SetLastError(88, {cmd.FTableName});
    return nmbApiCannotOpenTable;
  }
  if (cmd.FIsFulltext) {
    FServices.LastError.SetLastError(nmbErrNotSupported, {std::string("full-text indexes")});
    return nmbApiEngineError;
  }
  // "*" regenerates all indexes of the table.
  if (cmd.FIndexName == "*") return t->RegenIndex() < 0 ? kApiCommandFailed : 0;
  if (t->FindIndex(cmd.FIndexName) < 0) {
    FServices.LastError.SetLastError(36, {cmd.FIndexName});
    return kApiInvalidIndexName;
  }
  return t->RebuildIndex(cmd.FIndexName) < 0 ? kApiCommandFailed : 0;
}

}  // namespace nmb
