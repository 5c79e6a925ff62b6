// The printed statistics: per nation and gender the counts of the sector's
// slots, the number of nations and each slot's total, shown in the print
// preview or written to PDF.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DbDataSet.h"
#include "olmreport.h"
#include "ustatlogic.h"

namespace olm {

// What the print shows besides the rows.
struct TOlmStatPrint {
  TOlmStatParams params;
  std::string listname;     // the list the counts are based on
  int count = 0;            // rows of the display query
  std::vector<int> totals;  // slots 1 to 6
  bool columns = true;      // the count columns are shown (a kind is chosen)
};

std::unique_ptr<TOlmReport> olmStatReport(const TOlmStatPrint& p);
// A variable of the print (dis1..dis6, gender, quoi, listid, nombre,
// tot1..tot6); empty for one without a value.
std::string olmStatVariable(const std::string& name, const TOlmStatPrint& p);

// Writes the rows of the display query `ds` as the print to a PDF file.
// Raises std::runtime_error when it cannot be written.
void olmStatPdf(nmb::components::TDataSet& ds, const TOlmStatPrint& p, const std::string& path);

}  // namespace olm
