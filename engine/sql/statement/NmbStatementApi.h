// The statement operations of the session interface, by statement handle.
//
// Statements live in one process-wide list; a handle is a 1-based slot of
// it. Creating a statement takes the lowest empty slot or appends one, under
// the list's lock. A handle that names no statement gives -104; a statement
// whose session is gone, or a session handle that names no session, gives
// -105.
//
// Boundary rule: no C++ exception leaves these functions. An engine
// exception is recorded as the session's last error and gives the
// operation's failure code (-64 for Prepare, -60 for Execute, -100 for the
// others); any other exception records engine code 123 and gives -102.
//
// A session's statements are freed when its database closes or the session
// is deleted (NmbSessionHooks().DisposeStatements, installed by the first
// NmbStmtCreate), and all of them by NmbStmtShutdown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nmb {

// The handle of a new statement of session `sessHdl`, or -105.
int32_t NmbStmtCreate(int16_t sessHdl, int16_t compat = 0);
int16_t NmbStmtDelete(int32_t stmtHdl);
// 0, or -59 for a syntax error (its position through NmbStmtGetErrorPos).
int16_t NmbStmtSetSqlText(int32_t stmtHdl, const std::string& text);
int16_t NmbStmtAddParam(int32_t stmtHdl, const std::string& name, int16_t typeCode, int32_t spec);
int16_t NmbStmtClearParams(int32_t stmtHdl);
// `length` -1 sets NULL; see TNmbStatement::SetParamValue.
int16_t NmbStmtSetParamValue(int32_t stmtHdl, const std::string& name, std::string_view value, int32_t length);
int16_t NmbStmtPrepare(int32_t stmtHdl, int32_t cursorKind);
// The number of rows of the result for a SELECT, else the rows the write
// commands touched; or a negative code (see TNmbStatement::Execute).
int32_t NmbStmtExecute(int32_t stmtHdl);
// Row and column (1-based) of the last syntax error, 0 when there was none.
int16_t NmbStmtGetErrorPos(int32_t stmtHdl, int32_t& row, int32_t& col);
// A cursor handle on the last query's result, 0 when there is none.
int32_t NmbStmtResultCursor(int32_t stmtHdl);
int16_t NmbStmtUnprepare(int32_t stmtHdl);

// Frees the statements of one session (its database closes or it goes).
void NmbStmtDisposeSession(int16_t sessHdl);
// Frees every statement; call before static destruction.
void NmbStmtShutdown();
// The number of statements in the list (for tests and diagnostics).
int NmbStmtCount();

}  // namespace nmb
