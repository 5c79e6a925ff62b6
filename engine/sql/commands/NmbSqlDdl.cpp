// CREATE TABLE, CREATE INDEX and CREATE FULLTEXTINDEX to definitions, and
// the pieces ALTER TABLE shares with them (NmbSqlDdlAlter.cpp).
#include "NmbSqlDdl.h"

#include "NmbError.h"
#include "NmbIdentifiers.h"
#include "NmbSortDef.h"
#include "NmbSqlDdlShared.h"
#include "NmbSqlText.h"
#include "NmbStoredSchemaConv.h"

namespace nmb {

namespace ddl {

// For example, {"a","b"} gives "a,b", with no spaces.
std::string JoinNames(const std::vector<std::string>& names) { return NmbJoin(names, ","); }

void RequireSqlLevel(const TNmbTableSchema& schema, const std::string& what) {
  // Levels 4 and below throw, so SQL expressions need level 5 or above.
  if (schema.Level() <= 4)
    throw ENmbEngine::Fmt(nmbErrNotSupported,
                          {what + " written in SQL at table level " + std::to_string(schema.Level()) +
                           " (tables below level 5 keep procedure-language expressions only)"});
}

int16_t AddSqlColumn(TNmbLastError& err, TNmbTableSchema& schema, const TNmbSqlColumnDefinition& d,
                     const std::string& name) {
  const int type = GetNmbType(d.FSqlType);
  // The type is looked up before this check, but only used after it.
  if (d.FSqlType == sqlNone) return err.SetLastError(144, {name});
  uint16_t options = 0;
  // An auto-increment column never becomes nullable. For such a column the flag instead sets
  // cdoSpecial.
  if (d.FSqlType == sqlAutoInc) {
    if (d.FMayBeNull) options |= cdoSpecial;  // UNIQUE
  } else if (d.FMayBeNull) {
    options |= cdoNullable;
  }
  std::string source;
  if (d.FExpression) {
    if (!d.FExpressionIsDefault) options |= cdoComputed;
    // Defaults below level 4 are the schema's own refusal (117).
    if (!(schema.Level() <= 3 && d.FExpressionIsDefault))
      RequireSqlLevel(schema,
                      std::string(d.FExpressionIsDefault ? "Default" : "Computed") + " value of \"" + name + "\"");
    source = GetSqlText(*d.FExpression);
  }
  std::string text;
  int32_t param = 0;
  // param means the size for strings, the precision for floats and times, and the start value for
  // record ids. All other types carry only their text.
  switch (type) {
    case nmbString:
    case nmbWideString:
      param = d.FSize;
      text = d.FStringParam;
      break;
    case nmbFloat:
    case nmbTime:
      param = d.FPrecision;
      break;
    case nmbRecordId:
      param = d.FPrecision;  // the start value
      text = d.FStringParam;
      // Square brackets become braces, so "[a]" is stored as "{a}".
      for (char& c : text) c = c == '[' ? '{' : c == ']' ? '}' : c;
      break;
    default:
      text = d.FStringParam;  // collation, enumeration items or linked table
      break;
  }
  return schema.AddColumn(err, name, type, source, text, options, param);
}

TNmbSortDef ParseSpecification(const TNmbStoredSchema& stored, int level, const std::string& spec, bool unique) {
  return NmbParseSortSpecification(spec, stored, level, unique);
}

int16_t CheckColumnSet(TNmbLastError& err, const std::string& tableName, const TNmbTableSchema& schema) {
  // A table without columns is refused with code 117 and the text "No columns".
  if (schema.Columns.GetCount() == 0) return err.SetLastError(117, {tableName, "No columns"});
  int recordIds = 0, relations = 0;
  for (int i = 0; i < schema.Columns.GetCount(); ++i) {
    const int type = schema.Columns.GetColumnDef(i).GetColumnType();
    recordIds += type == nmbRecordId;
    relations += type == nmbRelation;
  }
  // Checked in this order, and the first failure wins. At most one record-id column is allowed,
  // relation columns may not exceed kNmbMaxLinkColumns, and any relation column needs a record-id
  // column.
  if (recordIds > 1) return err.SetLastError(76, std::initializer_list<TNmbArg>{});
  if (relations > kNmbMaxLinkColumns) return err.SetLastError(73, std::initializer_list<TNmbArg>{});
  if (relations > 0 && recordIds == 0) return err.SetLastError(64, {tableName});
  return 0;
}

int16_t RefuseConstraintsBelowLevel4(TNmbLastError& err, const std::string& tableName, const TNmbTableSchema& schema,
                                     bool anyConstraint) {
  // Called before any column is added, using the level the schema was built with.
  if (schema.Level() <= 3 && anyConstraint) return err.SetLastError(117, {tableName, "Checks"});
  return 0;
}

void AddSqlCheck(TNmbTableSchema& schema, const TNmbSqlCheckConstraint& c) {
  // The message names the check when it has a name.
  RequireSqlLevel(schema, c.FName.empty() ? std::string("Check constraint") : "Check constraint \"" + c.FName + "\"");
  schema.Checks.Add(std::make_unique<TNmbCheckDef>(
      c.FName, std::make_unique<TNmbCondition>(tckSql, GetSqlText(*c.FSearchCondition), true)));
}

void AddSqlForeignKey(TNmbTableSchema& schema, const TNmbSqlForeignKeyDef& f) {
  schema.ForeignKeys.Add(std::make_unique<TNmbForeignKeyDef>(f.FName, JoinNames(f.FColumnNames), f.FParentTable,
                                                             JoinNames(f.FParentColumnNames), f.FUpdateAction,
                                                             f.FDeleteAction));
}

std::string KeyIndexName(const TNmbCandidateKeyDef& key, int position) {
  if (!key.Name.empty()) return key.Name;
  // An unnamed primary key gets "sys_Primary". Other unnamed keys get their position in Keys,
  // counting the primary key too: an unnamed second key gives "sys_Unique1".
  return key.IsPrimary ? "sys_Primary" : "sys_Unique" + std::to_string(position);
}

}  // namespace ddl

using namespace ddl;

std::string NmbStoredIndexSpecification(const TNmbTableSchema& schema, const std::string& spec, bool unique) {
  // Callers run this inside a try block for ENmbEngine.
  const TNmbStoredSchema stored = NmbToStoredSchema(schema);
  return ParseSpecification(stored, schema.Level(), spec, unique)
      .CalcSpecification(&stored, sfStoredNames, schema.Level());
}

std::vector<TNmbIndexDefinition> NmbImpliedIndexes(const TNmbTableSchema& schema) {
  const TNmbStoredSchema stored = NmbToStoredSchema(schema);
  const int level = schema.Level();
  std::vector<TNmbIndexDefinition> out;
  std::vector<TNmbSortDef> defs;
  // Found by name, or by an equal definition in ascending order.
  auto known = [&](const std::string& name, const TNmbSortDef& def, bool byName) {
    for (size_t i = 0; i < out.size(); ++i) {
      if (byName && NmbSameText(out[i].Name, name)) return true;
      bool ascending = true;
      for (const TNmbSortLevel& l : defs[i].Levels) ascending = ascending && !l.Descending;
      if (!defs[i].Calculated && !def.Calculated && ascending && defs[i].Levels == def.Levels) return true;
    }
    return false;
  };
  auto add = [&](const std::string& name, const std::string& spec, bool unique, bool byName = true) {
    TNmbSortDef def = ParseSpecification(stored, level, spec, unique);
    // The index found first wins, so the order below matters. A foreign key on (a) added after a
    // primary key on (a) adds no second index.
    if (known(name, def, byName)) return;
    out.push_back({name, def.CalcSpecification(&stored, sfStoredNames, level), unique});
    defs.push_back(std::move(def));
  };
  for (int i = 0; i < schema.Keys.Count(); ++i) {
    const TNmbCandidateKeyDef& key = schema.Keys.GetNamedDef(i);
    add(KeyIndexName(key, i), key.ColumnNamesNmb(), true);
  }
  if (schema.RecordIdColumn >= 0) {
    const auto& rid = static_cast<const TNmbRecordIdColumnDef&>(schema.Columns.GetColumnDef(schema.RecordIdColumn));
    // The record-id column always gets the unique index "sys_Inr".
    add("sys_Inr", "${" + rid.Name + "}", true);
    // sys_Id is unique only when the column has cdoSpecial.
    if (!rid.IndexSpec.empty()) add("sys_Id", rid.IndexSpec, (rid.Options & cdoSpecial) != 0);
  }
  int links = 0;
  for (int i = 0; i < schema.Columns.GetCount(); ++i) {
    const TNmbColumnDef& c = schema.Columns.GetColumnDef(i);
    if (c.GetColumnType() == nmbLink && !(c.Options & cdoSpecial))
      add("sys_In" + std::to_string(++links), "${" + c.Name + "}", false);
  }
  for (int i = 0; i < schema.ForeignKeys.Count(); ++i) {
    const TNmbForeignKeyDef& fk = schema.ForeignKeys.GetNamedDef(i);
    // The index is named "sys_FK" plus the foreign key's name. NmbNameConstraints runs before this
    // in NmbSqlTableDefinition.
    add("sys_FK" + fk.Name, fk.ColumnNamesStr(), false, false);
  }
  return out;
}

int16_t NmbSqlTableDefinition(TNmbLastError& err, const TNmbSqlCreateTableCommand& cmd,
                              std::unique_ptr<TNmbTableDefinition>& out) {
  try {
    // The fields are filled before the name check. On any failure, out is left untouched.
    auto def = std::make_unique<TNmbTableDefinition>(cmd.FLevel, cmd.FLanguage);
    TNmbTableSchema& schema = def->Schema;
    def->TableName = cmd.FTableName;
    def->EncryptionMethod = cmd.FSecurityLevel;
    def->Key = cmd.FKey;
    def->Capacity = cmd.FCapacity;
    // An empty table name is refused with code 173.
    if (cmd.FTableName.empty()) return err.SetLastError(173, {cmd.FTableName});
    const bool anyConstraint =
        !cmd.FCandidateKeys.empty() || !cmd.FCheckConstraints.empty() || !cmd.FForeignKeys.empty();
    // Constraints are refused before any column is parsed.
    if (int16_t r = RefuseConstraintsBelowLevel4(err, cmd.FTableName, schema, anyConstraint)) return r;
    for (const auto& c : cmd.FColumnDefinitions)
      if (int16_t r = AddSqlColumn(err, schema, *c, c->FColumnName)) return r;
    // The column set is checked before keys are added, since keys name columns.
    if (int16_t r = CheckColumnSet(err, cmd.FTableName, schema)) return r;
    for (const TNmbSqlKeyDef& k : cmd.FCandidateKeys)
      if (int16_t r = schema.AddKey(err, k.FName, k.FPrimary, JoinNames(k.FColumnNames))) return r;
    for (const auto& c : cmd.FCheckConstraints) AddSqlCheck(schema, *c);
    for (const TNmbSqlForeignKeyDef& f : cmd.FForeignKeys) AddSqlForeignKey(schema, f);
    // Runs before the implied indexes are derived, because the foreign-key index names use the
    // constraint names.
    NmbNameConstraints(schema.Checks, schema.ForeignKeys);
    def->Indexes = NmbImpliedIndexes(schema);
    out = std::move(def);
    return 0;
  } catch (const ENmbEngine& e) {
    // Exceptions from RequireSqlLevel or from parsing a specification are recorded here and become
    // the result.
    return err.SetLastError(e);
  }
}

int16_t NmbSqlIndexDefinition(TNmbLastError& err, const TNmbSqlCreateIndexCommand& cmd, const TNmbTableSchema& schema,
                              TNmbIndexDefinition& out) {
  // The extension is stripped before the name is validated against the table's level.
  const std::string name = NmbStripIndexExtension(cmd.FIndexName);
  if (!NmbIsValidUserIndexName(name, schema.Level())) return err.SetLastError(176, {name});
  std::string spec;
  for (const auto& s : cmd.FSortSpecifications) {
    const std::string& item = s->FColumnNameOrIdx;
    int col = schema.Columns.Find(item);
    size_t dot = item.find('.');
    // An unqualified lookup comes first. A failed one is retried without the prefix when the
    // prefix names the statement's table: "orders.id" on table orders finds column id.
    if (col < 0 && dot != std::string::npos && NmbSameText(item.substr(0, dot), cmd.FTableName))
      col = schema.Columns.Find(item.substr(dot + 1));
    if (!spec.empty()) spec += ",";
    // A descending item gets a "-" prefix.
    if (!s->FAsc) spec += "-";
    // A column number, or a name the table lacks, is left to the
    // specification's own rules (a number is a column position).
    spec += col >= 0 ? "${" + schema.Columns.GetColumnDef(col).Name + "}" : item;
  }
  try {
    // NmbStoredIndexSpecification may raise, which is why it runs inside the try block.
    out = {name, NmbStoredIndexSpecification(schema, spec, cmd.FUnique), cmd.FUnique};
    return 0;
  } catch (const ENmbEngine& e) {
    return err.SetLastError(e);
  }
}

int16_t NmbSqlFulltextIndexDefinition(TNmbLastError& err, const TNmbSqlCreateFulltextIndexCommand& cmd) {
  // Always records not-supported, naming the index in the message.
  return err.SetLastError(nmbErrNotSupported, {"full-text indexes (CREATE FULLTEXTINDEX " + cmd.FIndexName + ")"});
}

}  // namespace nmb
