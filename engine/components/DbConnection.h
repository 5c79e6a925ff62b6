// The connection base of the data-access framework: the Connected state,
// the four connect events and the data sets registered as clients.
//
// Transitions:
//  1. Connected false -> true: BeforeConnect, DoConnect, AfterConnect. A
//     failing DoConnect leaves the connection disconnected and skips AfterConnect.
//  2. Connected true -> false: BeforeDisconnect, DoDisconnect, AfterDisconnect.
//  3. Setting Connected to its current value does nothing.
//  4. AfterSetConnected runs last after every SetConnected call, also one
//     that raises (a disconnect that fails half-way still ends disconnected).
#pragma once

#include <functional>
#include <vector>

#include "DbComponent.h"

namespace nmb::components {

class TDataSet;

using TNotifyEvent = std::function<void(TComponent* sender)>;

class TCustomConnection : public TComponent {
 public:
  using TComponent::TComponent;
  ~TCustomConnection() override;

  bool Connected() { return GetConnected(); }
  void SetConnected(bool value);
  void Open() { SetConnected(true); }
  void Close() { SetConnected(false); }

  TNotifyEvent BeforeConnect, AfterConnect, BeforeDisconnect, AfterDisconnect;

  const std::vector<TDataSet*>& DataSets() const { return clients_; }
  int DataSetCount() const { return static_cast<int>(clients_.size()); }
  virtual void RegisterClient(TDataSet* ds);
  virtual void UnRegisterClient(TDataSet* ds);

 protected:
  virtual void DoConnect() = 0;
  virtual void DoDisconnect() = 0;
  virtual bool GetConnected() = 0;
  // Runs after a SetConnected call has finished; may destroy the object.
  virtual void AfterSetConnected() {}

 private:
  std::vector<TDataSet*> clients_;
};

}  // namespace nmb::components
