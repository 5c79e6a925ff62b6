/*
 * Keeps every SQL statement in a process-wide list of numbered slots and runs each handle-based
 * operation on the statement its handle names. Each operation goes through Guard, which looks the
 * entry up under the list lock and checks that its session is still the same local session. It
 * then takes the entry's own mutex, runs the operation and turns any exception into a return code
 * plus the session's last error. Delete, session disposal and shutdown empty slots under the list
 * lock and only afterwards free the statements, each under its entry mutex, so an operation
 * already running finishes first.
 */
#include "NmbStatementApi.h"

#include <memory>
#include <mutex>
#include <vector>

#include "NmbLocSess.h"
#include "NmbMessages.h"
#include "NmbSession.h"
#include "NmbStatement.h"

namespace nmb {

namespace {

constexpr int16_t kApiCannotPrepare = -64;
constexpr int16_t kApiCannotExecute = -60;

// One slot of the statement list. `Mu` lets one operation at a time work on
// the statement; `Stmt` is null once the statement was freed.
struct TStmtEntry {
  // Kept so Guard can look the session up again on every call.
  int16_t SessHdl = 0;
  // Compared with the session now under SessHdl, so a statement whose session was replaced under
  // the same handle is refused.
  std::weak_ptr<TNmbSession> Session;
  std::mutex Mu;
  std::unique_ptr<TNmbStatement> Stmt;  // guarded by Mu
};

// The process-wide statement list. Its lock guards the slots only; it is
// never held while a statement works or is freed.
class TStatementList {
 public:
  static TStatementList& Instance() {
    static TStatementList list;
    return list;
  }

  // Handles are slot index plus one, and emptied slots are reused: with slots [A, empty, B] the
  // new entry lands in index 1 and gets handle 2.
  int32_t Add(std::shared_ptr<TStmtEntry> e) {
    std::lock_guard g(mu_);
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i]) {
        slots_[i] = std::move(e);
        return static_cast<int32_t>(i + 1);
      }
    }
    slots_.push_back(std::move(e));
    return static_cast<int32_t>(slots_.size());
  }

  std::shared_ptr<TStmtEntry> Get(int32_t hdl) {
    std::lock_guard g(mu_);
    // Handle 0, negatives and handles past the end give null, and so does an emptied slot inside
    // the range.
    if (hdl < 1 || static_cast<size_t>(hdl) > slots_.size()) return nullptr;
    return slots_[static_cast<size_t>(hdl - 1)];
  }

  // Empties the slots of the entries `pick` chooses and returns them.
  template <class F>
  std::vector<std::shared_ptr<TStmtEntry>> Take(F&& pick) {
    std::vector<std::shared_ptr<TStmtEntry>> taken;
    std::lock_guard g(mu_);
    // Matching entries are moved out under the lock; the trailing empty slots are then trimmed, so
    // after taking the last of [A, B] the vector shrinks to [A].
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i] && pick(i + 1, *slots_[i])) taken.push_back(std::move(slots_[i]));
    }
    while (!slots_.empty() && !slots_.back()) slots_.pop_back();
    return taken;
  }

  int Count() {
    std::lock_guard g(mu_);
    int n = 0;
    for (auto& s : slots_) n += s != nullptr;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<TStmtEntry>> slots_;  // guarded by mu_
};

// Runs without the list lock; taking each entry's Mu waits for an operation in progress, and the
// null Stmt left behind makes later Guards on a held entry return nmbApiInvalidStatement.
void Free(std::vector<std::shared_ptr<TStmtEntry>> entries) {
  for (auto& e : entries) {
    std::lock_guard g(e->Mu);
    e->Stmt.reset();
  }
}

void InstallSessionHook() {
  static std::once_flag once;
  // call_once registers the disposal hook exactly once even when several threads create statements
  // at the same time.
  std::call_once(once, [] { NmbSessionHooks().DisposeStatements = NmbStmtDisposeSession; });
}

// Runs `op` on the statement of `stmtHdl` under the boundary rule.
template <class R, class F>
R Guard(int32_t stmtHdl, R failCode, F&& op) {
  std::shared_ptr<TStmtEntry> e = TStatementList::Instance().Get(stmtHdl);
  if (!e) return nmbApiInvalidStatement;
  // If the session is gone, lock() yields null while s may be a new session on the same handle, so
  // the comparison fails and nmbApiInvalidSession is returned.
  std::shared_ptr<TNmbSession> s = TSessionList::Instance().Get(e->SessHdl);
  auto* ls = dynamic_cast<TNmbLocalSession*>(s.get());
  if (!ls || s != e->Session.lock()) return nmbApiInvalidSession;
  // Held for the whole operation, so calls on one statement are serialized; the null check after
  // it catches a Free that ran between Get and this lock.
  std::lock_guard g(e->Mu);
  if (!e->Stmt) return nmbApiInvalidStatement;
  try {
    return op(*e->Stmt, e->SessHdl);
  } catch (const ENmbEngine& ex) {
    ls->Services().LastError.SetLastError(ex);
    return failCode;
  } catch (const std::exception& ex) {
    ls->Services().LastError.SetLastError(nmbErrException, {ex.what()});
    return nmbApiException;
  } catch (...) {
    ls->Services().LastError.SetLastError(nmbErrException, {"unknown exception"});
    return nmbApiException;
  }
}

}  // namespace

