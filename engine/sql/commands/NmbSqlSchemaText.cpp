/*
 * Turns a table schema and its index definitions back into SQL statements: one CREATE TABLE, then
 * one CREATE INDEX per user index. SqlDefinition rebuilds the column definition the parser would
 * have produced, so that NmbSqlColumnTypeText can write the type. ColumnText, ActionText and the
 * two public text builders add defaults, constraints and index levels. Anything SQL cannot express
 * raises ENmbEngine with nmbErrNotSupported through CannotWrite. NmbSqlSchemaText catches that,
 * records it in `err`, and returns what SetLastError gives.
 */
#include "NmbSqlSchemaText.h"

#include "NmbError.h"
#include "NmbIdentifiers.h"
#include "NmbSortDef.h"
#include "NmbSqlText.h"
#include "NmbStoredSchemaConv.h"

namespace nmb {

namespace {

// Every refusal in this file ends here. Being [[noreturn]] lets callers such as ActionText end a
// switch branch with it and return nothing.
[[noreturn]] void CannotWrite(const std::string& what) {
  throw ENmbEngine::Fmt(nmbErrNotSupported, {"CREATE statement for " + what});
}

// Writes each name through NmbSqlNameText, separated by ", " inside parentheses; for example {"a",
// "b"} gives "(a, b)" when neither name needs quoting.
std::string Names(const std::vector<std::string>& names) {
  std::string r = "(";
  for (size_t i = 0; i < names.size(); ++i) r += (i ? ", " : "") + NmbSqlNameText(names[i]);
  return r + ")";
}

// The statement's own definition of a column, as the parser would build it.
std::unique_ptr<TNmbSqlColumnDefinition> SqlDefinition(const TNmbColumnDef& c) {
  // FMayBeNull starts from the column's nullability; only the AUTOINC branch overrides it.
  auto def = std::make_unique<TNmbSqlColumnDefinition>();
  TNmbSqlColumnDefinition& s = *def;
  s.FColumnName = c.Name;
  s.FMayBeNull = c.GetNullable();
  const std::string what = "column \"" + c.Name + "\"";
  auto collation = [&]() {
    auto* t = dynamic_cast<const TNmbTextColumnDef*>(&c);
    return t ? t->CollationName : std::string();
  };
  switch (c.GetColumnType()) {
    case nmbString:
    case nmbWideString:
      s.FSqlType = c.GetColumnType() == nmbString ? sqlChar : sqlWChar;
      s.FSize = dynamic_cast<const TNmbStringType&>(*c.DataType).MaxLength();
      s.FStringParam = collation();
      break;
    case nmbMemo:
    case nmbWideMemo:
      // Memos get no FStringParam here, so a memo collation would be lost in the text and is
      // refused instead.
      if (!collation().empty()) CannotWrite(what + " (a memo with its own collation)");
      s.FSqlType = c.GetColumnType() == nmbMemo ? sqlLongVarChar : sqlLongVarWChar;
      break;
    case nmbFloat:
      s.FSqlType = sqlDouble;
      // Float is written as DOUBLE, with the column's scale carried in FPrecision.
      s.FPrecision = static_cast<const TNmbNumberColumnDef&>(c).Scale();
      break;
    case nmbTime:
      s.FSqlType = sqlTime;
      s.FPrecision = static_cast<const TNmbTimeColumnDef&>(c).Precision();
      break;
    case nmbEnum: {
      const auto& e = static_cast<const TNmbEnumColumnDef&>(c);
      // SQL lists only the item names, so the values must run 1, 2, 3 in order. With values 1, 2,
      // 4, the third item is refused.
      for (size_t i = 0; i < e.Items().size(); ++i)
        if (e.Items()[i].Value != static_cast<int32_t>(i + 1)) CannotWrite(what + " (enumeration values of its own)");
      s.FSqlType = sqlEnum;
      s.FStringParam = e.CalcEnumValueList(',');
      break;
    }
    case nmbRecordId: {
      const auto& r = static_cast<const TNmbRecordIdColumnDef&>(c);
      // The statement turns "[" and "]" into "{" and "}".
      if (r.IndexSpec.find_first_of("[]") != std::string::npos) CannotWrite(what + " (\"[\" in its indication)");
      s.FSqlType = sqlAutoInc;
      s.FStringParam = r.IndexSpec;
      s.FPrecision = r.StartValue;
      // For AUTOINC, FMayBeNull carries the column's special flag rather than its nullability.
      s.FMayBeNull = (c.Options & cdoSpecial) != 0;
      break;
    }
    case nmbLink:
    case nmbRelation:
      // A link or relation with the special flag has no SQL form and is refused.
      if (c.Options & cdoSpecial) CannotWrite(what + " (a link with the special flag)");
      s.FSqlType = c.GetColumnType() == nmbLink ? sqlLink : sqlRelation;
      s.FStringParam = static_cast<const TNmbAdlColumnDef&>(c).LinkedTable;
      break;
    case nmbInt16:
      s.FSqlType = sqlSmallInt;
      break;
    case nmbByte:
      s.FSqlType = sqlByte;
      break;
    case nmbBoolean:
      s.FSqlType = sqlBoolean;
      break;
    case nmbDate:
      s.FSqlType = sqlDate;
      break;
    case nmbBlob:
      s.FSqlType = sqlLongVarBinary;
      break;
    case nmbLongInt:
      s.FSqlType = sqlInteger;
      break;
    case nmbDateTime:
      s.FSqlType = sqlTimeStamp;
      break;
    case nmbInt64:
      s.FSqlType = sqlBigInt;
      break;
    case nmbGuid:
      s.FSqlType = sqlGuid;
      break;
    default:
      // Any other column type is refused, and its type number appears in the message.
      CannotWrite(what + " (type " + std::to_string(c.GetColumnType()) + ")");
  }
  return def;
}

std::string ColumnText(const TNmbColumnDef& c) {
  // The type comes from SqlDefinition, so a column refused there makes the whole statement fail.
  std::string r = NmbSqlNameText(c.Name) + " " + NmbSqlColumnTypeText(*SqlDefinition(c));
  if (!c.Calculation) return r;
  const std::string what = "column \"" + c.Name + "\"";
  if (c.Calculation->Kind != tckSql) CannotWrite(what + " (a procedure-language calculation)");
  // SQL offers only SET (computed) and DEFAULT, so a value computed on append has no text.
  if ((c.Options & cdoComputed) && (c.Options & cdoOnAppend)) CannotWrite(what + " (a value computed on append)");
  // The expression is rewritten without a column map, so names stay as stored.
  return r + ((c.Options & cdoComputed) ? " SET " : " DEFAULT ") + NmbSqlRewriteExpression(c.Calculation->Source);
}

// Returns nullptr for no action so the caller leaves the clause out; every other action except
// CASCADE is refused.
const char* ActionText(TNmbReferentialAction a, const std::string& what) {
  switch (a) {
    case traNone:
      return nullptr;
    case traCascade:
      return "CASCADE";
    default:
      CannotWrite(what + " (a referential action other than NO ACTION and CASCADE)");
  }
}

// An unnamed constraint is written without a CONSTRAINT clause.
std::string Constraint(const std::string& name) {
  return name.empty() ? std::string() : "CONSTRAINT " + NmbSqlNameText(name) + " ";
}

}  // namespace

std::string NmbSqlCreateTableText(const std::string& tableName, const TNmbTableSchema& schema) {
  std::string r = "CREATE TABLE " + NmbSqlNameText(tableName);
  // Level 6 is the default, so the LEVEL clause appears only for other levels.
  if (schema.Level() != 6) r += " LEVEL " + std::to_string(schema.Level());
  if (!schema.Collation().empty()) r += " COLLATE " + NmbSqlNameText(schema.Collation());
  std::vector<std::string> items;
  for (int i = 0; i < schema.Columns.GetCount(); ++i) items.push_back(ColumnText(schema.Columns.GetColumnDef(i)));
  for (int i = 0; i < schema.Keys.Count(); ++i) {
    const TNmbCandidateKeyDef& k = schema.Keys.GetNamedDef(i);
    items.push_back(Constraint(k.Name) + (k.IsPrimary ? "PRIMARY KEY " : "UNIQUE ") + Names(k.ColumnNames));
  }
  for (int i = 0; i < schema.Checks.Count(); ++i) {
    const TNmbCheckDef& c = schema.Checks.GetNamedDef(i);
    // A check that is missing its condition, or whose condition is procedure language, cannot be
    // written.
    if (!c.Condition || c.Condition->Kind != tckSql) CannotWrite("check \"" + c.Name + "\" (not an SQL condition)");
    items.push_back(Constraint(c.Name) + "CHECK (" + NmbSqlRewriteCondition(c.Condition->Source) + ")");
  }
  for (int i = 0; i < schema.ForeignKeys.Count(); ++i) {
    const TNmbForeignKeyDef& f = schema.ForeignKeys.GetNamedDef(i);
    const std::string what = "foreign key \"" + f.Name + "\"";
    // The child column names come from the comma list the key stores, split into names.
    std::string t = Constraint(f.Name) + "FOREIGN KEY " + Names(NmbSplitCommaList(f.ColumnNamesStr())) +
                    " REFERENCES " + NmbSqlNameText(f.ParentTableName);
    // The parent column list is written only when the key names parent columns.
    if (!f.ParentColumnNames.empty()) t += " " + Names(NmbSplitCommaList(f.ParentColumnNamesStr()));
    if (const char* a = ActionText(f.DeleteAction, what)) t += std::string(" ON DELETE ") + a;
    if (const char* a = ActionText(f.UpdateAction, what)) t += std::string(" ON UPDATE ") + a;
    items.push_back(t);
  }
  // A table with no columns and no constraints would give "()", so it is refused.
  if (items.empty()) CannotWrite("table \"" + tableName + "\" (no columns)");
  r += " (\n";
  // Each item goes on its own indented line, with a comma after every item but the last.
  for (size_t i = 0; i < items.size(); ++i) r += "  " + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
  return r + ");";
}

std::string NmbSqlCreateIndexText(const std::string& tableName, const TNmbTableSchema& schema,
                                  const TNmbIndexDefinition& index) {
  // The stored specification is parsed against the stored form of the schema to recover its
  // levels. An expression index has no levels to list, so it is refused.
  const TNmbStoredSchema stored = NmbToStoredSchema(schema);
  const TNmbSortDef def = NmbParseSortSpecification(index.Specification, stored, schema.Level(), index.Unique);
  if (def.Calculated) CannotWrite("index \"" + index.Name + "\" (an expression index)");
  std::string r = std::string(index.Unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + NmbSqlNameText(index.Name) +
                  " ON " + NmbSqlNameText(tableName) + " (";
  for (size_t i = 0; i < def.Levels.size(); ++i) {
    // Level columns are 1-based positions in the stored column list.
    r += (i ? ", " : "") + NmbSqlNameText(stored.Columns[def.Levels[i].Column - 1].Name);
    if (def.Levels[i].Descending) r += " DESC";
  }
  return r + ");";
}

int16_t NmbSqlSchemaText(TNmbLastError& err, const std::string& tableName, const TNmbTableSchema& schema,
                         const std::vector<TNmbIndexDefinition>& indexes, std::vector<std::string>& out) {
  try {
    std::vector<std::string> texts{NmbSqlCreateTableText(tableName, schema)};
    for (const TNmbIndexDefinition& index : indexes) {
      // Only user index names are written; the system indexes follow from the CREATE TABLE
      // statement itself.
      if (NmbClassifyIndexName(NmbStripIndexExtension(index.Name), schema.Level()) != tikUser) continue;
      texts.push_back(NmbSqlCreateIndexText(tableName, schema, index));
    }
    // `out` is set only when every text was written.
    out = std::move(texts);
    return 0;
  } catch (const ENmbEngine& e) {
    return err.SetLastError(e);
  }
}

}  // namespace nmb
