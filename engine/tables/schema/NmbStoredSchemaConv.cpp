/*
 * Translates a table schema into its stored record and back. Going out, columns are walked in
 * order, and dynamic_cast adds the fields that only some column kinds have; keys, checks and
 * foreign keys follow as comma text. Coming back, column definitions are rebuilt, each is checked
 * against its stored size, and any type or size mismatch becomes a header-corrupt error. The
 * schema's level decides the text form of computed columns and check conditions in both
 * directions.
 */
#include "NmbStoredSchemaConv.h"

#include "NmbError.h"
#include "NmbText.h"

namespace nmb {

namespace {

// A linked table that is the table's own file (with ".nmbt" or ".dat") is
// stored without the extension.
std::string StripTableExt(const std::string& linked, const std::string& ownFile) {
  size_t dot = ownFile.find_last_of('.');
  std::string ownBase = dot == std::string::npos ? ownFile : ownFile.substr(0, dot);
  // With no own file name, as with the default empty argument, the link is stored unchanged.
  if (ownBase.empty()) return linked;
  for (const char* ext : {".nmbt", ".dat"})
    if (NmbSameText(linked, ownBase + ext)) return linked.substr(0, ownBase.size());
  return linked;
}

std::string FileNameOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

TNmbStoredSchema NmbToStoredSchema(const TNmbTableSchema& schema, int32_t capacity, const std::string& tableFileName) {
  const int level = schema.Level();
  TNmbStoredSchema s;
  s.Collation = schema.Collation();
  s.Capacity = capacity;
  for (int i = 0; i < schema.Columns.GetCount(); ++i) {
    const TNmbColumnDef& d = schema.Columns.GetColumnDef(i);
    TNmbStoredColumn c;
    c.Type = d.GetColumnType();
    c.Name = d.Name;
    c.Options = d.Options;
    c.Size = d.Size;
    if (d.Calculation) c.Computed = d.Calculation->StoredForm(level);
    if (auto* t = dynamic_cast<const TNmbTextColumnDef*>(&d)) c.Collation = t->CollationName;
    // A maximum length is stored only for string and wide string columns, even if the data type is
    // a TNmbStringType.
    if (auto* st = dynamic_cast<const TNmbStringType*>(d.DataType);
        st && (c.Type == nmbString || c.Type == nmbWideString))
      c.MaxLength = static_cast<int16_t>(st->MaxLength());
    if (auto* n = dynamic_cast<const TNmbNumberColumnDef*>(&d)) c.Scale = static_cast<uint8_t>(n->Scale());
    if (auto* t = dynamic_cast<const TNmbTimeColumnDef*>(&d)) c.Precision = static_cast<uint8_t>(t->Precision());
    if (auto* e = dynamic_cast<const TNmbEnumColumnDef*>(&d)) c.EnumItems = e->CalcEnumValueList(',');
    if (auto* a = dynamic_cast<const TNmbAdlColumnDef*>(&d))
      c.LinkedTable = a->LinkedTable == "@" ? a->LinkedTable : StripTableExt(a->LinkedTable, FileNameOf(tableFileName));
    if (auto* r = dynamic_cast<const TNmbRecordIdColumnDef*>(&d)) {
      s.RecordIdSpec = r->IndexSpec;
      // RecordIdInfo is set only when an index spec exists: 1 with cdoSpecial, 0 without it.
      if (!r->IndexSpec.empty()) s.RecordIdInfo = (d.Options & cdoSpecial) ? 1 : 0;
    }
    s.Columns.push_back(std::move(c));
  }
  s.RecordSize = static_cast<int16_t>(schema.Columns.RecordSize());
  for (int i = 0; i < schema.Keys.Count(); ++i) {
    const TNmbCandidateKeyDef& k = schema.Keys.GetNamedDef(i);
    s.Keys.push_back({k.IsPrimary, k.Name, k.ColumnNamesStr()});
  }
  for (int i = 0; i < schema.Checks.Count(); ++i) {
    const TNmbCheckDef& c = schema.Checks.GetNamedDef(i);
    s.Checks.push_back({c.Name, c.Condition ? c.Condition->StoredForm(level) : std::string()});
  }
  for (int i = 0; i < schema.ForeignKeys.Count(); ++i) {
    const TNmbForeignKeyDef& f = schema.ForeignKeys.GetNamedDef(i);
    // Foreign key columns are written with their "$" prefix, unlike ColumnNamesStr. The reading
    // constructor strips one "$" and adds one back.
    s.ForeignKeys.push_back({f.Name, NmbJoin(f.ColumnNames, ","), f.ParentTableName, NmbJoin(f.ParentColumnNames, ","),
                             static_cast<uint8_t>(f.UpdateAction), static_cast<uint8_t>(f.DeleteAction)});
  }
  return s;
}

int16_t NmbFromStoredSchema(TNmbLastError& err, const TNmbStoredSchema& stored, TNmbTableSchema& out) {
  const int level = out.Level();
  auto corrupt = [&] { return err.SetLastError(nmbErrHeaderCorrupt, std::initializer_list<TNmbArg>{}); };
  for (const TNmbStoredColumn& c : stored.Columns) {
    const TNmbDataType* type = nullptr;
    try {
      type = NmbStoredColumnType(c, level);
    } catch (const ENmbEngine&) {
      // An unknown stored type is reported as a corrupt header, so the exception does not leave
      // the function.
      return corrupt();
    }
    std::unique_ptr<TNmbColumnDef> def =
        CreateStringColumnDef(c.Name, type, c.Collation, static_cast<uint16_t>(c.Options));
    if (!def) return corrupt();
    def->Options = static_cast<uint16_t>(c.Options);
    if (auto* r = dynamic_cast<TNmbRecordIdColumnDef*>(def.get())) {
      r->IndexSpec = stored.RecordIdSpec;
      // The column count before Add is this column's 0-based position.
      out.RecordIdColumn = out.Columns.GetCount();
    }
    if (auto* a = dynamic_cast<TNmbAdlColumnDef*>(def.get())) a->LinkedTable = c.LinkedTable;
    if (!c.Computed.empty()) def->Calculation = TNmbCalculation::FromSource(c.Computed, level);
    out.Columns.Add(std::move(def));
    // The size the definition computes must equal the stored one. On a mismatch, this column has
    // already been added and out stays partly filled.
    if (out.Columns.GetColumnDef(out.Columns.GetCount() - 1).Size != c.Size) return corrupt();
  }
  for (const TNmbStoredKey& k : stored.Keys)
    out.Keys.Add(std::make_unique<TNmbCandidateKeyDef>(k.Name, k.IsPrimary, k.Columns));
  for (const TNmbStoredCheck& c : stored.Checks)
    out.Checks.Add(std::make_unique<TNmbCheckDef>(c.Name, TNmbCalculation::FromSource(c.Condition, level, true)));
  for (const TNmbStoredForeignKey& f : stored.ForeignKeys) {
    // Checked before the cast: an action above traCascade (3) has no enumerator, so the block
    // counts as corrupt.
    if (f.UpdateAction > traCascade || f.DeleteAction > traCascade) return corrupt();
    out.ForeignKeys.Add(std::make_unique<TNmbForeignKeyDef>(f.Name, f.Columns, f.ParentTable, f.ParentColumns,
                                                            static_cast<TNmbReferentialAction>(f.UpdateAction),
                                                            static_cast<TNmbReferentialAction>(f.DeleteAction)));
  }
  return 0;
}

}  // namespace nmb
