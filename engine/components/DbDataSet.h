// The data set base of the data-access framework, as far as the database
// component needs it: the alias of its database, the binding to a database
// component, and closing.
//
// A data set is bound to a component when it opens (FindDatabase) and
// registers as its client; closing unregisters it, which frees an automatic
// component after its last data set.
#pragma once

#include <string>

#include "DbComponent.h"

namespace nmb {

class TCustomConnection;
class TNmbDatabase;

class TDataSet : public TComponent {
 public:
  using TComponent::TComponent;
  ~TDataSet() override;

  bool Active() const { return active_; }
  virtual void Close();

  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(const std::string& name);
  TNmbDatabase* Database() const { return database_; }

  // Binds this data set to its database component (creating an automatic
  // one when no alias matches), connects it and registers as its client.
  TNmbDatabase* OpenDatabase();
  // The connection is being destroyed: forget it.
  void ConnectionGone(TCustomConnection* c);

 protected:
  // Marks the data set active; the concrete data sets open their cursors.
  void SetActiveFlag(bool v) { active_ = v; }

 private:
  friend class TNmbDatabase;
  bool active_ = false;
  std::string database_name_;
  TNmbDatabase* database_ = nullptr;
};

}  // namespace nmb
