// nimbradb create / info: create a database and show what a connect finds.
#include <cstdio>
#include <exception>

#include "NmbDatabase.h"
#include "NmbTool.h"

using namespace nmb;
using namespace nmb::components;

namespace {

// Shared by create and info: prints the exception's text alone and gives exit status 1.
int Fail(const std::exception& e) {
  std::fprintf(stderr, "%s\n", e.what());
  return 1;
}

}  // namespace

int NmbToolCreate(const TNmbToolArgs& args) {
  std::string location;
  bool singleFile = false;
  for (const std::string& a : args) {
    if (a == "--single-file")
      singleFile = true;
    else if (location.empty())
      location = a;
    else
      location = "\x01";  // more than one location
  }
  // A second positional argument leaves location as "\x01", so a missing or repeated location both
  // reach this usage message, while "--single-file" may appear in any position.
  if (location.empty() || location == "\x01") {
    std::fprintf(stderr, "usage: nimbradb create LOCATION [--single-file]\n");
    return 1;
  }
  try {
    TNmbDatabase db;
    db.SetDatabaseName("nimbradb");
    db.SetLocation(location);
    db.SetDatabaseType(singleFile ? dbtSingleFile : dbtDirectory);
    db.CreateDatabase();
    return 0;
  } catch (const std::exception& e) {
    return Fail(e);
  }
}

int NmbToolInfo(const TNmbToolArgs& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: nimbradb info LOCATION\n");
    return 1;
  }
  try {
    TNmbDatabase db;
    db.SetDatabaseName("nimbradb");
    db.SetLocation(args[0]);
    // Connecting opens the database; the type, management level and read-only state are read while
    // connected, and the database is disconnected before returning.
    db.SetConnected(true);
    std::printf("database type: %s\n", db.DatabaseType() == dbtSingleFile ? "single file" : "directory");
    std::printf("management level: %s\n", db.ManagementLevel == tmlManaged ? "managed" : "unmanaged");
    if (db.ReadOnly()) std::printf("opened: read-only, exclusive\n");
    db.SetConnected(false);
    return 0;
  } catch (const std::exception& e) {
    return Fail(e);
  }
}
