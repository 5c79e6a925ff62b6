/*
 * Counting behind the statistics window: SQL builders returning vectors of lines, and
 * olmStatCompute, which runs them against the work table A_stat1. The table gets one row per
 * nation and gender pair of A_competitor, then each of the sector's slots runs a count query whose
 * per-pair results are written into d<slot>_count, each written row being marked with maj=1; rows
 * with maj=0 are deleted at the end. The display and total queries then read only rows with maj=1,
 * optionally filtered by gender.
 */
#include "ustatlogic.h"

#include "NmbDataSet.h"
#include "olmtext.h"
#include "ucreaficlogic.h"

namespace olm {

using nmb::components::TNmbDatabase;
using nmb::components::TNmbQuery;

namespace {

// Closes first because one query object runs many statements in turn.
void exec(TNmbQuery& q, const std::vector<std::string>& lines) {
  q.Close();
  q.SetSQL(lines);
  q.ExecSQL();
}

std::string genderline(TOlmGender g) {
  // Ladies match both the 'L' and the 'W' gender codes.
  if (g == ogLadies) return "and gender in ('L','W')";
  if (g == ogMen) return "and gender='M'";
  // Empty for ogAll; callers then leave the line out altogether.
  return "";
}

}  // namespace

// Nullopt for empty text, more than nine characters after trimming, or any non-digit; nine digits
// at most keep v below 10^9, so it cannot overflow. For example " 030 " gives 30.
std::optional<int64_t> olmStatBound(const std::string& text) {
  const std::string_view t = olmTrim(text);
  if (t.empty() || t.size() > 9) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A sector not listed has no slots, so olmStatCompute writes no counts for it.
std::vector<int> olmStatSlots(const std::string& sector) {
  if (sector == "AL" || sector == "SB") return {1, 2, 3, 4, 5};
  if (sector == "FS") return {1, 2, 3, 4, 5, 6};
  if (sector == "CC" || sector == "TM") return {1, 2};
  if (sector == "MA") return {2, 3, 4};
  if (sector == "SS") return {1, 2, 3};
  if (sector == "GS") return {2, 3, 4, 5};
  return {};
}

std::vector<std::string> olmStatSlotSql(const TOlmStatParams& p, int slot) {
  const std::string d = "d" + std::to_string(slot);
  // Points sit in a text column and are cast to real for the comparison; ranks are compared as
  // stored. Slot 2 with points, x=10 and y=50 gives "cast(d2_fispointsstr as real) >= 10" and "<=
  // 50".
  const std::string c = p.kind == skPoints ? d + "_fispointsstr" : d + "_rank";
  const std::string v = p.kind == skPoints ? "cast(" + c + " as real)" : c;
  // count(c) counts the non-null values of the column per nation and gender; the cast to char(8)
  // hands the count over as text.
  return {"select nationcode,gender,cast(count(" + c + ") as char(8))as aa from A_competitor,A_fispoints",
          "where A_competitor.competitorid=A_fispoints.competitorid",
          "and listid=" + std::to_string(p.idliste),
          "and " + v + " >= " + std::to_string(p.x),
          "and " + v + " <= " + std::to_string(p.y),
          "group by nationcode,gender"};
}

std::vector<std::string> olmStatUpdateSql(int slot, const std::string& count, const std::string& nation,
                                          const std::string& gender) {
  // Setting maj=1 marks the pair as counted; olmSqlText quotes all three texts.
  return {"update A_stat1", "set d" + std::to_string(slot) + "_count = " + olmSqlText(count) + " ,maj=1",
          "where nationcode=" + olmSqlText(nation) + " and gender=" + olmSqlText(gender)};
}

std::vector<std::string> olmStatDisplaySql(TOlmGender gender) {
  // Only rows marked by an update are shown.
  std::vector<std::string> l = {"select * from A_stat1", "where maj=1"};
  if (gender != ogAll) l.push_back(genderline(gender));
  l.push_back("order by nationcode,gender");
  return l;
}

std::vector<std::string> olmStatTotalSql(int slot, TOlmGender gender) {
  // Counts the pairs whose count for the slot differs from '---'.
  std::vector<std::string> l = {"select count(nationcode) as tt1 from A_stat1",
                                "where d" + std::to_string(slot) + "_count<>'---'", "and maj=1"};
  if (gender != ogAll) l.push_back(genderline(gender));
  return l;
}

void olmStatCompute(TNmbDatabase& db, const TOlmStatParams& p) {
  TNmbQuery q;
  q.SetDatabaseName(db.DatabaseName());
  if (db.Connected()) {
    // Dropping before creating makes a fresh table, so counts of an earlier run never mix in.
    if (TOlmSchema::tableexists(db.Location(), "A_stat1")) exec(q, {"drop table A_stat1"});
    exec(q, TOlmSchema::stat1lines());
  }
  // One row per nation and gender present in A_competitor, whatever the list or gender chosen.
  exec(q, {"INSERT INTO [A_stat1]", "(nationcode,gender)", "SELECT nationcode,gender from A_competitor",
           "group by nationcode,gender"});
  // With no kind chosen no row is marked.
  if (p.kind != skNone) {
    TNmbQuery counts;
    counts.SetDatabaseName(db.DatabaseName());
    for (int slot : olmStatSlots(p.sector)) {
      counts.Close();
      counts.SetSQL(olmStatSlotSql(p, slot));
      counts.Open();
      // Fields are looked up after each Open, as the query is closed and reopened for every slot.
      nmb::components::TField& nation = counts.FieldByName("nationcode");
      nmb::components::TField& gender = counts.FieldByName("gender");
      nmb::components::TField& aa = counts.FieldByName("aa");
      // One update per returned pair; a pair the count query does not return keeps that slot's
      // column untouched.
      for (counts.First(); !counts.Eof(); counts.Next())
        exec(q, olmStatUpdateSql(slot, aa.AsString(), nation.AsString(), gender.AsString()));
    }
    counts.Close();
  }
  exec(q, {"delete from A_stat1", "where maj=0"});
}

// Always six totals, slots 1 to 6, even for sectors with fewer slots; index k-1 holds slot k.
std::vector<int> olmStatTotals(const std::string& alias, TOlmGender gender) {
  std::vector<int> totals;
  TNmbQuery q;
  q.SetDatabaseName(alias);
  for (int slot = 1; slot <= 6; ++slot) {
    q.Close();
    q.SetSQL(olmStatTotalSql(slot, gender));
    q.Open();
    totals.push_back(q.FieldByName("tt1").AsInteger());
  }
  q.Close();
  return totals;
}

std::string olmStatKindText(TOlmStatKind kind, int64_t x, int64_t y) {
  if (kind == skRank) return "Competitor ranked between rank " + std::to_string(x) + " and rank " + std::to_string(y);
  if (kind == skPoints)
    return "Competitor having points between " + std::to_string(x) + " and " + std::to_string(y) + " fis points";
  return "";
}

std::string olmStatHeading(const char* caption) {
  // Fifteen characters wide, the caption in the middle, as "------DH-------".
  const std::string c(caption);
  if (c.size() >= 15) return c;
  // Integer halving puts any odd dash on the right.
  const size_t left = (15 - c.size()) / 2;
  return std::string(left, '-') + c + std::string(15 - c.size() - left, '-');
}

}  // namespace olm
