// Memory for the buffers of cached tiles.
//
// A search through a large index or table touches a new tile at nearly every
// step; with the buffers spread over ordinary 4 KB memory pages each such step
// also misses the processor's address translation cache. Buffers up to
// kNmbTileChunkMaxBuffer bytes are therefore cut from 2 MB blocks that the
// kernel is asked to back with huge pages (where it cannot, they are ordinary
// memory and work the same). A block goes back to the system when its last
// buffer is freed, except for a few kept mapped for the next blocks needed
// (mapping anew costs the clearing of 2 MB). Larger buffers come from the
// ordinary heap, and so does every buffer in a build with AddressSanitizer.
//
// Thread-safe: buffers may be taken and freed from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace nmb {

// Frees a tile buffer where it came from (a block of the tile memory, or the
// heap when `Heap`).
struct TNmbTileFree {
  bool Heap = true;
  void operator()(uint8_t* p) const noexcept;
};

using TNmbTileBuffer = std::unique_ptr<uint8_t[], TNmbTileFree>;

constexpr size_t kNmbTileChunkSize = size_t(2) << 20;
constexpr size_t kNmbTileChunkMaxBuffer = size_t(256) << 10;

// A buffer of `size` bytes (size > 0), with unspecified contents: the caller
// fills it. Throws std::bad_alloc when no memory is left.
TNmbTileBuffer NmbTakeTileBuffer(size_t size);

// The number of 2 MB blocks held now, in use or kept (for tests).
size_t NmbTileChunkCount();
// False where every buffer comes from the heap (builds with AddressSanitizer,
// which watches heap buffers' edges).
bool NmbTileMemoryUsesBlocks();

}  // namespace nmb
