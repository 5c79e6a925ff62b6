// Little-endian loads and stores of fixed-width values at unaligned
// addresses: every integer and float on disk is little-endian and packed.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace nmb {

static_assert(std::endian::native == std::endian::little, "the stored layouts are read on little-endian hosts");

// REQUIRES: b.size() >= sizeof(T).
template <typename T>
T LoadLE(std::span<const uint8_t> b) {
  T v;
  std::memcpy(&v, b.data(), sizeof(T));
  return v;
}

// REQUIRES: b.size() >= sizeof(T).
template <typename T>
void StoreLE(std::span<uint8_t> b, T v) {
  std::memcpy(b.data(), &v, sizeof(T));
}

// Appends `v` to `out`, little-endian.
template <typename T>
void AppendLE(std::vector<uint8_t>& out, T v) {
  uint8_t b[sizeof(T)];
  StoreLE<T>(std::span<uint8_t>(b, sizeof(T)), v);
  out.insert(out.end(), b, b + sizeof(T));
}

// Loads from a raw pointer. REQUIRES: p points at sizeof(T) bytes.
template <typename T>
T LoadLEAt(const uint8_t* p) {
  return LoadLE<T>(std::span<const uint8_t>(p, sizeof(T)));
}

// The 32-bit FNV-1a hash of the project's own record files (journal,
// commit record).
inline uint32_t NmbFnv1a(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

}  // namespace nmb
