// A session on a directory database for the tests of the SQL layer: made
// (or opened) at construction, closed and released at destruction.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "NmbCatalog.h"
#include "NmbLocSess.h"
#include "NmbServices.h"
#include "NmbSessionApi.h"

namespace nmbtest {

class TTestDatabase {
 public:
  explicit TTestDatabase(const std::string& location, bool create = true) {
    hdl_ = nmb::NmbSessCreate(location);
    if (create) nmb::NmbSessCreateDatabase(hdl_, nmb::dbtDirectory, location, nmb::tmlUnmanaged, nmb::temNone, "");
    EXPECT_EQ(nmb::NmbSessOpenDb(hdl_, location, "", "", 0, 40960), 0);
  }
  ~TTestDatabase() {
    nmb::NmbSessCloseDb(hdl_);
    nmb::NmbSessDelete(hdl_);
  }
  TTestDatabase(const TTestDatabase&) = delete;
  TTestDatabase& operator=(const TTestDatabase&) = delete;

  int16_t Hdl() const { return hdl_; }
  // For a test that deleted the session itself.
  void ForgetSession() { hdl_ = 0; }
  nmb::TNmbLocalSession& Local() {
    return dynamic_cast<nmb::TNmbLocalSession&>(*nmb::TSessionList::Instance().Get(hdl_));
  }
  nmb::TNmbCatalog& Catalog() { return Local().Catalog(); }
  nmb::TNmbServices& Services() { return Local().Services(); }
  nmb::TNmbLastErrorInfo LastError() { return Services().LastError.Get(); }
  // The table of that name opened for writing, or null.
  nmb::TNmbBaseTable* FindTable(const std::string& name) {
    int16_t idx = Catalog().TryOpenTable(name, "", nmb::kNmbRightsWrite, true, true);
    return idx > 0 ? Catalog().GetBaseTable(idx) : nullptr;
  }

 private:
  int16_t hdl_;
};

}  // namespace nmbtest
