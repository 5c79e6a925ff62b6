// The data-definition commands: CREATE TABLE / INDEX / FULLTEXTINDEX, ALTER
// TABLE, DROP TABLE / INDEX and UPDATE INDEX.
//
// Setup opens the statement's table (writable; with its relation tables,
// except for UPDATE INDEX) when it exists already, so that the statement
// knows it as managed: restructured by the command itself, not locked by the
// statement. A table that does not exist yet is no failure at setup (an
// earlier command of the same text may create it); execution opens the table
// again and reports what it cannot find. CREATE TABLE opens nothing.
//
// Results of Execute: 0 on success; the failures are those of the statement
// kinds (-14 for a table the catalog refuses to create, -50 for CREATE INDEX
// on a table that cannot be opened, -16 for an unknown index, -1 for a table
// that is no open base table, -60 for ALTER naming an unknown column or a
// failed index rebuild or deletion); an engine error raised inside gives
// minus its code. Each records its reason as the session's last error.
#pragma once

#include "NmbCommand.h"

namespace nmb {

class TNmbDdlCommand : public TNmbCommand {
 public:
  using TNmbCommand::TNmbCommand;
  void GetTouchedTables(TNmbTouchedTables& touched) const override;
  int32_t Execute() final;
  void Unprepare() override;

 protected:
  int32_t DoSetupTables() override;
  // Whether setup opens the table, and with its relation tables.
  virtual bool OpensTableAtSetup() const { return true; }
  virtual bool WithRelationTables() const { return true; }
  // The statement's work; may raise ENmbEngine.
  virtual int32_t DoExecute() = 0;
  // The open base table of the statement, writable, or null.
  TNmbBaseTable* OpenTable(bool withRelTables) const;

  // The relation index found at setup, else 0.
  int16_t FRelIdx = 0;
};

// CREATE TABLE, CREATE [UNIQUE] INDEX and CREATE FULLTEXTINDEX.
class TNmbCreateCommand : public TNmbDdlCommand {
 public:
  using TNmbDdlCommand::TNmbDdlCommand;

 protected:
  bool OpensTableAtSetup() const override;
  int32_t DoExecute() override;

 private:
  int32_t CreateTable(const TNmbSqlCreateTableCommand& cmd);
  int32_t CreateIndex(const TNmbSqlCreateIndexCommand& cmd);
};

class TNmbAlterTableCommand : public TNmbDdlCommand {
 public:
  using TNmbDdlCommand::TNmbDdlCommand;

 protected:
  int32_t DoExecute() override;
};

// DROP TABLE and DROP INDEX.
class TNmbDropCommand : public TNmbDdlCommand {
 public:
  using TNmbDdlCommand::TNmbDdlCommand;

 protected:
  int32_t DoExecute() override;
};

// UPDATE [FULLTEXT]INDEX.
class TNmbUpdateIndexCommand : public TNmbDdlCommand {
 public:
  using TNmbDdlCommand::TNmbDdlCommand;

 protected:
  bool WithRelationTables() const override { return false; }
  int32_t DoExecute() override;
};

}  // namespace nmb
