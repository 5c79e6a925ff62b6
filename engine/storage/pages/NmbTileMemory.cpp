#include "NmbTileMemory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <vector>

// Under AddressSanitizer every buffer comes from the heap: the buffers of a
// block lie next to each other without red zones, so a read or write past a
// tile's end would go unnoticed there.
#if defined(__SANITIZE_ADDRESS__)
#define NMB_TILES_FROM_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NMB_TILES_FROM_HEAP 1
#endif
#endif

namespace nmb {

namespace {

// One 2 MB block cut into buffers of one size.
struct TChunk {
  uint8_t* Base = nullptr;
  size_t BufferSize = 0;
  size_t Fresh = 0;  // buffers not handed out from this chunk yet start at Base + Fresh * BufferSize
  size_t Slots = 0;
  size_t Live = 0;
  std::vector<uint8_t*> Freed;
  bool HasRoom() const { return !Freed.empty() || Fresh < Slots; }
};

class TTileArena {
 public:
  uint8_t* Take(size_t size) {
    std::lock_guard lock(mu_);
    std::vector<TChunk*>& open = open_[size];
    if (open.empty()) open.push_back(NewChunk(size));
    TChunk* c = open.back();
    uint8_t* p;
    if (!c->Freed.empty()) {
      p = c->Freed.back();
      c->Freed.pop_back();
    } else {
      p = c->Base + c->Fresh++ * size;
    }
    ++c->Live;
    if (!c->HasRoom()) open.pop_back();
    return p;
  }

  void Give(uint8_t* p) {
    std::lock_guard lock(mu_);
    auto it = chunks_.find(reinterpret_cast<uintptr_t>(p) & ~(uintptr_t(kNmbTileChunkSize) - 1));
    if (it == chunks_.end()) return;  // not ours: cannot happen for a buffer made by Take
    TChunk& c = *it->second;
    const bool wasFull = !c.HasRoom();
    c.Freed.push_back(p);
    --c.Live;
    std::vector<TChunk*>& open = open_[c.BufferSize];
    // An empty block goes back to the system unless it is the last one with
    // room for its size (a buffer taken and freed in turn must not map and
    // unmap a block each time).
    if (c.Live == 0 && (wasFull || open.size() > 1)) {
      if (!wasFull) open.erase(std::find(open.begin(), open.end(), &c));
      // A few empty blocks are kept for the next ones needed, of any size:
      // a block the system maps anew costs the clearing of its memory.
      if (spare_.size() < kSpareBlocks) {
        spare_.push_back(c.Base);
      } else {
        ::munmap(c.Base, kNmbTileChunkSize);
      }
      chunks_.erase(it);
      return;
    }
    if (wasFull) open.push_back(&c);
  }

  size_t Count() {
    std::lock_guard lock(mu_);
    return chunks_.size() + spare_.size();
  }

 private:
  // A block aligned to its size, so that a buffer finds its block by masking
  // its address, and so that the kernel can map it as one huge page.
  TChunk* NewChunk(size_t size) {
    const size_t n = kNmbTileChunkSize;
    if (!spare_.empty()) {
      uint8_t* base = spare_.back();
      TChunk* c = AddChunk(base, size);
      spare_.pop_back();
      return c;
    }
    void* raw = ::mmap(nullptr, 2 * n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    uint8_t* r = static_cast<uint8_t*>(raw);
    uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(r) + n - 1) & ~(uintptr_t(n) - 1));
    if (base > r) ::munmap(r, static_cast<size_t>(base - r));
    if (base + n < r + 2 * n) ::munmap(base + n, static_cast<size_t>(r + 2 * n - (base + n)));
#ifdef MADV_HUGEPAGE
    // A hint: refused or ignored, the block is ordinary memory. The first
    // blocks go without it: a huge page is cleared whole at its first touch,
    // which a short session that reads a few tiles would pay for nothing.
    if (chunks_.size() >= kSmallPageBlocks) ::madvise(base, n, MADV_HUGEPAGE);
#endif
    try {
      return AddChunk(base, size);
    } catch (...) {
      ::munmap(base, n);
      throw;
    }
  }

  TChunk* AddChunk(uint8_t* base, size_t size) {
    auto c = std::make_unique<TChunk>();
    c->Base = base;
    c->BufferSize = size;
    c->Slots = kNmbTileChunkSize / size;
    TChunk* result = c.get();
    chunks_.emplace(reinterpret_cast<uintptr_t>(base), std::move(c));
    return result;
  }

  static constexpr size_t kSpareBlocks = 8;
  static constexpr size_t kSmallPageBlocks = 4;

  std::mutex mu_;
  std::map<uintptr_t, std::unique_ptr<TChunk>> chunks_;  // by base address
  std::map<size_t, std::vector<TChunk*>> open_;          // buffer size -> blocks with room
  std::vector<uint8_t*> spare_;                          // empty blocks kept mapped
};

// Never destroyed: buffers may be freed by objects that outlive static
// destruction order.
TTileArena& Arena() {
  static TTileArena* a = new TTileArena;
  return *a;
}

}  // namespace

void TNmbTileFree::operator()(uint8_t* p) const noexcept {
  if (!p) return;
  if (Heap)
    delete[] p;
  else
    Arena().Give(p);
}

bool NmbTileMemoryUsesBlocks() {
#ifdef NMB_TILES_FROM_HEAP
  return false;
#else
  return true;
#endif
}

TNmbTileBuffer NmbTakeTileBuffer(size_t size) {
  if (size > kNmbTileChunkMaxBuffer || !NmbTileMemoryUsesBlocks())
    return TNmbTileBuffer(new uint8_t[size](), TNmbTileFree{true});
  return TNmbTileBuffer(Arena().Take(size), TNmbTileFree{false});
}

size_t NmbTileChunkCount() { return Arena().Count(); }

}  // namespace nmb
