/*
 * Builds the comparison's pieces as plain values: the limit read from the field text, the SQL
 * lines, the list captions and the grid's fields with their captions. olmCompareSql joins
 * A_competitor with two A_fispoints rows of the same competitor: a from the current list and b
 * from the older one. The result is ordered by the difference between them. Entry i of
 * olmCompareCaptions captions entry i of olmCompareColumns, with the older list's col2 before the
 * current list's col1.
 */
#include "uvsbaselogic.h"

#include "olmtext.h"

namespace olm {

std::optional<int64_t> olmCompareLimit(const std::string& text, bool points) {
  const std::optional<int32_t> v = olmCleanInt(text);
  if (!v) return std::nullopt;
  // The product is taken in 64 bits, so no 32-bit value overflows; "25" for points gives 2500.
  return static_cast<int64_t>(*v) * (points ? 100 : 1);
}

std::vector<std::string> olmCompareSql(const TOlmCompareParams& p) {
  const std::string k = std::to_string(p.slot);
  // The column of the chosen slot, e.g. slot 3 with ranks gives "d3_Rank".
  const std::string c = p.rank ? "d" + k + "_Rank" : "d" + k + "_fispoints";
  std::vector<std::string> l = {
      "select year(c.birthdate) as dt,c.nationcode,c.gender,c.fiscode,a.competitorid,c.lastname,c.firstname,"
      "b.competitorid,c.competitorid,a.listid,b.listid,"};
  if (p.rank) {
    l.push_back("a." + c + " as col1,b." + c + " as col2,(b." + c + " - a." + c + ") as meil ");
  } else {
    // Points are shown divided by 100 as text, so the raw difference is kept in coco to sort on;
    // ranks sort on meil directly.
    l.push_back("str(a." + c + "/100,2,2,'') as col1,str(b." + c + "/100,2,2,'') as col2,str((b." + c + " - a." + c +
                ")/100,2,2,'') as meil, ");
    l.push_back("(b." + c + " - a." + c + ") as coco");
  }
  l.push_back("from A_competitor as c,A_fispoints as a,A_fispoints as b");
  l.push_back("where c.competitorid=a.competitorid");
  l.push_back("and a.listid=" + std::to_string(p.listid));
  l.push_back("and b.listid=" + std::to_string(p.olderid));
  l.push_back("and b.competitorid=a.competitorid");
  // Only rows whose current value is below the older one pass, so every difference is positive:
  // older 3450 and current 2100 give 1350, shown as 13.50.
  l.push_back("and (a." + c + "<b." + c + ")");
  l.push_back((p.rank ? "and b." : "and a.") + c + "<>99999");
  // A limit of 0 or less adds no condition.
  if (p.limit > 0) l.push_back("and a." + c + "<=" + std::to_string(p.limit));
  if (!p.nation.empty()) l.push_back("and c.nationcode=" + olmSqlText(p.nation));
  if (p.gender == ogLadies) l.push_back("and c.gender in ('L','W')");
  if (p.gender == ogMen) l.push_back("and c.gender='M'");
  l.push_back(p.rank ? "order by meil desc" : "order by coco desc");
  return l;
}

std::string olmCompareCaption(int season, int listnumber) {
  if (listnumber == 0) return "base " + std::to_string(season);
  return std::to_string(season) + " / " + std::to_string(listnumber);
}

std::vector<std::string> olmCompareColumns() {
  return {"Fiscode", "Lastname", "Firstname", "dt", "Gender", "Nationcode", "col2", "col1", "meil"};
}

std::vector<std::string> olmCompareCaptions(const std::string& older, const std::string& current) {
  return {"Fiscode", "Lastname", "Firstname", "YoB", "G", "Nat", older, current, "Delta"};
}

}  // namespace olm
