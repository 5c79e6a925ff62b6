// TNmbStatement: one SQL text with its parameters, turned into commands,
// prepared and executed under table locks.
//
// Life:
//   created empty -> SetText (commands built; a new text drops the old
//   commands and the prepared state) -> AddParam / SetParamValue ->
//   Prepare (split, setup, init of every command) -> Execute, any number of
//   times, with new parameter values in between -> Unprepare -> destroyed.
//
// Invariants:
//  1. Prepared only after all three phases succeeded for every command (but
//     those of invariant 2); any failure (result or exception) leaves every
//     command unprepared.
//  2. A command that uses a table an earlier command of the same text
//     creates, restructures or drops is set up when it first runs, not at
//     Prepare (its table is not there yet, or not in its final shape); a
//     failure of that setup stops the execution there, after the commands
//     before it have run. It stays set up until the statement is unprepared,
//     or until a table definition of the text comes to run over its table.
//  3. An execution holds its table locks for exactly its own duration: all
//     write locks first, then all read locks, each group in the order of the
//     touched-relation vectors; when a group cannot be had, nothing stays
//     locked and nothing runs. Locks are released (read, then write) on
//     every path, exceptions included.
//  4. While prepared, the query and write commands hold the tables they use
//     open (uses of the catalog slots): no sweep of unneeded tables closes
//     them, and another statement's DROP, ALTER or rename of them fails with
//     code 175 ("still accessed"). Table definitions hold nothing. Before
//     one of them runs, the other commands of the text set up over its table
//     let go of it and become late commands (invariant 2).
//
// Results are API result codes: -59 syntax error (row and column kept),
// -43 / -100 for parameter values, -64 preparation, -46 not prepared, -47
// locks, -60 execution; the reason is recorded as the session's last error.
// Exceptions other than those handled here pass on to the caller (the
// statement handle boundary).
//
// Not thread-safe: one caller at a time, as the handle boundary guarantees.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "NmbCommand.h"

namespace nmb {

class TNmbQuery;

// Makes a cursor over a query's result: the relation handle of the result,
// the cursor's tag, the result's order index (255 for none) and, for a view,
// the record numbers of its rows in the stored table the handle names (null
// for a result table). Returns the cursor handle or a negative API code.
// NmbCursorCreateOnResult unless replaced (tests put a probe in its place).
using TNmbResultCursorMaker = std::function<int32_t(int16_t sessHdl, int32_t rltnHdl, const std::string& tag,
                                                    int indexNo, const std::vector<int32_t>* viewRows)>;
TNmbResultCursorMaker& NmbResultCursorMaker();

class TNmbStatement {
 public:
  // Parameter type codes with a meaning of their own.
  static constexpr int16_t kParamUntyped = 0;
  static constexpr int16_t kParamUntypedToo = 157;
  static constexpr int16_t kParamUnknownType = -99;
  static constexpr int16_t kParamBlobToo = 22;

  TNmbStatement(TNmbCatalog& catalog, TNmbServices& services, int16_t compat = 0);
  ~TNmbStatement();
  TNmbStatement(const TNmbStatement&) = delete;
  TNmbStatement& operator=(const TNmbStatement&) = delete;

  // Above 0: ODBC-compatible parsing ("?" parameters).
  int16_t FCompat;

  int16_t SetText(const std::string& text);
  // 0; a name declared before keeps its first declaration.
  int16_t AddParam(const std::string& name, int16_t typeCode, int32_t spec);
  int16_t ClearParams();
  // `length` -1 sets NULL; a blob parameter takes the first `length` bytes
  // of `value` (NULL for a length of 0).
  int16_t SetParamValue(const std::string& name, std::string_view value, int32_t length);
  // `cursorKind` 0 static, 1 key set, 2 live result; others keep the kind.
  int16_t Prepare(int32_t cursorKind);
  // The number of rows of the last query's result when the text holds
  // queries only (a SELECT), else the rows the other commands touched, added
  // up; or a negative API code.
  int32_t Execute();
  void GetErrorPos(int32_t& row, int32_t& col) const {
    row = FErrorRow;
    col = FErrorCol;
  }
  // A cursor handle over the result of the last query command, 0 when there
  // is no query command or no result yet.
  int32_t ResultCursor(int16_t sessHdl);
  int16_t Unprepare();

  bool Prepared() const { return FPrepared; }
  TNmbCursorType RequestedCursorType() const { return FRequestedCursorType; }
  TNmbCommandList& Commands() { return FCommands; }
  TNmbSqlVariableList& Parameters() { return FParameters; }
  // The result of the command list in the last Execute before it was
  // mapped to -60 (the command's own code on failure).
  int32_t LastCommandResult() const { return FLastCommandResult; }
  // The first negative phase result of the last failed Prepare.
  int32_t LastPrepareResult() const { return FLastPrepareResult; }

 private:
  TNmbQuery* LastQuery() const;
  int32_t RunPhases();
  int32_t RunCommands();
  int32_t RunLate(int i);
  void LetGoOfTable(int i);

  TNmbCatalog& FCatalog;
  TNmbServices& FServices;
  TNmbSqlVariableList FParameters;
  TNmbCommandList FCommands;
  bool FPrepared = false;
  TNmbCursorType FRequestedCursorType = tctUnspecified;
  int32_t FErrorRow = 0;
  int32_t FErrorCol = 0;
  // The type code each parameter was declared with.
  std::unordered_map<const TNmbSqlVariable*, int16_t> FDeclaredCodes;
  int32_t FLastCommandResult = 0;
  int32_t FLastPrepareResult = 0;
  // Per command: set up when it first runs (invariant 2), and whether it is now.
  std::vector<bool> FLate;
  std::vector<bool> FLateReady;
};

}  // namespace nmb
