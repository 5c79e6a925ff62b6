// The printed points list: its report (page header with the filters, one
// line per competitor, the count after the last row, the page footer), shown
// in the print preview or written to PDF.
#pragma once

#include <QWidget>
#include <memory>
#include <string>

#include "DbDataSet.h"
#include "olmreport.h"
#include "upointslogic.h"

namespace olm {

// The report of the list in `ds` under the filters `f`.
std::unique_ptr<TOlmReport> olmPointsReport(const TOlmPointsFilter& f, const std::string& listname, int count);

// Writes the rows of `ds` (from the first, in its order) as the printed list
// to a PDF file. Raises std::runtime_error when it cannot be written.
void olmPointsPdf(nmb::components::TDataSet& ds, const TOlmPointsFilter& f, const std::string& listname,
                  const std::string& path);

}  // namespace olm
