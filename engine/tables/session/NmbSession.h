// Sessions and the process-wide session list.
//
// A session is one client's connection to one database. Handles are 1 to
// 100: slot + 1 in TSessionList. The list's lock is held by every operation
// on it and never while a session's own operations run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nmb {

class TNmbServices;

class TNmbSession {
 public:
  virtual ~TNmbSession() = default;
  virtual int16_t Initialize(int16_t sessionHdl) = 0;
  virtual void Uninitialize() = 0;
  virtual bool GetIsOpen() const = 0;
  virtual TNmbServices& Services() = 0;
  int16_t Handle() const { return handle_; }

 protected:
  int16_t handle_ = 0;
};

class TSessionList {
 public:
  static TSessionList& Instance();

  // Puts the session into the first empty slot (or a new one while fewer
  // than 100 exist); returns its handle, or -1 when the list is full.
  int16_t AddSession(std::shared_ptr<TNmbSession> session);
  // Empties the slot and uninitialises the session. The slot is free
  // afterwards in every case; false when uninitialising failed.
  bool DeleteSession(int16_t hdl) noexcept;
  bool ExistsSessionHdl(int16_t hdl);
  bool ValidSessionHdl(int16_t hdl);
  // The session of a handle, kept alive for the caller; null when none.
  std::shared_ptr<TNmbSession> Get(int16_t hdl);
  int Count();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<TNmbSession>> slots_;  // guarded by mu_
};

// What the layers above must do when a session's database closes or the
// session goes: dispose of the statements and cursors that belong to it.
// The SQL layer installs these; the session layer calls them.
struct TNmbSessionHooks {
  std::function<void(int16_t sessHdl)> DisposeStatements;
  std::function<void(int16_t sessHdl)> DisposeCursors;
};
TNmbSessionHooks& NmbSessionHooks();

}  // namespace nmb
