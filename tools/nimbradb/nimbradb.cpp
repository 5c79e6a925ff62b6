// nimbradb: the engine developers' command-line tool.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "NmbCursorApi.h"
#include "NmbStatementApi.h"
#include "NmbTool.h"

namespace {

struct TNmbToolCommand {
  const char* Name;
  int (*Run)(const TNmbToolArgs&);
  const char* Usage;
};

// One line per sub-command.
const TNmbToolCommand kCommands[] = {
    {"create", NmbToolCreate, "create LOCATION [--single-file]"},
    {"info", NmbToolInfo, "info LOCATION"},
    {"parse", NmbToolParse, "parse [--condition | --expression] [--odbc] TEXT"},
    {"cf", NmbToolCf, "cf new|ls|put|get|rm|check|compress FILE.nmbd ..."},
    {"encode", NmbToolEncode, "encode TYPE[(ARG)] [--level N] [--not-null] [--collate NAME] (TEXT | --null)"},
    {"decode", NmbToolDecode, "decode TYPE[(ARG)] [--level N] [--not-null] [--collate NAME] HEX..."},
    {"inspect", NmbToolInspect, "inspect FILE [--records]"},
    {"tables", NmbToolTables, "tables LOCATION"},
    {"schema", NmbToolSchema, "schema LOCATION [TABLE]"},
    {"check", NmbToolCheck, "check LOCATION [TABLE]"},
    {"load", NmbToolLoad, "load LOCATION TABLE FILE [--key COLUMNS] [--transaction] [--null TEXT]"},
    {"dump", NmbToolDump, "dump LOCATION TABLE [--index NAME] [--null TEXT]"},
};

int Usage() {
  std::fprintf(stderr,
               "usage: nimbradb LOCATION [--exclusive] [\"SQL\"]   (statements from standard input without SQL)\n");
  std::fprintf(stderr, "       nimbradb COMMAND ...\n");
  for (const TNmbToolCommand& c : kCommands) std::fprintf(stderr, "  nimbradb %s\n", c.Usage);
  return 1;
}

}  // namespace

int Dispatch(int argc, char** argv) {
  if (argc < 2) return Usage();
  // A location is an absolute path; every command is a word.
  if (argv[1][0] == '/') {
    try {
      return NmbToolShell(TNmbToolArgs(argv + 1, argv + argc));
    } catch (...) {
      std::fprintf(stderr, "nimbradb: unknown failure\n");
      return 1;
    }
  }
  for (const TNmbToolCommand& c : kCommands) {
    if (std::strcmp(argv[1], c.Name) != 0) continue;
    // Each command reports its own failures; this is the net for whatever
    // escapes one, so that no failure ends the program without a message.
    try {
      return c.Run(TNmbToolArgs(argv + 2, argv + argc));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "nimbradb %s: unknown failure\n", c.Name);
    }
    return 1;
  }
  return Usage();
}

int main(int argc, char** argv) {
  int rc = Dispatch(argc, argv);
  // Statements and cursors a command left behind go before static
  // destruction, while the sessions they refer to still exist.
  nmb::NmbStmtShutdown();
  nmb::NmbCursorShutdown();
  return rc;
}
