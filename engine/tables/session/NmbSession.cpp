#include "NmbSession.h"

#include "NmbRelation.h"

namespace nmb {

TSessionList& TSessionList::Instance() {
  static TSessionList* list = new TSessionList();  // lives until the process ends
  return *list;
}

int16_t TSessionList::AddSession(std::shared_ptr<TNmbSession> session) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]) {
      slots_[i] = std::move(session);
      return static_cast<int16_t>(i + 1);
    }
  }
  if (slots_.size() >= static_cast<size_t>(kNmbMaxSessions)) return -1;
  slots_.push_back(std::move(session));
  return static_cast<int16_t>(slots_.size());
}

bool TSessionList::DeleteSession(int16_t hdl) noexcept {
  std::shared_ptr<TNmbSession> s;
  {
    std::lock_guard lock(mu_);
    if (hdl < 1 || static_cast<size_t>(hdl) > slots_.size()) return true;
    s = std::move(slots_[static_cast<size_t>(hdl - 1)]);
  }
  // Uninitialised outside the list's lock: closing a catalog joins a thread.
  if (!s) return true;
  try {
    s->Uninitialize();
    return true;
  } catch (...) {
    // The slot is already free; what could not be closed is closed again,
    // guarded, by the session's destructor.
    return false;
  }
}

bool TSessionList::ExistsSessionHdl(int16_t hdl) { return Get(hdl) != nullptr; }

bool TSessionList::ValidSessionHdl(int16_t hdl) {
  auto s = Get(hdl);
  return s && s->GetIsOpen();
}

std::shared_ptr<TNmbSession> TSessionList::Get(int16_t hdl) {
  std::lock_guard lock(mu_);
  if (hdl < 1 || static_cast<size_t>(hdl) > slots_.size()) return nullptr;
  return slots_[static_cast<size_t>(hdl - 1)];
}

int TSessionList::Count() {
  std::lock_guard lock(mu_);
  int n = 0;
  for (auto& s : slots_) n += s ? 1 : 0;
  return n;
}

TNmbSessionHooks& NmbSessionHooks() {
  static TNmbSessionHooks hooks;
  return hooks;
}

}  // namespace nmb
