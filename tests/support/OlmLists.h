// Fixture lists for the program's tests, written as the import writes them:
// a live keyed query on the sector database's alias, a row inserted, posted.
#pragma once

#include <string>
#include <vector>

#include "NmbDataSet.h"

namespace nmbtest {

inline void AddList(const std::string& alias, int fisid, int season, int number, const std::string& name,
                    const std::string& sector = "AL") {
  nmb::components::TNmbQuery q;
  q.SetDatabaseName(alias);
  q.SetSQL({"select * from A_listdef where fisid=" + std::to_string(fisid)});
  q.Open();
  q.Insert();
  q.FieldByName("sectorcode").SetAsString(sector);
  q.FieldByName("seasoncode").SetAsInteger(season);
  q.FieldByName("listnumber").SetAsInteger(number);
  q.FieldByName("listname").SetAsString(name);
  for (const char* d : {"validfrom", "validto", "startracedate", "endracedate", "calculationdate"})
    q.FieldByName(d).SetAsString("01.07.2024");
  q.FieldByName("fisid").SetAsInteger(fisid);
  q.Post();
}

// A competitor; an empty birth date stays NULL.
inline void AddCompetitor(const std::string& alias, int id, const std::string& sector, int fiscode,
                          const std::string& last, const std::string& first, const std::string& gender,
                          const std::string& birth, const std::string& nation) {
  nmb::components::TNmbQuery q;
  q.SetDatabaseName(alias);
  q.SetSQL({"select * from A_competitor where competitorid=" + std::to_string(id)});
  q.Open();
  q.Insert();
  q.FieldByName("competitorid").SetAsInteger(id);
  q.FieldByName("sectorcode").SetAsString(sector);
  q.FieldByName("fiscode").SetAsInteger(fiscode);
  q.FieldByName("lastname").SetAsString(last);
  q.FieldByName("firstname").SetAsString(first);
  q.FieldByName("gender").SetAsString(gender);
  if (!birth.empty()) q.FieldByName("birthdate").SetAsString(birth);
  q.FieldByName("nationcode").SetAsString(nation);
  q.Post();
}

// One slot's value in a list: the points text ("" for none) and the rank
// (0 for none). The points are also stored in hundredths, as the alpine
// import does.
struct TSlotValue {
  int slot;
  std::string points;
  int rank;
};

inline void AddPoints(const std::string& alias, int list, int competitor, const std::vector<TSlotValue>& values) {
  nmb::components::TNmbQuery q;
  q.SetDatabaseName(alias);
  q.SetSQL({"select * from A_fispoints where competitorid=" + std::to_string(competitor) +
            " and listid=" + std::to_string(list)});
  q.Open();
  q.Insert();
  q.FieldByName("listid").SetAsInteger(list);
  q.FieldByName("competitorid").SetAsInteger(competitor);
  for (const TSlotValue& v : values) {
    const std::string d = "d" + std::to_string(v.slot) + "_";
    if (!v.points.empty()) {
      q.FieldByName(d + "fispointsstr").SetAsString(v.points);
      q.FieldByName(d + "fispoints").SetAsInteger(static_cast<int>(std::stod(v.points) * 100 + 0.5));
    }
    if (v.rank) q.FieldByName(d + "rank").SetAsInteger(v.rank);
    q.FieldByName(d + "penalty").SetAsString("");
  }
  q.Post();
}

}  // namespace nmbtest
