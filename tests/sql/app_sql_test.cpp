// Every SQL text the application builds, with every optional line, parses.
// The texts are in data/app_sql.txt: blocks of lines, each headed by
// "# name" and ended by "====", joined into one text as the query component
// joins its lines.
#include <gtest/gtest.h>

#include "NmbSqlParser.h"
#include "sql_test_util.h"

namespace nmb::test {
namespace {

TEST(SqlAppTexts, AllParseWithEitherLineBreak) {
  auto texts = LoadAppTexts();
  ASSERT_GE(texts.size(), 70u);
  for (const TAppText& t : texts) {
    for (const char* sep : {"\r\n", "\n"}) {
      std::string out = ParseToText(kStatements, JoinLines(t.Lines, sep));
      EXPECT_NE(out.rfind("error", 0), 0u) << t.Name << ": " << out;
    }
  }
}

// A few texts checked tree by tree: the parts later stages rely on.
TEST(SqlAppTexts, Trees) {
  EXPECT_EQ(ParseToText(kStatements, "select* from A_listdef\r\norder by seasoncode desc,listnumber desc\r\n"),
            "Query\n  Select\n    Columns\n      *\n    From\n      Table A_listdef\n  OrderBy\n    seasoncode DESC\n"
            "    listnumber DESC\n");
  EXPECT_EQ(
      ParseToText(kStatements,
                  "select nationcode,gender,cast(count(d1_rank) as char(8))as aa from A_competitor,A_fispoints\n"
                  "where A_competitor.competitorid=A_fispoints.competitorid\nand listid=7012\n"
                  "and d1_rank >= 1\nand d1_rank <= 30\ngroup by nationcode,gender"),
      "Query\n  Select\n    Columns\n      nationcode\n      gender\n      CAST(COUNT(d1_rank) AS CHAR(8)) AS aa\n"
      "    From\n      Table A_competitor\n      Table A_fispoints\n    Where\n      AND\n"
      "        A_competitor.competitorid = A_fispoints.competitorid\n        listid = 7012\n"
      "        d1_rank >= 1\n        d1_rank <= 30\n    GroupBy\n      nationcode\n      gender\n");
  EXPECT_EQ(
      ParseToText(kStatements,
                  "INSERT INTO [A_stat1]\n(nationcode,gender)\nSELECT nationcode,gender from A_competitor\n"
                  "group by nationcode,gender"),
      "Insert A_stat1\n  Columns\n    nationcode\n    gender\n  Query\n    Select\n      Columns\n        nationcode\n"
      "        gender\n      From\n        Table A_competitor\n      GroupBy\n        nationcode\n        gender\n");
  EXPECT_EQ(ParseToText(kStatements,
                        "create table A_sector(\nrecid autoinc ,\nDescription char(30)  default '',\n"
                        "Lastupdate timestamp,\nPrimary key (recid))"),
            "CreateTable A_sector level=6 encryption=Default\n  Column recid AUTOINC precision=1 NOT NULL\n"
            "  Column Description CHAR(30) DEFAULT ''\n  Column Lastupdate TIMESTAMP\n  PrimaryKey (recid)\n");
  EXPECT_EQ(
      ParseToText(kStatements, "update A_stat1\nset d1_count = '12' ,maj=1\nwhere nationcode='SUI' and gender='L'"),
      "Update A_stat1\n  Set d1_count = '12'\n  Set maj = 1\n  Where\n    AND\n      nationcode = 'SUI'\n"
      "      gender = 'L'\n");
}

}  // namespace
}  // namespace nmb::test
