// A relation of a session's catalog: an open table, a live view of one, or a
// materialised result. Base tables refine it.
#pragma once

#include <cstdint>
#include <string>

namespace nmb {

class TNmbRelation {
 public:
  virtual ~TNmbRelation() = default;
  virtual std::string Name() const = 0;
  virtual bool IsActive() const { return true; }
  // Called by the process's unlock thread with the current tick count (ms):
  // releases physical table locks idle long enough.
  virtual void CheckDeferredUnlock(uint64_t tickMs) {}
};

// Relation handles identify a relation across sessions.
constexpr int kNmbMaxSessions = 100;
constexpr int kNmbMaxRelations = 254;

inline int32_t NmbRelationHandle(int16_t sessHdl, int16_t relIdx) { return relIdx + 256 * (sessHdl - 1); }
inline int16_t NmbRelationIndex(int32_t relHdl) { return static_cast<int16_t>(relHdl % 256); }
inline int16_t NmbRelationSession(int32_t relHdl) { return static_cast<int16_t>(relHdl / 256 + 1); }
// A handle is valid for sessions 1 to 100 and relation indexes 1 to 254.
inline bool NmbIsRelationHandleInRange(int32_t relHdl) {
  if (relHdl < 1) return false;
  int16_t idx = NmbRelationIndex(relHdl);
  int16_t sess = NmbRelationSession(relHdl);
  return idx >= 1 && idx <= kNmbMaxRelations && sess >= 1 && sess <= kNmbMaxSessions;
}

}  // namespace nmb
