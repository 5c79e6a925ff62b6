#include "DbDataSet.h"

#include "DbError.h"
#include "NmbDatabase.h"

namespace nmb {

TDataSet::~TDataSet() {
  // A destroyed data set must not stay registered with its component.
  if (database_) {
    TNmbDatabase* db = database_;
    database_ = nullptr;
    db->UnRegisterClient(this);
  }
}

void TDataSet::SetDatabaseName(const std::string& name) {
  if (active_) throw EDatabaseError("Cannot perform this operation on an open dataset");
  database_name_ = name;
}

void TDataSet::Close() {
  if (!active_ && !database_) return;
  active_ = false;
  // Unregistering may free an automatic component: forget it first.
  if (TNmbDatabase* db = database_) {
    database_ = nullptr;
    db->UnRegisterClient(this);
  }
}

TNmbDatabase* TDataSet::OpenDatabase() {
  TNmbDatabase* db = TNmbDatabase::FindDatabaseFor(*this);
  database_ = db;
  db->RegisterClient(this);
  return db;
}

void TDataSet::ConnectionGone(TCustomConnection* c) {
  if (database_ == nullptr || static_cast<TCustomConnection*>(database_) == c) {
    database_ = nullptr;
    active_ = false;
  }
}

}  // namespace nmb