int32_t NmbStmtCreate(int16_t sessHdl, int16_t compat) {
  std::shared_ptr<TNmbSession> s = TSessionList::Instance().Get(sessHdl);
  auto* ls = dynamic_cast<TNmbLocalSession*>(s.get());
  if (!ls) return nmbApiInvalidSession;
  // Installed before the first statement is added, so session disposal already covers it.
  InstallSessionHook();
  try {
    auto e = std::make_shared<TStmtEntry>();
    e->SessHdl = sessHdl;
    e->Session = s;
    e->Stmt = std::make_unique<TNmbStatement>(ls->Catalog(), ls->Services(), compat);
    return TStatementList::Instance().Add(std::move(e));
  } catch (const std::exception& ex) {
    ls->Services().LastError.SetLastError(nmbErrException, {ex.what()});
    return nmbApiException;
  }
}

int16_t NmbStmtDelete(int32_t stmtHdl) {
  // Only the slot equal to the handle matches, so an unknown or already deleted handle gives an
  // empty result and nmbApiInvalidStatement.
  auto taken = TStatementList::Instance().Take([&](size_t slot, TStmtEntry&) { return slot == size_t(stmtHdl); });
  if (taken.empty()) return nmbApiInvalidStatement;
  Free(std::move(taken));
  return 0;
}

int16_t NmbStmtSetSqlText(int32_t stmtHdl, const std::string& text) {
  return Guard(stmtHdl, int16_t(nmbApiEngineError), [&](TNmbStatement& st, int16_t) { return st.SetText(text); });
}

int16_t NmbStmtAddParam(int32_t stmtHdl, const std::string& name, int16_t typeCode, int32_t spec) {
  return Guard(stmtHdl, int16_t(nmbApiEngineError),
               [&](TNmbStatement& st, int16_t) { return st.AddParam(name, typeCode, spec); });
}

int16_t NmbStmtClearParams(int32_t stmtHdl) {
  return Guard(stmtHdl, int16_t(nmbApiEngineError), [&](TNmbStatement& st, int16_t) { return st.ClearParams(); });
}

int16_t NmbStmtSetParamValue(int32_t stmtHdl, const std::string& name, std::string_view value, int32_t length) {
  return Guard(stmtHdl, int16_t(nmbApiEngineError),
               [&](TNmbStatement& st, int16_t) { return st.SetParamValue(name, value, length); });
}

int16_t NmbStmtPrepare(int32_t stmtHdl, int32_t cursorKind) {
  return Guard(stmtHdl, kApiCannotPrepare, [&](TNmbStatement& st, int16_t) { return st.Prepare(cursorKind); });
}

int32_t NmbStmtExecute(int32_t stmtHdl) {
  // The failure code is widened so Guard returns the 32-bit row count unchanged.
  return Guard(stmtHdl, int32_t(kApiCannotExecute), [&](TNmbStatement& st, int16_t) { return st.Execute(); });
}

int16_t NmbStmtGetErrorPos(int32_t stmtHdl, int32_t& row, int32_t& col) {
  return Guard(stmtHdl, int16_t(nmbApiEngineError), [&](TNmbStatement& st, int16_t) -> int16_t {
    st.GetErrorPos(row, col);
    return 0;
  });
}

int32_t NmbStmtResultCursor(int32_t stmtHdl) {
  // The statement receives its session handle, so the cursor it returns is created for that
  // session.
  return Guard(stmtHdl, int32_t(nmbApiEngineError),
               [&](TNmbStatement& st, int16_t sessHdl) { return st.ResultCursor(sessHdl); });
}

int16_t NmbStmtUnprepare(int32_t stmtHdl) {
  return Guard(stmtHdl, int16_t(nmbApiEngineError), [&](TNmbStatement& st, int16_t) { return st.Unprepare(); });
}

void NmbStmtDisposeSession(int16_t sessHdl) {
  // Called through the session hook; entries of other sessions stay in their slots.
  Free(TStatementList::Instance().Take([&](size_t, TStmtEntry& e) { return e.SessHdl == sessHdl; }));
}

void NmbStmtShutdown() {
  // Every slot is emptied; the entries' statements are freed one by one afterwards.
  Free(TStatementList::Instance().Take([](size_t, TStmtEntry&) { return true; }));
}

int NmbStmtCount() { return TStatementList::Instance().Count(); }

}  // namespace nmb
