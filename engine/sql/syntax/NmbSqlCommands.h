// Statement nodes of the data-manipulation (INSERT, UPDATE, DELETE) and
// data-definition (CREATE, ALTER, DROP, UPDATE INDEX) statements. The query
// statement is TNmbSqlQuery in NmbSqlNodes.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "NmbCatalog.h"    // TNmbEncryptionMethod
#include "NmbNamedDefs.h"  // TNmbReferentialAction
#include "NmbSqlNodes.h"

namespace nmb {

// INSERT INTO table [(columns)] VALUES (values) | [VALUES] query.
// FColumns are bare column references.
class TNmbSqlInsertCommand : public TNmbSqlCommand {
 public:
  std::vector<std::unique_ptr<TNmbExpression>> FColumns;
  std::vector<std::unique_ptr<TNmbExpression>> FValues;
  std::unique_ptr<TNmbSqlQuery> FSourceQuery;
};

// UPDATE table SET column = value, ... [WHERE condition]. Per SET item the
// parallel entries of FExpressions and FSubQueries hold exactly one non-null
// value: an expression, or a parenthesised query.
class TNmbSqlUpdateCommand : public TNmbSqlCommand {
 public:
  std::vector<std::unique_ptr<TNmbExpression>> FColumns;
  std::vector<std::unique_ptr<TNmbExpression>> FExpressions;
  std::vector<std::unique_ptr<TNmbSqlQuery>> FSubQueries;
  std::unique_ptr<TNmbSearchCondition> FSearchCondition;
};

// DELETE FROM table [WHERE condition].
class TNmbSqlDeleteCommand : public TNmbSqlCommand {
 public:
  std::unique_ptr<TNmbSearchCondition> FSearchCondition;
};

// PRIMARY KEY (columns) or UNIQUE (columns), optionally named.
struct TNmbSqlKeyDef {
  std::string FName;
  bool FPrimary = false;
  std::vector<std::string> FColumnNames;
};

// FOREIGN KEY (columns) REFERENCES parent [(columns)] [ON ...], optionally named.
struct TNmbSqlForeignKeyDef {
  std::string FName;
  std::vector<std::string> FColumnNames;
  std::string FParentTable;
  std::vector<std::string> FParentColumnNames;
  TNmbReferentialAction FUpdateAction = traNone;  // the grammar gives NO ACTION or CASCADE
  TNmbReferentialAction FDeleteAction = traNone;
};

// CHECK (condition), optionally named.
class TNmbSqlCheckConstraint {
 public:
  std::string FName;
  std::unique_ptr<TNmbSearchCondition> FSearchCondition;
};

// The constraints a CREATE TABLE or ALTER TABLE adds.
struct TNmbSqlConstraints {
  std::vector<TNmbSqlKeyDef> FCandidateKeys;
  std::vector<TNmbSqlForeignKeyDef> FForeignKeys;
  std::vector<std::unique_ptr<TNmbSqlCheckConstraint>> FCheckConstraints;
};

// CREATE TABLE name [options] (elements).
class TNmbSqlCreateTableCommand : public TNmbSqlCommand, public TNmbSqlConstraints {
 public:
  int32_t FLevel = 6;
  TNmbEncryptionMethod FSecurityLevel = temDefault;
  std::string FKey;
  std::string FLanguage;
  int32_t FCapacity = 1000000;
  std::vector<std::unique_ptr<TNmbSqlColumnDefinition>> FColumnDefinitions;
};

// ALTER TABLE name [options] actions. Column actions are parallel entries of
// FColumnNames and FColumnDefinitions:
//   ADD:    ("", definition)
//   DROP:   (name, null)
//   MODIFY: (name, definition with a type)
//   RENAME: (name, definition of type sqlNone carrying the new name)
class TNmbSqlAlterTableCommand : public TNmbSqlCommand, public TNmbSqlConstraints {
 public:
  int32_t FLevel = 0;
  TNmbEncryptionMethod FEncryptionMethod = temNone;
  // Whether the text named an ENCRYPTION method: without one the table keeps
  // its own method and key (temNone alone cannot tell "keep" from "remove").
  bool FEncryptionGiven = false;
  std::string FKey;
  std::string FLanguage;
  std::vector<std::string> FColumnNames;
  std::vector<std::unique_ptr<TNmbSqlColumnDefinition>> FColumnDefinitions;
  std::vector<std::string> FDeletedConstraintNames;
};

// CREATE [UNIQUE] INDEX name ON table (column [ASC|DESC], ...).
class TNmbSqlCreateIndexCommand : public TNmbSqlCommand {
 public:
  std::string FIndexName;
  bool FUnique = false;
  std::vector<std::unique_ptr<TNmbSqlSortSpecification>> FSortSpecifications;
};

// CREATE FULLTEXTINDEX name ON table (columns) DICTIONARY name [CREATE] [UPDATE] [SEPARATORS text].
class TNmbSqlCreateFulltextIndexCommand : public TNmbSqlCommand {
 public:
  std::string FIndexName;
  std::vector<std::string> FFieldNames;
  std::string FDictionaryName;
  bool FCreateDictionary = false;
  bool FUpdateDictionary = false;
  std::string FSeparators;
};

// DROP TABLE name (FIndexName empty) or DROP [FULLTEXT]INDEX table.index.
class TNmbSqlDropCommand : public TNmbSqlCommand {
 public:
  std::string FIndexName;
};

// UPDATE [FULLTEXT]INDEX table.index ("*": every index).
class TNmbSqlUpdateIndexCommand : public TNmbSqlCommand {
 public:
  std::string FIndexName;
  bool FIsFulltext = false;
};

}  // namespace nmb
