// Fixture lists for the program's tests, written as the import writes them:
// a live keyed query on the sector database's alias, a row inserted, posted.
#pragma once

#include <string>

#include "NmbDataSet.h"

namespace nmbtest {

inline void AddList(const std::string& alias, int fisid, int season, int number, const std::string& name) {
  nmb::components::TNmbQuery q;
  q.SetDatabaseName(alias);
  q.SetSQL({"select * from A_listdef where fisid=" + std::to_string(fisid)});
  q.Open();
  q.Insert();
  q.FieldByName("sectorcode").SetAsString("AL");
  q.FieldByName("seasoncode").SetAsInteger(season);
  q.FieldByName("listnumber").SetAsInteger(number);
  q.FieldByName("listname").SetAsString(name);
  for (const char* d : {"validfrom", "validto", "startracedate", "endracedate", "calculationdate"})
    q.FieldByName(d).SetAsString("01.07.2024");
  q.FieldByName("fisid").SetAsInteger(fisid);
  q.Post();
}

}  // namespace nmbtest
