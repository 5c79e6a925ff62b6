// The statistics per nation without the window: for the current list, how
// many competitors of each nation and gender rank, or have points, between
// X and Y in each discipline slot of the sector, computed into the work
// table A_stat1; the display query, the totals and the print's variables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NmbDatabase.h"
#include "upointslogic.h"

namespace olm {

// The kind of count: none chosen yet, ranks or points between X and Y.
enum TOlmStatKind { skNone = -1, skRank = 0, skPoints = 1 };

// What a computation counts.
struct TOlmStatParams {
  int idliste = 0;
  std::string sector = "AL";
  TOlmStatKind kind = skNone;
  int64_t x = 1, y = 100;
  TOlmGender gender = ogAll;
};

// A bound as typed: digits only (blanks around them allowed), at most nine.
// Nothing for an empty or invalid text: then there is no computation.
std::optional<int64_t> olmStatBound(const std::string& text);

// The slots the statistics count in a sector, ascending.
std::vector<int> olmStatSlots(const std::string& sector);

// The query counting slot `slot` per nation and gender for `p`.
std::vector<std::string> olmStatSlotSql(const TOlmStatParams& p, int slot);
// The statement writing a count into the pair's row (texts quoted).
std::vector<std::string> olmStatUpdateSql(int slot, const std::string& count, const std::string& nation,
                                          const std::string& gender);
// The display query: the pairs with a count, of the gender, by nation.
std::vector<std::string> olmStatDisplaySql(TOlmGender gender);
// The number of pairs of the gender with a count in slot `slot`.
std::vector<std::string> olmStatTotalSql(int slot, TOlmGender gender);

// Makes A_stat1 afresh in `db` and computes the counts of `p` into it
// (nothing is counted while no kind is chosen, and every pair goes).
// Statements run through query data sets on the database's alias; their
// errors are raised.
void olmStatCompute(nmb::components::TNmbDatabase& db, const TOlmStatParams& p);

// The totals of slots 1 to 6 for the gender (index 0 for slot 1).
std::vector<int> olmStatTotals(const std::string& alias, TOlmGender gender);

// The kind's text in the print ("Competitor ranked between rank 1 and
// rank 30"); empty while no kind is chosen.
std::string olmStatKindText(TOlmStatKind kind, int64_t x, int64_t y);
// The print's heading over a slot's column: its caption between dashes.
std::string olmStatHeading(const char* caption);

}  // namespace olm
