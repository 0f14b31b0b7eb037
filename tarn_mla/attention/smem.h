// The attention block's dynamic shared memory: one storage struct, and the byte offsets of its
// regions that the kernel code addresses (taken from the struct, so the two cannot drift apart).
#pragma once

#include "tarn_mla/hw/hw.h"  // first: it gives CuTe the emulated build's shared addresses

#include <cstddef>
#include <cstdint>

#include <cutlass/numeric_types.h>

#include "tarn_mla/attention/traits.h"

TARN_KERNEL_NAMESPACE_BEGIN

// Tiles are 64 rows x 576 columns, stored as nine 128-byte-swizzled 64 x 64 sub-tiles; the swizzle
// is taken on shared addresses, so every region starts at a multiple of 1024 bytes from a
// 1024-byte aligned base.
template <typename Kernel_traits>
struct SharedStorageMLA {
  using Element = typename Kernel_traits::Element;
  static constexpr int kTileElems = Kernel_traits::kBlockM * Kernel_traits::kHeadDim;

  alignas(1024) Element smem_q[kTileElems];                                           // query tile
  alignas(1024) Element smem_k[2][Kernel_traits::kBlockN * Kernel_traits::kHeadDim];  // key blocks n % 2
  alignas(1024) Element smem_p[Kernel_traits::kBlockM * Kernel_traits::kBlockN];      // probabilities
  alignas(16) float smem_scale[2 * Kernel_traits::kNThreadsS];                        // two row factors per thread
  alignas(8) uint64_t smem_barriers[4];  // mbarriers: key buffers 0 and 1 full, then empty
};

// Byte offsets of the regions. Every instance's storage has 16-bit tiles (an e4m3 cache is
// dequantised on its way in), so one layout serves them all.
struct AttentionSmem {
  using Storage = SharedStorageMLA<Instance_traits<cutlass::half_t>>;
  static constexpr int kTileBytes = int(sizeof(Storage::smem_q));  // 9 swizzled 64x64 sub-tiles
  static constexpr int kQuery = int(offsetof(Storage, smem_q));
  static constexpr int kKey0 = int(offsetof(Storage, smem_k));  // even key blocks
  static constexpr int kKey1 = kKey0 + int(sizeof(Storage::smem_k[0]));  // odd key blocks
  static constexpr int kProbabilities = int(offsetof(Storage, smem_p));  // 64x64 elements, 8 slabs of 1024 B
  static constexpr int kRescale = int(offsetof(Storage, smem_scale));    // 128 slots of two floats
  static constexpr int kBarriers = int(offsetof(Storage, smem_barriers));  // full 0, full 1, empty 0, empty 1
  static constexpr int kPadded = int(sizeof(Storage));  // the storage, padded to its alignment
  // Sparse calls only, after the storage: one byte per key row of each key buffer, nonzero when the
  // row holds a key of the token's set (the loader writes it with the tile, warpgroup 0 masks by it).
  static constexpr int kKeyFlags = kPadded;
  static constexpr int kKeyFlagBytes = 2 * 64;
  static constexpr int key_flags(int n_block) { return kKeyFlags + 64 * (n_block & 1); }
  // Epilogue, once no tile is in use any more.
  static constexpr int kRowMax = 0;
  static constexpr int kRowSum = 1024;
  static constexpr int kStaging = 2048;
  static constexpr int key_buffer(int n_block) { return (n_block & 1) ? kKey1 : kKey0; }
};
static_assert(AttentionSmem::kKey1 % 1024 == 0 && AttentionSmem::kProbabilities % 1024 == 0,
              "the swizzled tiles start on 1024-byte boundaries");

// The dynamic shared memory an instance launches with: its storage, and a sparse instance's key flags.
template <typename Kernel_traits, typename SharedStorage>
constexpr int attention_smem_bytes() {
  static_assert(sizeof(SharedStorage) == sizeof(AttentionSmem::Storage) &&
                    alignof(SharedStorage) == alignof(AttentionSmem::Storage),
                "every instance addresses its storage through AttentionSmem");
  return int(sizeof(SharedStorage)) + (Kernel_traits::kSparse ? AttentionSmem::kKeyFlagBytes : 0);
}

namespace attention {

// The 128-byte swizzle of the tiles and of the epilogue's staging: 16-byte chunk `chunk` of row `row`
// is stored at chunk position chunk XOR (row mod 8) of its row, so that eight rows' chunks of one
// column fall in eight different banks. The result is the chunk's byte offset in its row. On rows of
// 128 bytes from a 1024-byte aligned base it is the tensor cores' 128-byte swizzle of shared
// addresses, the one of the products' CuTe atoms (products.h holds the two together).
TARN_HOST_DEVICE constexpr int swizzled_chunk_bytes(int row, int chunk) { return 16 * (chunk ^ (row % 8)); }

// A sub-tile of a tile (geometry::kSubTileColumns of its columns): one 128-byte row for each of its
// 64 rows.
constexpr int kSubTileRowBytes = 128;
constexpr int kSubTileBytes = geometry::kBlockM * kSubTileRowBytes;

// Byte offset of the 16-byte chunk holding columns [col, col + 8) of row `row` of a swizzled
// 64 x 576 tile.
TARN_DEVICE int tile_chunk_offset(int row, int col) {
  return kSubTileBytes * (col / geometry::kSubTileColumns) + kSubTileRowBytes * row +
         swizzled_chunk_bytes(row, (col % geometry::kSubTileColumns) / 8);
}

}  // namespace attention
TARN_KERNEL_NAMESPACE_END
