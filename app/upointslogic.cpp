/*
 * Builds everything the points list needs apart from the window. A sector's slot table
 * (olmSectorSlots) drives both the column and caption lists, and these two always have the same
 * length. olmPointsSql turns a TOlmPointsFilter into SQL lines; a rank sort key both orders the
 * rows and drops unranked ones. The search, the print variables and the CSV writer all work on the
 * data set opened from that query.
 */
#include "upointslogic.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "DbFields.h"
#include "olmtext.h"
#include "olmwalk.h"

namespace olm {

using nmb::components::TDataSet;

namespace {

// Quotes a CSV field only when it needs it, doubling inner quotes: a"b becomes "a""b", while abc
// stays as it is.
std::string csvfield(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

}  // namespace

// Slot numbers are the dN_ prefixes of the A_fispoints columns; a sector not listed gets no slots,
// so its list shows only the six fixed columns.
std::vector<TOlmSlotCaption> olmSectorSlots(const std::string& sector) {
  if (sector == "AL") return {{1, "DH"}, {2, "SL"}, {3, "GS"}, {4, "SG"}, {5, "AC"}};
  if (sector == "GS") return {{2, "SL"}, {3, "GS"}, {4, "SG"}, {5, "SC"}};
  if (sector == "MA") return {{2, "SL"}, {3, "GS"}, {4, "SG"}};
  if (sector == "SB") return {{1, "PAR"}, {2, "HP"}, {3, "SBX"}, {4, "BA"}, {5, "SS"}};
  if (sector == "CC") return {{1, "DI"}, {2, "SP"}};
  if (sector == "SS") return {{1, "S1"}, {2, "DH"}, {3, "JUN"}};
  if (sector == "TM") return {{1, "CL"}, {2, "SP"}};
  if (sector == "FS") return {{1, "MO"}, {2, "HP"}, {3, "SX"}, {4, "AE"}, {5, "SS"}, {6, "BA"}};
  return {};
}

std::string olmBetterThanBase(const std::string& sector, bool withouttop30) {
  static const std::string kFive =
      "and( ( d3_fispointsstr <> ''and d3_penalty = '') or  ( d1_fispointsstr <> '' and d1_penalty = '') or ( "
      "d2_fispointsstr <> ''and d2_penalty = '' )or ( d4_fispointsstr <> ''and d4_penalty = '') or ( "
      "d5_fispointsstr <> '' and d5_penalty = ''))";
  // The top-30 variant applies only to AL; in any other sector `withouttop30` is ignored.
  if (sector == "AL" && withouttop30)
    return "and( ( d3_fispointsstr <> ''and d3_penalty = '' and d3_rank>30) or  ( d1_fispointsstr <> '' and "
           "d1_penalty = '' and d1_rank>30) or ( d2_fispointsstr <> ''and d2_penalty = '' and d2_rank>30 )"
           "or ( d4_fispointsstr <> ''and d4_penalty = '' and d4_rank>30) or ( d5_fispointsstr <> '' and d5_penalty "
           "= '' and d5_rank>30))";
  // SB shares AL's five-slot condition because it uses the same slot numbers, 1 to 5.
  if (sector == "AL" || sector == "SB") return kFive;
  if (sector == "GS")
    return "and( ( d3_fispointsstr <> ''and d3_penalty = '') or ( d2_fispointsstr <> ''and d2_penalty = '' )or ( "
           "d4_fispointsstr <> ''and d4_penalty = '') or ( d5_fispointsstr <> '' and d5_penalty = ''))";
  if (sector == "MA")
    return "and( ( d3_fispointsstr <> ''and d3_penalty = '') or  ( d2_fispointsstr <> ''and d2_penalty = '' )or ( "
           "d4_fispointsstr <> ''and d4_penalty = ''))";
  if (sector == "CC")
    return "and( ( d1_fispointsstr <> '' and d1_penalty = '') or ( d2_fispointsstr <> ''and d2_penalty = '' ))";
  if (sector == "SS")
    return "and( ( d3_fispointsstr <> ''and d3_penalty = '') or  ( d1_fispointsstr <> '' and d1_penalty = '') or ( "
           "d2_fispointsstr <> ''and d2_penalty = '' ))";
  if (sector == "TM")
    return "and( ( d1_fispointsstr <> ''and d1_penalty = '') or ( d2_fispointsstr <> ''and d2_penalty = '' ))";
  if (sector == "FS")
    return "and( ( d3_fispointsstr <> ''and d3_penalty = '') or  ( d1_fispointsstr <> '' and d1_penalty = '') or ( "
           "d2_fispointsstr <> ''and d2_penalty = '' )or ( d4_fispointsstr <> ''and d4_penalty = '') or ( "
           "d5_fispointsstr <> '' and d5_penalty = '')or ( d6_fispointsstr <> '' and d6_penalty = ''))";
  // An unknown sector gets no condition, so the better-than-base filter then keeps every row.
  return "";
}

std::optional<int> olmNormaliseYear(const std::string& text) {
  const std::optional<int32_t> v = olmCleanInt(text);
  if (!v || *v < 0 || *v > 9999) return std::nullopt;
  int y = *v;
  // Values of 0 to 29 go into the 2000s; anything still below 1900 is raised a century at a time,
  // so 1899 becomes 1999.
  if (y < 30) y += 2000;
  while (y < 1900) y += 100;
  return y;
}

std::vector<std::string> olmPointsSql(const TOlmPointsFilter& f) {
  std::vector<std::string> sql = {"select * from A_competitor,A_fispoints",
                                  "where A_competitor.competitorid=A_fispoints.competitorid",
                                  "and listid=" + std::to_string(f.idliste)};
  if (f.nation != "ALL") {
    sql.push_back("and nationcode=" + olmSqlText(f.nation));
  }
  if (f.gender == ogLadies) sql.push_back("and gender in ('L','W')");
  if (f.gender == ogMen) sql.push_back("and gender='M'");
  // A rank sort key also removes competitors without a rank. For example, a click on
  // d3_fispointsstr gives the key "D3_rank", which adds "and D3_rank>0" and "order by D3_rank".
  if (f.cletri.find("rank") != std::string::npos) sql.push_back("and " + f.cletri + ">0");
  // Never added for a base list, whatever the check box says.
  if (!f.baselist && f.mieux) sql.push_back(olmBetterThanBase(f.sector, f.sanstop30));
  // Years go in only as the numbers they are.
  if (const std::optional<int32_t> y = olmCleanInt(f.minan))
    sql.push_back("and year(birthdate) >= " + std::to_string(*y));
  if (const std::optional<int32_t> y = olmCleanInt(f.maxan))
    sql.push_back("and year(birthdate) <= " + std::to_string(*y));
  // cletri comes from olmSortKey or from the default, so it is always one of the fixed field
  // lists.
  sql.push_back("order by " + f.cletri);
  return sql;
}

std::string olmSortKey(const std::string& fieldname) {
  // Field names are compared in upper case, so the grid's field name may be in any case.
  const std::string f = olmUpper(fieldname);
  if (f == "LASTNAME") return "Lastname,firstname";
  if (f == "FISCODE") return "Fiscode";
  if (f == "FIRSTNAME") return "firstname,lastname";
  for (int k = 1; k <= 6; ++k) {
    const std::string d = "D" + std::to_string(k) + "_";
    if (f == d + "FISPOINTSSTR") return d + "rank";
    if (f == d + "RANK") return "d" + std::to_string(k) + "_rank";
  }
  return "";
}

std::string olmSearchField(const std::string& text, const std::string& cletri) {
  // Any text that reads as a whole number searches the FIS code, even in a list sorted by name.
  if (olmCleanInt(text)) return "fiscode";
  return cletri == "firstname,lastname" ? "firstname" : "lastname";
}

bool olmSearch(TDataSet& ds, const std::string& text, const std::string& cletri) {
  // An empty text, a closed query or a query with no rows finds nothing and leaves the row
  // unchanged.
  if (text.empty() || !ds.Active() || ds.IsEmpty()) return false;
  const std::string field = olmSearchField(text, cletri);
  if (field != "fiscode")
    return ds.Locate(field, {nmb::components::TVariant(text)},
                     nmb::components::loCaseInsensitive | nmb::components::loPartialKey);
  // A FIS code is found by the beginning of its decimal text.
  const std::string prefix(olmTrim(text));
  // The walker restores the starting row unless keep() is called, so a failed scan leaves the data
  // set where it was.
  TOlmWalk walk(ds);
  nmb::components::TField& code = ds.FieldByName("fiscode");
  for (ds.First(); !ds.Eof(); ds.Next()) {
    // Compares the leading characters, so "51" matches the FIS code 512345 and the scan stops at
    // the first such row in query order.
    if (code.AsString().compare(0, prefix.size(), prefix) == 0) {
      walk.keep();
      return true;
    }
  }
  return false;
}

std::string olmPointsVariable(const std::string& name, const TOlmPointsFilter& f, const std::string& listname,
                              int count) {
  // dis1 to dis5 are the alpine column headings: "dis3" gives index 2, the GS heading. In any
  // other sector they are empty.
  if (name.size() == 4 && name.compare(0, 3, "dis") == 0 && name[3] >= '1' && name[3] <= '5') {
    static const char* const kAlpine[5] = {"------DH-------", "------SL-------", "------GS-------", "------SG-------",
                                           "------AC-------"};
    return f.sector == "AL" ? kAlpine[name[3] - '1'] : "";
  }
  if (name == "gender") return f.gender == ogLadies ? "LADIES" : f.gender == ogMen ? "MEN" : "";
  if (name == "nation") return f.nation == "ALL" ? "" : "Points for nation : " + f.nation;
  if (name == "listid") return listname;
  if (name == "annee") {
    if (f.minan.empty() && f.maxan.empty()) return "";
    if (f.minan.empty()) return "Competitors born until year" + f.maxan;
    if (f.maxan.empty()) return "Competitors born from year " + f.minan;
    return "Competitors born between year " + f.minan + " and year " + f.maxan;
  }
  if (name == "base") {
    // "without top 30" alone filters nothing, so it is not named alone.
    if (!f.mieux || f.baselist) return "";
    return f.sanstop30 && f.sector == "AL" ? "Only competitors with better points than baselist - without top 30"
                                           : "Only competitors with better points than baselist";
  }
  if (name == "nombre") return std::to_string(count);
  return "";
}

// Each slot adds its points text, rank and penalty field, so AL gets 6 + 5 × 3 = 21 columns.
std::vector<std::string> olmPointsColumns(const std::string& sector) {
  std::vector<std::string> c = {"Fiscode", "Lastname", "Firstname", "Nationcode", "Gender", "Birthdate"};
  for (const TOlmSlotCaption& s : olmSectorSlots(sector)) {
    const std::string d = "d" + std::to_string(s.slot) + "_";
    c.push_back(d + "fispointsstr");
    c.push_back(d + "rank");
    c.push_back(d + "Penalty");
  }
  return c;
}

// Built from the same slots in the same order as olmPointsColumns, so caption i labels field i.
std::vector<std::string> olmPointsCaptions(const std::string& sector) {
  std::vector<std::string> c = {"Fiscode", "Lastname", "Firstname", "Nation", "G", "Birthdate"};
  for (const TOlmSlotCaption& s : olmSectorSlots(sector)) {
    c.push_back(std::string(s.caption) + " pts");
    c.push_back(std::string(s.caption) + " rk");
    c.push_back("P");
  }
  return c;
}

void olmWriteCsv(TDataSet& ds, const std::vector<std::string>& fields, const std::vector<std::string>& captions,
                 const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("Cannot write " + path + ": " + std::strerror(errno));
  // The heading line is written even when there are no rows.
  for (size_t i = 0; i < captions.size(); ++i) out << (i ? "," : "") << csvfield(captions[i]);
  out << "\r\n";
  std::vector<nmb::components::TField*> f;
  // Every field is looked up before the rows are read, whatever the data set's state.
  for (const std::string& name : fields) f.push_back(&ds.FieldByName(name));
  if (ds.Active() && !ds.IsEmpty()) {
    TOlmWalk walk(ds);
    for (ds.First(); !ds.Eof(); ds.Next()) {
      for (size_t i = 0; i < f.size(); ++i) out << (i ? "," : "") << csvfield(f[i]->DisplayText());
      out << "\r\n";
    }
  }
  // The second check after the flush also catches writes that failed part-way, not only a file
  // that could not be opened.
  out.flush();
  if (!out) throw std::runtime_error("Cannot write " + path + ": " + std::strerror(errno));
}

}  // namespace olm
