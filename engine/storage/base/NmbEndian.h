// Little-endian loads and stores of fixed-width values at unaligned
// addresses: every integer and float on disk is little-endian and packed.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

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

}  // namespace nmb
