// Data-definition statements to table definitions and back to SQL text.
#include <gtest/gtest.h>

#include <functional>

#include "NmbError.h"
#include "NmbSqlDdl.h"
#include "NmbSqlParser.h"
#include "NmbSqlSchemaText.h"
#include "NmbTypeString.h"
#include "sql_test_util.h"

namespace nmb::test {
namespace {

// Returns the first statement the parser makes of the text. Each test hands it a single statement,
// so nothing after that statement is ever looked at.
std::unique_ptr<TNmbSqlCommand> Parse(const std::string& text) {
  TSqlParser p;
  p.SetStatementText(text);
  return p.ParseFirstStatement(nullptr);
}

// Narrows a parsed command to the statement class the test expects. A null command or a command of
// another class throws, so the test stops at that statement rather than reading a wrong type. The
// reference stays valid only while the unique_ptr it came from lives, so callers such as Create
// use it inside the same full expression as the Parse call.
template <class T>
const T& As(const std::unique_ptr<TNmbSqlCommand>& cmd) {
  auto* c = dynamic_cast<const T*>(cmd.get());
  if (!c) throw std::runtime_error("not the statement expected");
  return *c;
}

// Gives the word the expected descriptions use for an encryption method, by indexing the array
// with the enum's value. The array's order must therefore follow the enum's order. The last
// encryption case shows that a statement naming AES comes back as the entry "Rijndael".
const char* MethodName(TNmbEncryptionMethod m) {
  static const char* const names[] = {"Default", "None", "Protection", "Classic", "Fast", "Blowfish", "Rijndael"};
  return names[m];
}

// Everything a column definition holds, as one line.
std::string Describe(const TNmbColumnDef& c) {
  // The name, type number, option bits, size and position are always present. Every other part is
  // appended only when the column's class or data type carries it, so "Sectorcode char(3) not
  // null" ends at "len=3" with no scale, precision or calculation.
  std::string r = c.Name + " type=" + std::to_string(c.GetColumnType()) + " options=" + std::to_string(c.Options) +
                  " size=" + std::to_string(c.Size) + " pos=" + std::to_string(c.Position);
  // Only the two string column types report a length. Another column with a string data type still
  // gets no len= part.
  if (auto* s = dynamic_cast<const TNmbStringType*>(c.DataType))
    if (c.GetColumnType() == nmbString || c.GetColumnType() == nmbWideString)
      r += " len=" + std::to_string(s->MaxLength());
  // A column without a collation name gets no collate= part at all, rather than an empty one.
  if (auto* t = dynamic_cast<const TNmbTextColumnDef*>(&c); t && !t->CollationName.empty())
    r += " collate=" + t->CollationName;
  // Numeric, time, enum, record-id and link columns each add the one or two facts their class
  // holds. Enum items are joined by commas exactly as CalcEnumValueList returns them.
  if (auto* n = dynamic_cast<const TNmbNumberColumnDef*>(&c)) r += " scale=" + std::to_string(n->Scale());
  if (auto* t = dynamic_cast<const TNmbTimeColumnDef*>(&c)) r += " precision=" + std::to_string(t->Precision());
  if (auto* e = dynamic_cast<const TNmbEnumColumnDef*>(&c)) r += " items=" + e->CalcEnumValueList(',');
  if (auto* id = dynamic_cast<const TNmbRecordIdColumnDef*>(&c))
    r += " spec='" + id->IndexSpec + "' start=" + std::to_string(id->StartValue);
  if (auto* a = dynamic_cast<const TNmbAdlColumnDef*>(&c)) r += " linked=" + a->LinkedTable;
  // Writes "sql" or "pl" from the calculation's kind, then "set" when the computed option bit is
  // present and "default" otherwise, then the stored source. The source is the engine's stored
  // form: "'it''s' || UPPER(s)" is expected back as "'it''s' + UPPER(s)".
  if (c.Calculation)
    r += std::string(c.Calculation->Kind == tckSql ? " sql" : " pl") +
         (c.Options & cdoComputed ? " set " : " default ") + c.Calculation->Source;
  return r;
}

// Everything a definition holds; two definitions are equal when their
// descriptions are.
std::string Describe(const TNmbTableDefinition& d) {
  const TNmbTableSchema& s = d.Schema;
  // The header holds every table-level setting, with the record id column given as a column index.
  // It is 0 for A_listdef, whose recid is the first column, and -1 for the options case, which has
  // no autoinc column.
  std::string r = "table " + d.TableName + " level=" + std::to_string(s.Level()) + " collate=" + s.Collation() +
                  " method=" + MethodName(d.EncryptionMethod) + " key=" + d.Key +
                  " capacity=" + std::to_string(d.Capacity) + " recid=" + std::to_string(s.RecordIdColumn) + "\n";
  // Columns appear in schema order, so a reordering changes the description even when every column
  // is equal.
  for (int i = 0; i < s.Columns.GetCount(); ++i) r += "  " + Describe(s.Columns.GetColumnDef(i)) + "\n";
  for (int i = 0; i < s.Keys.Count(); ++i) {
    const auto& k = s.Keys.GetNamedDef(i);
    // A key with an empty name leaves two spaces before its kind, as in "key  primary recid". Any
    // key that is not primary is written as unique.
    r += "  key " + k.Name + (k.IsPrimary ? " primary " : " unique ") + k.ColumnNamesStr() + "\n";
  }
  for (int i = 0; i < s.Checks.Count(); ++i) {
    const auto& c = s.Checks.GetNamedDef(i);
    // Checks are written with their kind and stored source, so a rewritten condition such as "<>"
    // coming back as "!=" shows up here.
    r += "  check " + c.Name + (c.Condition->Kind == tckSql ? " sql " : " pl ") + c.Condition->Source + "\n";
  }
  for (int i = 0; i < s.ForeignKeys.Count(); ++i) {
    const auto& f = s.ForeignKeys.GetNamedDef(i);
    // Foreign keys list their own and parent columns comma-joined. The referential actions are
    // written as plain numbers.
    r += "  fk " + f.Name + " (" + NmbJoin(f.ColumnNames, ",") + ") " + f.ParentTableName + " (" +
         NmbJoin(f.ParentColumnNames, ",") + ") update=" + std::to_string(f.UpdateAction) +
         " delete=" + std::to_string(f.DeleteAction) + "\n";
  }
  // Indexes come from the definition's own list, which includes the system indexes that CREATE
  // TABLE implies. A difference in implied indexes therefore makes two descriptions unequal.
  for (const TNmbIndexDefinition& x : d.Indexes)
    r += "  index " + x.Name + " [" + x.Specification + "]" + (x.Unique ? " unique" : "") + "\n";
  return r;
}

// A refusal is reported with the statement text and the engine message, but the test goes on.
// Callers check the returned pointer before using it, since the refusal cases show a refused
// definition stays null.
std::unique_ptr<TNmbTableDefinition> Create(const std::string& text) {
  TNmbLastError err;
  std::unique_ptr<TNmbTableDefinition> def;
  // As throws when the text is not a CREATE TABLE, so each Create input must be one.
  int16_t r = NmbSqlTableDefinition(err, As<TNmbSqlCreateTableCommand>(Parse(text)), def);
  EXPECT_EQ(r, 0) << text << "\n" << err.Get().Msg;
  return def;
}

// Each case becomes a table whose first column is the one tested, so every expected position is 0.
// Where a case lists several columns, as in "x bigint, y byte, z boolean", only the first is
// compared.
TEST(SqlDdl, ColumnDefinitionsMapToColumns) {
  struct TCase {
    const char* Column;
    const char* Expected;
  };
  // Each expected string follows Describe's column format exactly. An autoinc spec is compared in
  // its stored form: '[a]' is expected back as '{a}'.
  const TCase cases[] = {
      {"recid autoinc", "recid type=9 options=0 size=4 pos=0 spec='' start=1"},
      {"Sectorcode char(3) not null", "Sectorcode type=1 options=0 size=4 pos=0 len=3"},
      {"Lastname char(30) default null", "Lastname type=1 options=40 size=32 pos=0 len=30 sql default NULL"},
      {"Xvalue float default null", "Xvalue type=3 options=40 size=9 pos=0 scale=4 sql default NULL"},
      {"p decimal(2) not null", "p type=3 options=0 size=8 pos=0 scale=2"},
      {"Description char(30)  default ''", "Description type=1 options=40 size=32 pos=0 len=30 sql default ''"},
      {"n varchar(300) collate German", "n type=1 options=40 size=303 pos=0 len=300 collate=German"},
      {"w wchar(5) not null", "w type=18 options=0 size=12 pos=0 len=5"},
      {"m longvarchar", "m type=7 options=32 size=4 pos=0"},
      {"b longvarbinary", "b type=11 options=32 size=4 pos=0"},
      {"t time", "t type=13 options=40 size=5 pos=0 precision=3"},
      {"t time(1) not null", "t type=13 options=0 size=2 pos=0 precision=2"},
      {"t time(4)", "t type=13 options=40 size=5 pos=0 precision=4"},
      {"d date not null", "d type=6 options=0 size=4 pos=0"},
      {"Lastupdate timestamp", "Lastupdate type=17 options=32 size=8 pos=0"},
      {"i integer default 0", "i type=16 options=40 size=5 pos=0 sql default 0"},
      {"i smallint set 1 + 2 * 3", "i type=2 options=41 size=3 pos=0 sql set 1 + 2 * 3"},
      {"g guid", "g type=21 options=40 size=17 pos=0"},
      {"x bigint, y byte, z boolean", "x type=20 options=40 size=9 pos=0"},
      {"e enum(red, green, [light blue]) not null", "e type=8 options=0 size=1 pos=0 items=red,green,light blue"},
      {"id autoinc('[a]', 100) unique, a integer", "id type=9 options=64 size=4 pos=0 spec='{a}' start=100"},
      {"l link(other) not null", "l type=10 options=0 size=4 pos=0 linked=other"},
      {"s char(5) default 'it''s' || UPPER(s)",
       "s type=1 options=40 size=7 pos=0 len=5 sql default 'it''s' + UPPER(s)"},
  };
  for (const TCase& c : cases) {
    auto def = Create(std::string("create table t (") + c.Column + ")");
    // Create has already reported the failure; skipping avoids dereferencing a null definition.
    if (!def) continue;
    EXPECT_EQ(Describe(def->Schema.Columns.GetColumnDef(0)), c.Expected) << c.Column;
  }
}

// Builds the table named by the "schema: A_listdef" application text, joined with CR LF line ends,
// so the parser must accept them. Positions add up column by column: Listname starts at 16 with
// size 52, so Validfrom starts at 68.
TEST(SqlDdl, TableOptionsAndTheApplicationsListTable) {
  std::string text;
  // When several texts share that name the last one wins. When none does, text stays empty and the
  // ASSERT below stops the test.
  for (const TAppText& t : LoadAppTexts())
    if (t.Name == "schema: A_listdef") text = JoinLines(t.Lines, "\r\n");
  auto def = Create(text);
  ASSERT_TRUE(def);
  EXPECT_EQ(Describe(*def),
            "table A_listdef level=6 collate= method=Default key= capacity=1000000 recid=0\n"
            "  recid type=9 options=0 size=4 pos=0 spec='' start=1\n"
            "  Sectorcode type=1 options=0 size=4 pos=4 len=3\n"
            "  Seasoncode type=16 options=0 size=4 pos=8\n"
            "  Listnumber type=16 options=0 size=4 pos=12\n"
            "  Listname type=1 options=40 size=52 pos=16 len=50 sql default NULL\n"
            "  Validfrom type=6 options=0 size=4 pos=68\n"
            "  Validto type=6 options=0 size=4 pos=72\n"
            "  Startracedate type=6 options=0 size=4 pos=76\n"
            "  Endracedate type=6 options=0 size=4 pos=80\n"
            "  Calculationdate type=6 options=0 size=4 pos=84\n"
            "  Fisid type=16 options=0 size=4 pos=88\n"
            "  key  primary recid\n"
            "  index sys_Primary [${recid}] unique\n");
  // Level, collation, encryption method and key all land in the header. With no autoinc column,
  // recid is -1.
  auto opts = Create("create table t level 5 collate German encryption Blowfish password 'k' (a integer)");
  ASSERT_TRUE(opts);
  EXPECT_EQ(Describe(*opts),
            "table t level=5 collate=German method=Blowfish key=k capacity=1000000 recid=-1\n"
            "  a type=16 options=40 size=5 pos=0\n");
}

// Checks which indexes CREATE TABLE adds for keys, the autoinc spec, link columns and foreign
// keys, and which it leaves out because an equal index already exists.
TEST(SqlDdl, CreateTableImpliesTheSystemIndexes) {
  auto def = Create(
      "create table t (id autoinc('$[a], -$[b]') unique, a integer, b char(10), l1 link(other), l2 link(t), "
      "x integer, primary key (a), unique (b, a), unique (a), constraint f foreign key (x) references p (y), "
      "foreign key (a) references q, foreign key (x) references r)");
  ASSERT_TRUE(def);
  std::string indexes;
  // Lists each implied index in the definition's order, so the expected text also fixes that
  // order.
  for (const TNmbIndexDefinition& x : def->Indexes)
    indexes += x.Name + " [" + x.Specification + "]" + (x.Unique ? " unique" : "") + "\n";
  // The third key, FK2 and FK3 have an equal index already.
  EXPECT_EQ(indexes,
            "sys_Primary [${a}] unique\nsys_Unique1 [${b}, ${a}] unique\nsys_Inr [${id}] unique\n"
            "sys_Id [${a}, -${b}] unique\nsys_In1 [${l1}]\nsys_In2 [${l2}]\nsys_FKf [${x}]\n");
  // The unnamed second foreign key is called FK2 after its place among the foreign keys, not after
  // being the first unnamed one, since the first foreign key is named f.
  EXPECT_EQ(def->Schema.ForeignKeys.GetNamedDef(1).Name, "FK2");
}

// A column may be named, table-qualified with any case, or given by number: 3 picks the third
// column, [c d]. DESC becomes a leading "-". A .nmbi or .ind ending is stripped from the index
// name. In "([c d] b desc)", two columns with no comma still give two entries.
TEST(SqlDdl, CreateIndexGivesTheStoredSpecification) {
  auto table = Create("create table t (a integer, b char(10), [c d] date)");
  ASSERT_TRUE(table);
  struct TCase {
    const char* Text;
    TNmbIndexDefinition Expected;
  };
  const TCase cases[] = {
      {"CREATE INDEX competpts ON t (a,b)", {"competpts", "${a}, ${b}", false}},
      {"create unique index [i.nmbi] on t (t.B desc, 3 asc)", {"i", "-${b}, ${c d}", true}},
      {"create index \"i.ind\" on t ([c d] b desc)", {"i", "${c d}, -${b}", false}},
  };
  for (const TCase& c : cases) {
    TNmbLastError err;
    TNmbIndexDefinition out;
    EXPECT_EQ(NmbSqlIndexDefinition(err, As<TNmbSqlCreateIndexCommand>(Parse(c.Text)), table->Schema, out), 0)
        << c.Text << ": " << err.Get().Msg;
    // The whole index definition is compared; the message prints name and specification to show
    // which part differs.
    EXPECT_EQ(out, c.Expected) << c.Text << ": " << out.Name << " [" << out.Specification << "]";
  }
}

// Every refusal: the code recorded, the negated code (or the statement's
// result) returned, and for a few the exact message.
TEST(SqlDdl, RefusalsCarryTheEngineCode) {
  // The table the index and ALTER cases run against. a is the primary key and feeds c's formula; b
  // appears in the check. The cases dropping a or b expect code 83.
  const char* base =
      "create table t (id autoinc, a integer, b char(5), c integer set a + 1, primary key (a), check (b > 'x'))";
  std::string enums = "e enum(a1";
  // Sixteen enum items, a1 to a16. The level 5 case expects this to be refused with the "Enum
  // value count" message.
  for (int i = 2; i <= 16; ++i) enums += ",a" + std::to_string(i);
  enums += ")";
  std::string links;
  // Ten link columns, l1 to l10, in one table; that case expects code 73.
  for (int i = 1; i <= 10; ++i) links += (i > 1 ? ", l" : "l") + std::to_string(i) + " link(x)";
  struct TCase {
    // Result and Message default, so most cases give only the statement and the code.
    TCase(std::string text, int code, int result = 0, const char* message = nullptr)
        : Text(std::move(text)), Code(code), Result(result), Message(message) {}
    std::string Text;
    int Code;
    int Result;  // 0: minus the code
    const char* Message;
  };
  const TCase cases[] = {
      {"create table t (a char(0))", 143, 0, "Field size of field \"a\" is zero"},
      {"create table t (a char(40000))", 117, 0,
       "\"a\" uses a feature that is not supported by tables of this level: String length"},
      {"create table t (a integer, A char(2))", 71, 0, "Duplicate identifier \"A\""},
      {"create table t (primary key (a))", 117, 0,
       "\"t\" uses a feature that is not supported by tables of this level: No columns"},
      {"create table t (a integer, primary key (b))", 83, 0, "Data field not found: b"},
      {"create table t (a integer, b integer, primary key (a), primary key (b))", 80},
      {"create table t (a integer, constraint k unique (a), constraint k unique (a))", 71},
      {"create table t (a integer, check (a > 0), constraint Check1 check (a < 9))", 71, 0,
       "Duplicate identifier \"Check1\""},
      {"create table t (a autoinc, b autoinc)", 76},
      {"create table t (r relation(x))", 64, 0, "Table \"t\" has no record id column"},
      {"create table t (" + links + ")", 73},
      {"create table t (\"a\tb\" integer)", 173},
      {"create table t (a char(5) collate Klingon)", 138},
      {"create table t level 5 (a char(5) collate German)", 117},
      {"create table t level 5 (" + enums + ")", 117, 0,
       "\"e\" uses a feature that is not supported by tables of this level: Enum value count"},
      {"create table t (id autoinc('$[nope]'))", 98},
      {"create table t (a integer, foreign key (nope) references p)", 98},
      {"create table t level 4 (a integer default 1)", 187},
      {"create table t level 4 (a integer, check (a > 1))", 187},
      {"create table t level 3 (a integer set 1)", 187},
      {"create table t level 3 (a integer default 1)", 117, 0,
       "\"a\" uses a feature that is not supported by tables of this level: Default value"},
      {"create table t level 3 (a integer, primary key (a))", 117, 0,
       "\"t\" uses a feature that is not supported by tables of this level: Checks"},
      {"create index sys_Custom on t (a)", 176},
      {"create index i on t (nope)", 98, 0, "Invalid index specification \"nope\""},
      {"create index i on t (a, 9)", 98},
      {"create fulltextindex f on t (b) dictionary d", 187, 0,
       "This feature is not supported: full-text indexes (CREATE FULLTEXTINDEX f)"},
      {"alter table t drop nope", 14, -60, "\"nope\" is not a data field"},
      {"alter table t rename nope to x", 14, -60},
      {"alter table t drop constraint nope", 50, 0, "Unknown identifier \"nope\""},
      {"alter table t drop a", 83, 0, "Data field not found: a"},
      {"alter table t drop b", 83, 0, "Data field not found: b"},
      {"alter table t add A integer", 71},
      {"alter table t level 4", 187},
      {"alter table t add r relation(x), drop id", 64},
  };
  // Made once and shared by every CREATE INDEX and ALTER TABLE case below.
  auto old = Create(base);
  ASSERT_TRUE(old);
  for (const TCase& c : cases) {
    TNmbLastError err;
    auto cmd = Parse(c.Text);
    int16_t r;
    // Dispatches on the statement's class. Anything that is neither a CREATE TABLE nor a CREATE
    // INDEX nor a CREATE FULLTEXTINDEX is taken as ALTER TABLE, and As throws if it is not one.
    if (auto* create = dynamic_cast<TNmbSqlCreateTableCommand*>(cmd.get())) {
      std::unique_ptr<TNmbTableDefinition> out;
      r = NmbSqlTableDefinition(err, *create, out);
      // A refused CREATE TABLE must leave no half-built definition behind.
      EXPECT_EQ(out, nullptr) << c.Text;
    } else if (auto* index = dynamic_cast<TNmbSqlCreateIndexCommand*>(cmd.get())) {
      TNmbIndexDefinition out;
      r = NmbSqlIndexDefinition(err, *index, old->Schema, out);
    } else if (auto* ft = dynamic_cast<TNmbSqlCreateFulltextIndexCommand*>(cmd.get())) {
      r = NmbSqlFulltextIndexDefinition(err, *ft);
    } else {
      std::unique_ptr<TNmbTableDefinition> out;
      // The column map is needed by the call but not checked, since every case here is refused.
      TNmbTransferVector map;
      r = NmbSqlAlterTableDefinition(err, As<TNmbSqlAlterTableCommand>(cmd), *old, out, map);
      // A refused ALTER TABLE, like a refused CREATE TABLE, must leave the output definition null.
      EXPECT_EQ(out, nullptr) << c.Text;
    }
    // Without an explicit Result the returned value is the negated code. "alter table t drop nope"
    // records code 14 yet returns -60.
    EXPECT_EQ(r, c.Result ? c.Result : -c.Code) << c.Text << ": " << err.Get().Msg;
    EXPECT_EQ(err.Get().Code, c.Code) << c.Text << ": " << err.Get().Msg;
    if (c.Message) {
      EXPECT_EQ(err.Get().Msg, c.Message) << c.Text;
    }
  }
}

// Writes the column map as space-separated "source>target" pairs, in the order of the vector's
// entries.
std::string Pairs(const TNmbTransferVector& v) {
  std::string r;
  for (int i = 0; i < v.Size; ++i)
    r += (i ? " " : "") + std::to_string(v.SourceOf(i)) + ">" + std::to_string(v.TargetOf(i));
  return r;
}

// The base table's autoinc spec, computed column, check and foreign key all name a, so a rename
// must rewrite each of them. The expected texts also show that float is written back as
// DECIMAL(4), that an unnamed check becomes Check1, and that "<>" comes back as "!=".
TEST(SqlDdl, AlterTableGivesTheNewSchemaAndTheColumnMap) {
  const char* base =
      "create table t (id autoinc('$[a],$[b]'), a integer, b char(5) default 'x', c integer set a + 1, "
      "primary key (a), check (a > 0 and t.a < 100), constraint f foreign key (a) references p (z))";
  struct TCase {
    const char* Alter;
    const char* Table;  // the new definition written as CREATE TABLE
    const char* Map;
  };
  // Every map keeps the old field numbers of the columns that survive. Dropping c leaves "1>1 2>2
  // 3>3". In the rename case the old a keeps field 2 as b2, while the new a has no source and so
  // no pair.
  const TCase cases[] = {
      {"alter table t add d date not null, add e float default 1.5",
       "CREATE TABLE t (\n  id AUTOINC('${a},${b}', 1),\n  a INTEGER NOT NULL,\n  b CHAR(5) DEFAULT 'x',\n"
       "  c INTEGER SET a + 1,\n  d DATE NOT NULL,\n  e DECIMAL(4) DEFAULT 1.5,\n  PRIMARY KEY (a),\n"
       "  CONSTRAINT Check1 CHECK (a > 0 AND t.a < 100),\n  CONSTRAINT f FOREIGN KEY (a) REFERENCES p (z)\n);",
       "1>1 2>2 3>3 4>4"},
      {"alter table t rename a to aa",
       "CREATE TABLE t (\n  id AUTOINC('${aa},${b}', 1),\n  aa INTEGER NOT NULL,\n  b CHAR(5) DEFAULT 'x',\n"
       "  c INTEGER SET aa + 1,\n  PRIMARY KEY (aa),\n  CONSTRAINT Check1 CHECK (aa > 0 AND t.aa < 100),\n"
       "  CONSTRAINT f FOREIGN KEY (aa) REFERENCES p (z)\n);",
       "1>1 2>2 3>3 4>4"},
      // The old a is renamed; the new a is another column.
      {"alter table t rename a to b2, add a char(1), drop c",
       "CREATE TABLE t (\n  id AUTOINC('${b2},${b}', 1),\n  b2 INTEGER NOT NULL,\n  b CHAR(5) DEFAULT 'x',\n"
       "  a CHAR(1),\n  PRIMARY KEY (b2),\n  CONSTRAINT Check1 CHECK (b2 > 0 AND t.b2 < 100),\n"
       "  CONSTRAINT f FOREIGN KEY (b2) REFERENCES p (z)\n);",
       "1>1 2>2 3>3"},
      // MODIFY keeps the column's name.
      {"alter table t modify b bb char(20) not null, modify c x longvarbinary",
       "CREATE TABLE t (\n  id AUTOINC('${a},${b}', 1),\n  a INTEGER NOT NULL,\n  b CHAR(20) NOT NULL,\n"
       "  c LONGVARBINARY,\n  PRIMARY KEY (a),\n  CONSTRAINT Check1 CHECK (a > 0 AND t.a < 100),\n"
       "  CONSTRAINT f FOREIGN KEY (a) REFERENCES p (z)\n);",
       "1>1 2>2 3>3"},
      {"alter table t drop constraint sys_Primary, drop constraint CHECK1, drop constraint f, drop column c, "
       "add constraint k unique (b), add check (b <> 'y')",
       "CREATE TABLE t (\n  id AUTOINC('${a},${b}', 1),\n  a INTEGER NOT NULL,\n  b CHAR(5) DEFAULT 'x',\n"
       "  CONSTRAINT k UNIQUE (b),\n  CONSTRAINT Check1 CHECK (b != 'y')\n);",
       "1>1 2>2 3>3"},
      {"alter table t level 5 collate German drop c",
       "CREATE TABLE t LEVEL 5 COLLATE German (\n  id AUTOINC('${a},${b}', 1),\n  a INTEGER NOT NULL,\n"
       "  b CHAR(5) DEFAULT 'x',\n  PRIMARY KEY (a),\n  CONSTRAINT Check1 CHECK (a > 0 AND t.a < 100),\n"
       "  CONSTRAINT f FOREIGN KEY (a) REFERENCES p (z)\n);",
       "1>1 2>2 3>3"},
  };
  auto old = Create(base);
  ASSERT_TRUE(old);
  // Every case alters the same old definition, so the cases do not build on one another.
  for (const TCase& c : cases) {
    TNmbLastError err;
    std::unique_ptr<TNmbTableDefinition> out;
    TNmbTransferVector map;
    ASSERT_EQ(NmbSqlAlterTableDefinition(err, As<TNmbSqlAlterTableCommand>(Parse(c.Alter)), *old, out, map), 0)
        << c.Alter << ": " << err.Get().Msg;
    // The new definition is compared as the CREATE TABLE text it writes back, which covers renamed
    // references and constraint names.
    EXPECT_EQ(NmbSqlCreateTableText(out->TableName, out->Schema), c.Table) << c.Alter;
    EXPECT_EQ(Pairs(map), c.Map) << c.Alter;
  }
}

// Without an ENCRYPTION option an encrypted table keeps its method and key;
// passing "no encryption" on would decrypt the table on any restructuring.
TEST(SqlDdl, AlterTableKeepsEncryptionUnlessTheStatementChangesIt) {
  // Starts from an encrypted table so each ALTER below can show whether the method and key are
  // kept or replaced.
  auto old = Create("create table t encryption Blowfish password 'secret' (a integer)");
  ASSERT_TRUE(old);
  struct TCase {
    const char* Alter;
    const char* Method;
    const char* Key;
  };
  // Without an ENCRYPTION option the method and key stay. "encryption None" clears the key. AES is
  // stored under the name "Rijndael" with the new key.
  const TCase cases[] = {
      {"alter table t add b integer", "Blowfish", "secret"},
      {"alter table t level 6", "Blowfish", "secret"},
      {"alter table t encryption None add b integer", "None", ""},
      {"alter table t encryption AES password 'new'", "Rijndael", "new"},
  };
  for (const TCase& c : cases) {
    TNmbLastError err;
    std::unique_ptr<TNmbTableDefinition> out;
    TNmbTransferVector map;
    ASSERT_EQ(NmbSqlAlterTableDefinition(err, As<TNmbSqlAlterTableCommand>(Parse(c.Alter)), *old, out, map), 0)
        << c.Alter << ": " << err.Get().Msg;
    EXPECT_STREQ(MethodName(out->EncryptionMethod), c.Method) << c.Alter;
    EXPECT_EQ(out->Key, c.Key) << c.Alter;
  }
}

// Fills the vector with kMaxPairs pairs (i, i+1). Size then equals 1000, so kMaxPairs is 1000, and
// one more pair is refused.
TEST(SqlDdl, TransferVectorHoldsAtMostAThousandPairs) {
  TNmbTransferVector v;
  for (int i = 1; i <= TNmbTransferVector::kMaxPairs; ++i)
    ASSERT_TRUE(v.AddPair(static_cast<int16_t>(i), static_cast<int16_t>(i + 1)));
  EXPECT_FALSE(v.AddPair(1, 1));
  EXPECT_EQ(v.Size, 1000);
  // FieldNos holds the sources in its first thousand slots and the targets in the next thousand.
  // Slot 999 holds the last source, 1000, and slot 1999 holds its target, 1001.
  EXPECT_EQ(v.FieldNos[999], 1000);
  EXPECT_EQ(v.FieldNos[1999], 1001);
  // SourceFor finds the pair with the given target: target 501 belongs to pair (500, 501). No pair
  // targets 1, so that lookup gives 0.
  EXPECT_EQ(v.SourceFor(501), 500);
  EXPECT_EQ(v.SourceFor(1), 0);
}

// The texts `tables` and `indexes` give: a CREATE statement per table and
// user index, each ended by ";" at the end of its last line and nowhere else.
std::vector<std::string> SchemaTexts(const TNmbTableDefinition& def, const std::vector<TNmbIndexDefinition>& indexes) {
  TNmbLastError err;
  std::vector<std::string> texts;
  // Writes the table and its user indexes. The loop then requires every text to end with ";" and
  // never to contain ";" followed by a line break, so each semicolon sits only at the very end.
  EXPECT_EQ(NmbSqlSchemaText(err, def.TableName, def.Schema, indexes, texts), 0) << err.Get().Msg;
  for (const std::string& t : texts) {
    EXPECT_EQ(t.back(), ';') << t;
    EXPECT_EQ(t.find(";\n"), std::string::npos) << t;
  }
  return texts;
}

// Parses every CREATE TABLE and CREATE INDEX of `statements`, writes each
// table back, makes it again from the written texts and compares.
void ExpectSameDefinitionsAgain(const std::vector<std::string>& statements, int minIndexes) {
  // tables and indexes are parallel lists: indexes[i] holds the CREATE INDEX definitions for
  // tables[i]. define pushes an empty index list with every table so that both positions stay
  // aligned.
  std::vector<std::unique_ptr<TNmbTableDefinition>> tables;
  std::vector<std::vector<TNmbIndexDefinition>> indexes;
  // Looks up a table by name with NmbSameText; the first match wins and -1 means none.
  auto tableNamed = [&](const std::string& name) -> int {
    for (size_t i = 0; i < tables.size(); ++i)
      if (NmbSameText(tables[i]->TableName, name)) return static_cast<int>(i);
    return -1;
  };
  auto define = [&](const std::string& text) {
    auto cmd = Parse(text);
    if (auto* create = dynamic_cast<TNmbSqlCreateTableCommand*>(cmd.get())) {
      TNmbLastError err;
      std::unique_ptr<TNmbTableDefinition> def;
      EXPECT_EQ(NmbSqlTableDefinition(err, *create, def), 0) << text << "\n" << err.Get().Msg;
      if (def) {
        tables.push_back(std::move(def));
        indexes.emplace_back();
      }
    } else if (auto* index = dynamic_cast<TNmbSqlCreateIndexCommand*>(cmd.get())) {
      int t = tableNamed(index->FTableName);
      // An index whose table comes later or is missing fails here. Because this is inside a
      // lambda, the ASSERT only leaves that one statement, and the loop goes on.
      ASSERT_GE(t, 0) << text;
      TNmbLastError err;
      TNmbIndexDefinition def;
      EXPECT_EQ(NmbSqlIndexDefinition(err, *index, tables[t]->Schema, def), 0) << text << "\n" << err.Get().Msg;
      indexes[t].push_back(def);
    }
  };
  // Statements that are neither CREATE TABLE nor CREATE INDEX are ignored.
  for (const std::string& text : statements) define(text);
  const size_t count = tables.size();
  int indexCount = 0;
  for (size_t i = 0; i < count; ++i) {
    std::vector<std::string> texts = SchemaTexts(*tables[i], indexes[i]);
    // Expects one text for the table plus one for each index given, in that order.
    ASSERT_EQ(texts.size(), indexes[i].size() + 1) << tables[i]->TableName;
    // Builds the table again from its own written text; equal descriptions mean nothing was lost
    // on the way.
    auto again = Create(texts[0]);
    ASSERT_TRUE(again) << texts[0];
    EXPECT_EQ(Describe(*again), Describe(*tables[i])) << texts[0];
    for (size_t k = 1; k < texts.size(); ++k) {
      TNmbLastError err;
      TNmbIndexDefinition index;
      // Each index is made again against the rebuilt schema and must equal the original in the
      // same position.
      EXPECT_EQ(NmbSqlIndexDefinition(err, As<TNmbSqlCreateIndexCommand>(Parse(texts[k])), again->Schema, index), 0)
          << texts[k] << ": " << err.Get().Msg;
      EXPECT_EQ(index, indexes[i][k - 1]) << texts[k];
      ++indexCount;
    }
  }
  // Guards against a run that compares fewer indexes than the statements should have produced.
  EXPECT_GE(indexCount, minIndexes);
}

TEST(SqlSchemaText, ApplicationTablesAreMadeAgainFromTheirText) {
  std::vector<std::string> statements;
  for (const TAppText& t : LoadAppTexts()) {
    std::string text = JoinLines(t.Lines, "\r\n");
    // Only application texts whose start matches "create" under NmbStartsWithText are used.
    if (NmbStartsWithText(text, "create")) statements.push_back(text);
  }
  ASSERT_GE(statements.size(), 8u);  // six tables, two indexes
  ExpectSameDefinitionsAgain(statements, 2);
}

TEST(SqlSchemaText, EveryColumnKindAndConstraintIsMadeAgain) {
  // The first table touches every column kind, default and constraint form. The second is at level
  // 5 with quoted names. The three CREATE INDEX statements are the minimum counted.
  ExpectSameDefinitionsAgain(
      {
          "create table t collate German (a char(10) collate German not null, b wchar(3), e enum(x, [y z]), "
          "id autoinc('$[a], -$[b]', 7) unique, l link([other table]), r relation([@]), m longvarchar, "
          "w longvarwchar, bl longvarbinary, f float(2) set a || 'x''s', tm time(4), g guid, bi bigint, "
          "[by] byte, bo boolean, si smallint default -1, d date default DATE '2005-12-31', "
          "ts timestamp default 31.12.2005_12:00, [select] integer default CASE WHEN 1 = 1 THEN 2 END, "
          "constraint pk primary key (a), unique (b, e), check (f > 1.5 or a like 'x%' escape '!'), "
          "constraint fk foreign key (bi) references p (q) on delete cascade on update cascade, "
          "foreign key ([by], bo) references \"my parent\")",
          "create unique index [my idx] on t (b desc, a)",
          "create index i2 on t ([select])",
          "create table [u v] level 5 (id autoinc, \"a b\" char(300), t time(2), primary key (id))",
          "create index x on [u v] (t)",
      },
      3);
}

TEST(SqlSchemaText, SystemIndexesAreNotRepeated) {
  auto def = Create("create table t (a integer, primary key (a))");
  ASSERT_TRUE(def);
  // Only byA comes back as its own statement: the sys_Primary and tmpOrder indexes are left out.
  // The descending specification "-${a}" is written back as "a DESC".
  auto texts = SchemaTexts(*def, {{"sys_Primary", "${a}", true}, {"tmpOrder", "${a}", false}, {"byA", "-${a}", false}});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "CREATE TABLE t (\n  a INTEGER NOT NULL,\n  PRIMARY KEY (a)\n);");
  EXPECT_EQ(texts[1], "CREATE INDEX byA ON t (a DESC);");
}

// What no statement can express is refused, not written as something else.
TEST(SqlSchemaText, WhatNoStatementExpressesIsRefused) {
  // Each case takes a fresh level-6 schema holding column a, makes one change the SQL writer
  // cannot express, and expects the negated code, the recorded code and no texts at all.
  struct TCase {
    const char* Name;
    std::function<void(TNmbTableSchema&, std::vector<TNmbIndexDefinition>&)> Make;
    int Code;
  };
  // Collects errors from building the schemas; it is checked to stay at code 0, so each refusal
  // comes from the writer and not from the setup.
  TNmbLastError setup;
  const TCase cases[] = {
      {"memo with its own collation",
       [&](TNmbTableSchema& s, auto&) { s.AddColumn(setup, "m", nmbMemo, "", "German", cdoNullable, 0); }, 187},
      {"procedure-language default",
       [&](TNmbTableSchema& s, auto&) { s.AddColumn(setup, "p", nmbLongInt, "@x + 1", "", cdoNullable, 0); }, 187},
      {"computed on append",
       [&](TNmbTableSchema& s, auto&) { s.AddColumn(setup, "c", nmbLongInt, "1", "", cdoComputed | cdoOnAppend, 0); },
       187},
      {"referential action SET NULL",
       [&](TNmbTableSchema& s, auto&) {
         // A foreign key with no update action and SET NULL on delete; the writer refuses it with
         // 187.
         s.ForeignKeys.Add(std::make_unique<TNmbForeignKeyDef>("f", "a", "p", "b", traNone, traSetNull));
       },
       187},
      {"expression index",
       [&](TNmbTableSchema&, auto& ix) {
         // A specification that is an expression rather than column references; refused with 187.
         ix.push_back({"ix", "(a + 1)", false});
       },
       187},
      {"index over a missing column",
       [&](TNmbTableSchema&, auto& ix) {
         // An index over b, which the schema lacks; refused with 98.
         ix.push_back({"ix", "${b}", false});
       },
       98},
      {"stored default that does not parse",
       [&](TNmbTableSchema& s, auto&) { s.AddColumn(setup, "d", nmbLongInt, "1 +", "", cdoNullable, 0); }, 56},
  };
  for (const TCase& c : cases) {
    TNmbTableSchema schema(6);
    ASSERT_EQ(schema.AddColumn(setup, "a", nmbLongInt, "", "", cdoNullable, 0), 0);
    std::vector<TNmbIndexDefinition> indexes;
    c.Make(schema, indexes);
    ASSERT_EQ(setup.Get().Code, 0) << c.Name << ": " << setup.Get().Msg;
    TNmbLastError err;
    std::vector<std::string> texts;
    // A refusal returns the negated code, as in the other refusal tests.
    EXPECT_EQ(NmbSqlSchemaText(err, "t", schema, indexes, texts), -c.Code) << c.Name;
    EXPECT_EQ(err.Get().Code, c.Code) << c.Name << ": " << err.Get().Msg;
    EXPECT_TRUE(texts.empty()) << c.Name;
  }
}

}  // namespace
}  // namespace nmb::test
