/*
 * Checks the conversion of a table schema to a stored schema, to block bytes and back, and one
 * refusal. Fill builds a schema with one column of every type plus keys, checks and foreign keys.
 * The round trip runs NmbToStoredSchema, NmbCheckStoredSchema, NmbWriteSchemaBlock,
 * NmbReadSchemaBlock and NmbFromStoredSchema in that order, then compares every column and
 * converts once more to compare stored forms. The second test builds a stored column whose size
 * contradicts its precision and expects NmbFromStoredSchema to reject it.
 */
#include <gtest/gtest.h>

#include "NmbDefinitions.h"
#include "NmbStoredSchemaConv.h"

using namespace nmb;

namespace {

// Add takes extra before source, while AddColumn takes source before extra. An ASSERT here leaves
// only Add, not the calling test.
void Add(TNmbTableSchema& s, TNmbLastError& err, const std::string& name, int type, uint16_t options = 0,
         int32_t param = 0, const std::string& extra = {}, const std::string& source = {}) {
  ASSERT_EQ(s.AddColumn(err, name, type, source, extra, options, param), 0) << name << ": " << err.Get().Msg;
}

// A schema with a column of every type, each per-type item, keys, checks and foreign keys.
void Fill(TNmbTableSchema& s, TNmbLastError& err) {
  const uint16_t n = cdoNullable;
  // The extra text "${id}" becomes RecordIdSpec in the stored schema and IndexSpec on the
  // read-back column.
  Add(s, err, "id", nmbRecordId, cdoSpecial, 1, "${id}");
  Add(s, err, "short", nmbString, n, 255, "French_CS_AI");
  Add(s, err, "long", nmbString, 0, 256);
  // The source "7" is stored as Computed even though cdoComputed is not set.
  Add(s, err, "i16", nmbInt16, n, 0, {}, "7");
  Add(s, err, "f", nmbFloat, n, 4);
  Add(s, err, "b", nmbByte, n);
  Add(s, err, "ok", nmbBoolean, 0);
  Add(s, err, "d", nmbDate, n);
  Add(s, err, "m", nmbMemo, n, 0, "German");
  Add(s, err, "e", nmbEnum, n, 0, "rot,grün,blau");
  Add(s, err, "l", nmbLink, 0, 0, "Kunden");
  // Naming the table's own file makes this a self link, stored as "Orders" once the table path is
  // known.
  Add(s, err, "self", nmbLink, 0, 0, "Orders.nmbt");
  Add(s, err, "bl", nmbBlob, n);
  Add(s, err, "r", nmbRelation, 0, 0, "@");
  Add(s, err, "t2", nmbTime, n, 1);
  Add(s, err, "t4", nmbTime, n, 4);
  Add(s, err, "li", nmbLongInt, n | cdoComputed | cdoOnAppend, 0, {}, "@Now()");
  Add(s, err, "dt", nmbDateTime, n);
  Add(s, err, "ws", nmbWideString, n, 20, "Greek");
  Add(s, err, "wm", nmbWideMemo, n);
  Add(s, err, "i64", nmbInt64, n);
  Add(s, err, "g", nmbGuid, n);
  ASSERT_EQ(s.AddKey(err, "pk", true, "id"), 0) << err.Get().Msg;
  ASSERT_EQ(s.AddKey(err, "u_name", false, "short,long"), 0) << err.Get().Msg;
  s.Checks.Add(std::make_unique<TNmbCheckDef>("positive", TNmbCalculation::FromSource("i16 > 0", 6, true)));
  // The leading "@" is not kept in the source: it comes back as "i16 > 1" with kind tckProcedure,
  // while the first check stays tckSql.
  s.Checks.Add(std::make_unique<TNmbCheckDef>("old", TNmbCalculation::FromSource("@i16 > 1", 6, true)));
  s.ForeignKeys.Add(std::make_unique<TNmbForeignKeyDef>("FK1", "l", "Kunden", "id", traCascade, traSetNull));
  s.ForeignKeys.Add(std::make_unique<TNmbForeignKeyDef>("fk2", "li,i16", "Orders", "li,i16", traNone, traSetDefault));
}

}  // namespace

