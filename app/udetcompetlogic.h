// A competitor's history without the window: the query over every list of
// the sector the competitor has points in, the heading, the grid's columns,
// and the series the chart draws.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "DbDataSet.h"

namespace olm {

// The five lines of the history query: the competitor's rows of every list,
// newest season first and, within a season, by list number (base list
// first).
std::vector<std::string> olmHistorySql(int competitorid);

// The heading: last name, first name, the nation in parentheses and the
// birth date, joined by " ", "  (" and ")  ". An empty birth date leaves
// the heading ending in ")  ".
std::string olmHistoryHeading(const std::string& lastname, const std::string& firstname, const std::string& nation,
                              const std::string& birthdate);

// The fields the grid shows: season, list number, list name, then per slot
// of the sector its points text, rank and penalty; and their captions.
std::vector<std::string> olmHistoryColumns(const std::string& sector);
std::vector<std::string> olmHistoryCaptions(const std::string& sector);

// One line of the chart: a discipline and its value per list (nothing
// where the list has none).
struct TOlmChartSeries {
  std::string caption;
  std::vector<std::optional<double>> values;
};

// What the chart shows: the lists from the oldest to the newest (a short
// label and the list name each) and one series per discipline slot of the
// sector.
struct TOlmChartData {
  std::vector<std::string> labels;     // "2025 B" for a base list, "2025/3"
  std::vector<std::string> listnames;  // the full list names
  std::vector<TOlmChartSeries> series;
};

// The chart data of a history query's rows: the points (`rank` false) read
// from the points texts, or the ranks. A value that is missing or not a
// number leaves a gap. The data set is put back on its row.
TOlmChartData olmHistoryChart(nmb::components::TDataSet& ds, const std::string& sector, bool rank);

}  // namespace olm
