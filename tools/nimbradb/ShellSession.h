// The session a shell command works in: the database opened shared (or
// exclusively when asked), closed and released on every path.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "DbError.h"
#include "NmbCatalog.h"
#include "NmbLocSess.h"
#include "NmbSessionApi.h"
#include "NmbSqlCondition.h"

namespace nmb {

using namespace nmb::components;

class TShellSession {
 public:
  explicit TShellSession(const std::string& location, bool exclusive) {
    // Tables enforce their checks and compute their columns whatever the
    // command does with them.
    NmbInstallSqlExpressions();
    hdl_ = NmbSessCreate(location);
    if (hdl_ < 0) NmbRaiseError("nimbradb", 0, hdl_);
    int16_t rc = NmbSessOpenDb(hdl_, location, "", "", exclusive ? nmbOpenExclusive : 0, 40960);
    if (rc < 0) {
      std::exception_ptr e = NmbMakeError("nimbradb " + location, hdl_, rc);
      NmbSessDelete(hdl_);
      hdl_ = -1;
      std::rethrow_exception(e);
    }
    session_ = std::dynamic_pointer_cast<TNmbLocalSession>(TSessionList::Instance().Get(hdl_));
  }
  ~TShellSession() {
    if (hdl_ > 0) {
      NmbSessCloseDb(hdl_);
      NmbSessDelete(hdl_);
    }
  }
  TShellSession(const TShellSession&) = delete;
  TShellSession& operator=(const TShellSession&) = delete;

  TNmbCatalog& Catalog() { return session_->Catalog(); }
  TNmbServices& Services() { return session_->Services(); }
  int16_t Handle() const { return hdl_; }
  // The assembled message of a failed result.
  std::string Message(const std::string& context, int32_t result) {
    int16_t code = result < -32768 ? int16_t(-100) : static_cast<int16_t>(result);
    if (code == -59) {
      // A syntax error names where in the statement it lies.
      TNmbLastErrorInfo info = Services().LastError.Get();
      return context + ": The SQL command has an error at row " + std::to_string(info.LineNo) + ", column " +
             std::to_string(info.Pos) + ". " + info.Msg;
    }
    try {
      std::rethrow_exception(NmbMakeError(context, hdl_, code));
    } catch (const std::exception& e) {
      return e.what();
    }
  }

 private:
  int16_t hdl_ = -1;
  std::shared_ptr<TNmbLocalSession> session_;
};

}  // namespace nmb