// Schema -> stored schema -> block bytes -> stored schema -> schema gives the
// same definitions: the same shared type objects, options, sizes, positions,
// calculations and per-type items.
TEST(StoredSchema, EveryColumnTypeAndItemRoundTripsThroughTheBlock) {
  TNmbLastError err;
  TNmbTableSchema s(6);
  Fill(s, err);
  // The table path "/data/Orders.nmbt" is what lets column 11's link be recognised as the table
  // itself.
  TNmbStoredSchema stored = NmbToStoredSchema(s, 5000, "/data/Orders.nmbt");
  EXPECT_EQ(stored.Columns[11].LinkedTable, "Orders");  // the table itself, stored without extension
  EXPECT_EQ(stored.Columns[13].LinkedTable, "@");
  EXPECT_EQ(stored.Columns[16].Computed, "@Now()");
  EXPECT_EQ(stored.Columns[3].Computed, "7");
  EXPECT_EQ(stored.RecordIdSpec, "${id}");
  // An empty string means the stored schema passed the checks.
  ASSERT_EQ(NmbCheckStoredSchema(stored, 6), "");

  std::vector<uint8_t> block = NmbWriteSchemaBlock(stored, 6, NmbNewCheckString());
  TNmbStoredSchema read;
  std::string why;
  // sfNone means the block was read, and on failure `why` holds the reason.
  ASSERT_EQ(NmbReadSchemaBlock(block, 6, read, &why), sfNone) << why;
  TNmbTableSchema back(6);
  ASSERT_EQ(NmbFromStoredSchema(err, read, back), 0) << err.Get().Msg;

  ASSERT_EQ(back.Columns.GetCount(), s.Columns.GetCount());
  EXPECT_EQ(back.Columns.RecordSize(), s.Columns.RecordSize());
  EXPECT_EQ(back.RecordIdColumn, 0);
  for (int i = 0; i < s.Columns.GetCount(); ++i) {
    const TNmbColumnDef& a = s.Columns.GetColumnDef(i);
    const TNmbColumnDef& b = back.Columns.GetColumnDef(i);
    SCOPED_TRACE(a.Name);
    // Comparing typeid checks that the same concrete column subclass was rebuilt.
    EXPECT_EQ(typeid(a), typeid(b));
    EXPECT_EQ(b.Name, a.Name);
    EXPECT_EQ(b.DataType, a.DataType);  // interned: equal types are the same object
    EXPECT_EQ(b.Options, a.Options);
    EXPECT_EQ(b.Size, a.Size);
    EXPECT_EQ(b.Position, a.Position);
    EXPECT_EQ(b.CalculationSource(), a.CalculationSource());
    EXPECT_EQ(b.CalculationPurposes(), a.CalculationPurposes());
    if (a.Calculation) {
      EXPECT_EQ(b.Calculation->Kind, a.Calculation->Kind);
    }
    EXPECT_EQ(b.GetCollation(), a.GetCollation());
  }
  auto& rid = dynamic_cast<const TNmbRecordIdColumnDef&>(back.Columns.GetColumnDef(0));
  EXPECT_EQ(rid.IndexSpec, "${id}");
  EXPECT_EQ(dynamic_cast<const TNmbAdlColumnDef&>(back.Columns.GetColumnDef(10)).LinkedTable, "Kunden");
  EXPECT_EQ(dynamic_cast<const TNmbAdlColumnDef&>(back.Columns.GetColumnDef(11)).LinkedTable, "Orders");
  EXPECT_EQ(dynamic_cast<const TNmbEnumColumnDef&>(back.Columns.GetColumnDef(9)).CalcEnumValueList(','),
            "rot,grün,blau");

  ASSERT_EQ(back.Keys.Count(), 2);
  EXPECT_TRUE(back.Keys.GetNamedDef(0).IsPrimary);
  EXPECT_EQ(back.Keys.GetNamedDef(1).ColumnNamesStr(), "short,long");
  ASSERT_EQ(back.Checks.Count(), 2);
  EXPECT_EQ(back.Checks.GetNamedDef(0).Condition->Source, "i16 > 0");
  EXPECT_EQ(back.Checks.GetNamedDef(0).Condition->Kind, tckSql);
  EXPECT_EQ(back.Checks.GetNamedDef(1).Condition->Source, "i16 > 1");
  EXPECT_EQ(back.Checks.GetNamedDef(1).Condition->Kind, tckProcedure);
  ASSERT_EQ(back.ForeignKeys.Count(), 2);
  const TNmbForeignKeyDef& fk = back.ForeignKeys.GetNamedDef(1);
  EXPECT_EQ(fk.Name, "fk2");
  EXPECT_EQ(fk.ColumnNamesStr(), "li,i16");
  EXPECT_EQ(fk.ParentTableName, "Orders");
  EXPECT_EQ(fk.ParentColumnNamesStr(), "li,i16");
  EXPECT_EQ(fk.UpdateAction, traNone);
  EXPECT_EQ(fk.DeleteAction, traSetDefault);
  EXPECT_EQ(back.ForeignKeys.GetNamedDef(0).UpdateAction, traCascade);

  // Converting again gives the same stored schema.
  TNmbStoredSchema again = NmbToStoredSchema(back, 5000, "/data/Orders.nmbt");
  // The check string comes from NmbNewCheckString when the block is written, not from the schema,
  // so it is copied over before the comparison.
  again.CheckString = read.CheckString;
  EXPECT_EQ(again, read);
}

TEST(StoredSchema, AColumnWhoseDefinitionGivesAnotherSizeIsRefused) {
  TNmbLastError err;
  TNmbStoredSchema stored;
  TNmbStoredColumn c;
  c.Type = nmbTime;
  c.Name = "t";
  c.Precision = 4;
  // The t4 column of Fill shows a precision-4 time occupies 4 bytes, so a stored size of 2
  // contradicts it.
  c.Size = 2;  // a precision-4 time takes 4 bytes
  stored.Columns = {c};
  TNmbTableSchema back(6);
  // The mismatch is reported as a corrupt header, negated.
  EXPECT_EQ(NmbFromStoredSchema(err, stored, back), -nmbErrHeaderCorrupt);
}
