// The points list without the window: the sector's discipline columns, the
// filters and the sort as one SQL text, the search, the print's variables
// and the export to CSV. The window (upoints) and `pistora --export-list`
// both build their query here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DbDataSet.h"

namespace olm {

// A discipline slot the sector shows: its number (1 to 6) and caption.
struct TOlmSlotCaption {
  int slot;
  const char* caption;
};
// The slots a sector's points list shows, in slot order.
std::vector<TOlmSlotCaption> olmSectorSlots(const std::string& sector);

// The condition that keeps competitors with better points than the base
// list: a slot of the sector with a points text and no penalty (and, in AL
// with `withouttop30`, a rank above 30). The texts are the program's own.
std::string olmBetterThanBase(const std::string& sector, bool withouttop30);

// A year field's text normalised: nothing when it is no whole number;
// below 30 a year of this century, below 1900 moved up by centuries
// (85 -> 1985, 5 -> 2005, 30 -> 1930, 123 -> 1923).
std::optional<int> olmNormaliseYear(const std::string& text);

enum TOlmGender { ogAll, ogLadies, ogMen };

// The filters and order of a points list.
struct TOlmPointsFilter {
  int idliste = 0;
  std::string sector = "AL";
  std::string nation = "ALL";  // "ALL" or a nation code
  TOlmGender gender = ogAll;
  std::string minan, maxan;  // birth years as typed (normalised) or empty
  bool baselist = false;     // the list is a base list: no better-than-base filter
  bool mieux = false;        // "Only competitors with better points than BASELIST"
  bool sanstop30 = false;    // "without top 30" (AL only)
  std::string cletri = "Lastname,Firstname";
};

// The SQL lines of the list query for `f`. The nation goes in as a quoted
// literal (apostrophes doubled), years only as whole numbers; nothing typed
// can change the statement.
std::vector<std::string> olmPointsSql(const TOlmPointsFilter& f);

// The order a click on the column of field `fieldname` sets, or empty when
// that column does not sort.
std::string olmSortKey(const std::string& fieldname);

// The field a search text looks in: "fiscode" for a whole number,
// "firstname" when the list is sorted by first name, else "lastname".
std::string olmSearchField(const std::string& text, const std::string& cletri);
// Moves `ds` to the first row, in its order, whose search field begins with
// `text` (ignoring case; a FIS code by its decimal text). False, with the
// data set where it was, when there is none.
bool olmSearch(nmb::components::TDataSet& ds, const std::string& text, const std::string& cletri);

// A variable of the printed list (dis1..dis5, gender, nation, listid, annee,
// base, nombre); empty for one without a value.
std::string olmPointsVariable(const std::string& name, const TOlmPointsFilter& f, const std::string& listname,
                              int count);

// The fields the points list shows, in order: the six fixed ones, then per
// slot of the sector its points text, rank and penalty.
std::vector<std::string> olmPointsColumns(const std::string& sector);
// Their captions.
std::vector<std::string> olmPointsCaptions(const std::string& sector);

// Writes the rows of `ds` (from the first, in its order) as CSV: a heading
// of the captions, then one line per row of the columns' display texts,
// UTF-8, fields quoted where they hold a comma, a quote or a line break.
// Raises std::runtime_error when the file cannot be written. The data set
// is put back on the row it was on.
void olmWriteCsv(nmb::components::TDataSet& ds, const std::vector<std::string>& fields,
                 const std::vector<std::string>& captions, const std::string& path);

}  // namespace olm
