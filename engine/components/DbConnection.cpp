/*
 * Runs the connect and disconnect event sequences around the subclass's DoConnect and
 * DoDisconnect. Keeps a duplicate-free list of client data sets, each told when the connection is
 * destroyed.
 */
#include "DbConnection.h"

#include <algorithm>

#include "DbDataSet.h"

namespace nmb::components {

TCustomConnection::~TCustomConnection() {
  for (TDataSet* ds : clients_) ds->ConnectionGone(this);
}

void TCustomConnection::SetConnected(bool value) {
  try {
    if (value != GetConnected()) {
      if (value) {
        if (BeforeConnect) BeforeConnect(this);
        DoConnect();
        if (AfterConnect) AfterConnect(this);
      } else {
        if (BeforeDisconnect) BeforeDisconnect(this);
        DoDisconnect();
        if (AfterDisconnect) AfterDisconnect(this);
      }
    }
  } catch (...) {
    AfterSetConnected();  // a failed disconnect may still have to free this object
    throw;
  }
  AfterSetConnected();  // last: may free this object
}

// A data set already in the list is not added again, so each client gets one ConnectionGone call.
void TCustomConnection::RegisterClient(TDataSet* ds) {
  if (std::find(clients_.begin(), clients_.end(), ds) == clients_.end()) clients_.push_back(ds);
}

void TCustomConnection::UnRegisterClient(TDataSet* ds) {
  clients_.erase(std::remove(clients_.begin(), clients_.end(), ds), clients_.end());
}

}  // namespace nmb::components
