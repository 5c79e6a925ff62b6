/*
 * Widget-free parts of the history window. The column and caption lists both walk
 * olmSectorSlots(sector) in the same order. olmHistoryChart reads the same d<slot> fields the grid
 * shows, so a sector's slots give the grid's columns and the chart's series alike.
 */
#include "udetcompetlogic.h"

#include <algorithm>

#include "DbFields.h"
#include "olmtext.h"
#include "olmwalk.h"
#include "upointslogic.h"

namespace olm {

// The id goes in through std::to_string, so that line holds only a number; for 42 it reads "and
// A_competitor.competitorid=42".
std::vector<std::string> olmHistorySql(int competitorid) {
  return {"select * from A_competitor,A_fispoints,A_listdef",
          "where A_competitor.competitorid=A_fispoints.competitorid",
          "and A_competitor.competitorid=" + std::to_string(competitorid), "and A_Fispoints.listid=A_listdef.fisid",
          "order by A_listdef.seasoncode desc,A_listdef.listnumber"};
}

std::string olmHistoryHeading(const std::string& lastname, const std::string& firstname, const std::string& nation,
                              const std::string& birthdate) {
  return lastname + " " + firstname + "  (" + nation + ")  " + birthdate;
}

// A slot numbered 1 adds "d1_fispointsstr", "d1_rank" and "d1_Penalty"; a sector with two slots
// gives nine names.
std::vector<std::string> olmHistoryColumns(const std::string& sector) {
  std::vector<std::string> c = {"Seasoncode", "Listnumber", "Listname"};
  for (const TOlmSlotCaption& s : olmSectorSlots(sector)) {
    const std::string d = "d" + std::to_string(s.slot) + "_";
    c.push_back(d + "fispointsstr");
    c.push_back(d + "rank");
    c.push_back(d + "Penalty");
  }
  return c;
}

std::vector<std::string> olmHistoryCaptions(const std::string& sector) {
  std::vector<std::string> c = {"Season", "List", "List name"};
  for (const TOlmSlotCaption& s : olmSectorSlots(sector)) {
    c.push_back(std::string(s.caption) + " pts");
    c.push_back(std::string(s.caption) + " rk");
    c.push_back("P");
  }
  return c;
}

TOlmChartData olmHistoryChart(nmb::components::TDataSet& ds, const std::string& sector, bool rank) {
  using nmb::components::TField;
  struct TList {
    int season, number;
    std::string name;
    std::vector<std::optional<double>> values;
  };
  const std::vector<TOlmSlotCaption> slots = olmSectorSlots(sector);
  std::vector<TList> lists;
  // An inactive or empty data set gives no labels and one series per slot with no values.
  if (ds.Active() && !ds.IsEmpty()) {
    TField& season = ds.FieldByName("seasoncode");
    TField& number = ds.FieldByName("listnumber");
    TField& name = ds.FieldByName("listname");
    std::vector<TField*> value;
    for (const TOlmSlotCaption& s : slots)
      value.push_back(&ds.FieldByName("d" + std::to_string(s.slot) + (rank ? "_rank" : "_fispointsstr")));
    TOlmWalk walk(ds);
    for (ds.First(); !ds.Eof(); ds.Next()) {
      TList l{season.AsInteger(), number.AsInteger(), name.AsString(), {}};
      for (TField* f : value) {
        std::optional<double> v;
        if (!f->IsNull()) {
          if (rank) {
            // A rank of 0 or less is no place in the list.
            if (const std::optional<int32_t> r = olmCleanInt(f->AsString()); r && *r > 0) v = *r;
          } else if (const std::optional<int32_t> p = olmReadPoints(f->AsString())) {
            // The whole number from olmReadPoints is divided by 100: 1234 gives 12.34.
            v = *p / 100.0;
          }
        }
        l.values.push_back(v);
      }
      lists.push_back(std::move(l));
    }
  }
  // The query gives the newest season first; the chart runs from the oldest.
  std::stable_sort(lists.begin(), lists.end(), [](const TList& a, const TList& b) {
    // Oldest season first and, within a season, by list number, so the base list (number 0) leads;
    // stable_sort keeps the query's order for equal keys.
    return a.season != b.season ? a.season < b.season : a.number < b.number;
  });
  TOlmChartData data;
  for (const TOlmSlotCaption& s : slots) data.series.push_back({s.caption, {}});
  for (const TList& l : lists) {
    data.labels.push_back(std::to_string(l.season) + (l.number == 0 ? " B" : "/" + std::to_string(l.number)));
    data.listnames.push_back(l.name);
    // series[k] was made from slots[k], just as values[k] was read, so each series ends with one
    // value per label.
    for (size_t k = 0; k < slots.size(); ++k) data.series[k].values.push_back(l.values[k]);
  }
  return data;
}

}  // namespace olm
