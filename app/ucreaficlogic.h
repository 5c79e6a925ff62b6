// The application's tables: their statement texts, the test whether a
// table is there, and making the missing ones.
//
// A table counts as present when its table file (name + ".nmbt") is in the
// database's folder, whatever the case of the file name. Each statement
// runs through a query data set on the database's alias, line by line as
// the application sends it. Two programs starting at once may both find a
// table missing: a CREATE that fails because the other one made the table
// meanwhile counts as done.
#pragma once

#include <string>
#include <vector>

#include "NmbDatabase.h"

namespace olm {

// The discipline slot (0 for d1 ... 5 for d6) that holds discipline `code`
// in `sector`, -1 when the sector has none for it.
int olmDisciplineSlot(const std::string& sector, const std::string& code);

class TOlmSchema {
 public:
  // The statement lines of each table, exactly as sent.
  static std::vector<std::string> listdeflines();
  static std::vector<std::string> competitorlines();
  static std::vector<std::string> fispointslines();
  static std::vector<std::string> simbaselines();
  static std::vector<std::string> sectorlines();
  static std::vector<std::string> stat1lines();

  // Whether the file of table `name` is in folder `dir` (any case).
  static bool tableexists(const std::string& dir, const std::string& name);

  // The sector tables; each does nothing unless `db` is connected and the
  // table is missing. Errors of the statements are raised.
  static void creerlistdef(nmb::components::TNmbDatabase& db);
  static void creercompetitor(nmb::components::TNmbDatabase& db);
  static void creersimbase(nmb::components::TNmbDatabase& db);
  static void creerfispoints(nmb::components::TNmbDatabase& db);
  // Every table of a sector, in order (A_simbase only for AL).
  static void creertables(nmb::components::TNmbDatabase& db, const std::string& code);
  // A_sector in the data root; errors are ignored.
  static void creersector(nmb::components::TNmbDatabase& db);

 private:
  // Runs the CREATE TABLE lines and then the index statement (when given)
  // unless the table is there.
  static void make(nmb::components::TNmbDatabase& db, const std::string& table, const std::vector<std::string>& lines,
                   const std::string& index);
};

}  // namespace olm
