// The application's competitor and points tables, as the benchmarks create
// them in the engine and (with a plain integer for the record id) in SQLite.
#pragma once

#include <string>

namespace {

[[maybe_unused]] const char* kCompetitorSql =
    "create table A_competitor(Competitorid integer not null, Sectorcode char(3) not null, Fiscode integer not null,"
    " Lastname char(30) default null, Firstname char(30) default null, Gender char(1) default null,"
    " Birthdate date default null, Nationcode char(5) default null, Nationalcode char(15) default null,"
    " Skiclub char(35) default null, Association char(5) default null, status char(5) default null,"
    " statusnextlist char(5) default null, Primary key (competitorid))";

[[maybe_unused]] std::string PointsSql() {
  std::string s = "create table A_fispoints(recid autoinc, listid integer not null, competitorid integer not null";
  for (int d = 1; d <= 6; ++d) {
    std::string p = "d" + std::to_string(d) + "_";
    s += ", " + p + "Fispoints integer default null, " + p + "Fispointsstr char(8) default null, " + p +
         "Rank integer default null, " + p + "Penalty char(2) default null";
  }
  return s + ", Primary key (recid))";
}

}  // namespace
