// Tensor maps and tensor copies: the encoder's documented requirements (driver API,
// cuTensorMapEncodeTiled), the runtime's driver entry point, the copy's semantics (PTX ISA
// "cp.async.bulk.tensor", "Tensor Map", "Tensor-copy swizzling modes": boxes of 1-5 dimensions,
// traversal strides, coordinates outside the tensor, the fills, the bytes completed on the
// mbarrier, "mbarrier expect_tx"), the swizzled bytes against CuTe's swizzle functions, and each misuse
// the hardware leaves undefined, planted and reported.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "sm90_test_util.h"
#include "tarn_sim/global_memory.h"
#include "tarn_sim/sm90.h"
#include "tarn_sim/tma.h"

namespace {

using namespace tarn;
using sim_test::expect_failure;
using sim_test::SimTest;

// ---- maps -----------------------------------------------------------------------------------------------
struct MapSpec {
  CUtensorMapDataType type = CU_TENSOR_MAP_DATA_TYPE_BFLOAT16;
  cuuint32_t rank = 2;
  cuuint64_t dim[5] = {64, 64, 1, 1, 1};
  cuuint64_t stride[4] = {128, 0, 0, 0};  // bytes, of dimensions 1..rank-1
  cuuint32_t box[5] = {64, 64, 1, 1, 1};
  cuuint32_t estride[5] = {1, 1, 1, 1, 1};
  CUtensorMapInterleave interleave = CU_TENSOR_MAP_INTERLEAVE_NONE;
  CUtensorMapSwizzle swizzle = CU_TENSOR_MAP_SWIZZLE_128B;
  int l2 = CU_TENSOR_MAP_L2_PROMOTION_L2_128B;  // an int, as a C caller may pass any (see encode)
  CUtensorMapFloatOOBfill fill = CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE;
};

// The driver is called as C calls it: an enum argument is an int, and the encoder must refuse one
// that names no enumerator. C++ cannot hold such a value in the enum type without undefined
// behaviour, so the L2 promotion goes through the entry point with an int in its place (the same
// calling convention).
using EncodeWithRawL2 = CUresult (*)(CUtensorMap*, CUtensorMapDataType, cuuint32_t, void*, const cuuint64_t*,
                                     const cuuint64_t*, const cuuint32_t*, const cuuint32_t*, CUtensorMapInterleave,
                                     CUtensorMapSwizzle, int, CUtensorMapFloatOOBfill);

CUresult encode(CUtensorMap* map, const MapSpec& s, void* global) {
  hw::TensorMapEncodeTiled f = nullptr;
  EXPECT_EQ(hw::get_tensor_map_encoder(&f), cudaSuccess);
  const auto raw_l2 = reinterpret_cast<EncodeWithRawL2>(reinterpret_cast<void*>(f));
  return raw_l2(map, s.type, s.rank, global, s.dim, s.stride, s.box, s.estride, s.interleave, s.swizzle, s.l2, s.fill);
}

CUtensorMap encoded(const MapSpec& s, void* global) {
  CUtensorMap map;
  EXPECT_EQ(encode(&map, s, global), CUDA_SUCCESS);
  return map;
}

TEST_F(SimTest, DriverEntryPointGivesTheEncoderOfCuda12AndLater) {
  void* f = reinterpret_cast<void*>(1);
  cudaDriverEntryPointQueryResult status{};
  ASSERT_EQ(sim::rt::cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &f, 12000, cudaEnableDefault, &status),
            cudaSuccess);
  EXPECT_EQ(f, reinterpret_cast<void*>(&sim::tensor_map_encode_tiled));
  EXPECT_EQ(status, cudaDriverEntryPointSuccess);
  ASSERT_EQ(sim::rt::cudaGetDriverEntryPoint("cuTensorMapEncodeTiled", &f, cudaEnableDefault, &status), cudaSuccess);
  EXPECT_NE(f, nullptr);
  // Older than the function: found, but not for that version.
  EXPECT_EQ(sim::rt::cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &f, 11080, 0, &status), cudaSuccess);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(status, cudaDriverEntryPointVersionNotSufficent);
  EXPECT_EQ(sim::rt::cudaGetDriverEntryPointByVersion("cuNoSuchFunction", &f, 12000, 0, &status), cudaSuccess);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(status, cudaDriverEntryPointSymbolNotFound);
  // Newer than the driver, or flags the runtime does not have.
  EXPECT_EQ(sim::rt::cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &f, 13010, 0, &status),
            cudaErrorInvalidValue);
  EXPECT_EQ(sim::rt::cudaGetDriverEntryPointByVersion("cuTensorMapEncodeTiled", &f, 12000, 4, &status),
            cudaErrorInvalidValue);
  EXPECT_EQ(sim::rt::cudaGetDriverEntryPointByVersion(nullptr, &f, 12000, 0, &status), cudaErrorInvalidValue);
}

// A rank-3 map with the 32-byte interleave (which takes rank 3 or more).
void interleave32(MapSpec& s, CUtensorMapSwizzle swizzle) {
  s.rank = 3;
  s.dim[2] = 2;
  s.stride[1] = 128 * 64;
  s.interleave = CU_TENSOR_MAP_INTERLEAVE_32B;
  s.swizzle = swizzle;
}

// Each case breaks one documented requirement of a valid map (or keeps to its edge).
TEST_F(SimTest, EncoderRefusesWhatTheDriverDocumentsAsInvalid) {
  alignas(256) static unsigned char global[1 << 16];
  const struct {
    const char* what;
    void (*change)(MapSpec&);
    std::size_t address_offset;
    std::size_t map_offset;
    CUresult want;
  } cases[] = {
      {"the valid map", [](MapSpec&) {}, 0, 0, CUDA_SUCCESS},
      {"tensor map not 64-byte aligned", [](MapSpec&) {}, 0, 32, CUDA_ERROR_INVALID_VALUE},
      {"global address not 16-byte aligned", [](MapSpec&) {}, 8, 0, CUDA_ERROR_INVALID_VALUE},
      {"rank 0", [](MapSpec& s) { s.rank = 0; }, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"rank 6", [](MapSpec& s) { s.rank = 6; }, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"interleave with rank 2", [](MapSpec& s) { s.interleave = CU_TENSOR_MAP_INTERLEAVE_16B; }, 0, 0,
       CUDA_ERROR_INVALID_VALUE},
      {"32-byte interleave", [](MapSpec& s) { interleave32(s, CU_TENSOR_MAP_SWIZZLE_32B); }, 0, 0, CUDA_SUCCESS},
      {"32-byte interleave, 16-byte aligned address", [](MapSpec& s) { interleave32(s, CU_TENSOR_MAP_SWIZZLE_32B); },
       16, 0, CUDA_ERROR_INVALID_VALUE},
      {"32-byte interleave with the 128-byte swizzle",
       [](MapSpec& s) { interleave32(s, CU_TENSOR_MAP_SWIZZLE_128B); }, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"dimension 0", [](MapSpec& s) { s.dim[1] = 0; }, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"dimension 2^32 (the largest)", [](MapSpec& s) { s.dim[1] = cuuint64_t(1) << 32; }, 0, 0, CUDA_SUCCESS},
      {"dimension 2^32 + 1", [](MapSpec& s) { s.dim[1] = (cuuint64_t(1) << 32) + 1; }, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"stride not a multiple of 16", [](MapSpec& s) { s.stride[0] = 136; }, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"stride 2^40", [](MapSpec& s) { s.stride[0] = cuuint64_t(1) << 40; }, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"box 0", [](MapSpec& s) { s.box[1] = 0; }, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"box 257", [](MapSpec& s) { s.box[1] = 257; }, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"box 256 (the largest)", [](MapSpec& s) { s.box[1] = 256; }, 0, 0, CUDA_SUCCESS},
      {"inner box of 8 bytes", [](MapSpec& s) { s.box[0] = 4; s.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE; }, 0, 0,
       CUDA_ERROR_INVALID_VALUE},
      {"inner box of 256 bytes, larger than the 128-byte swizzle span", [](MapSpec& s) { s.box[0] = 128; }, 0, 0,
       CUDA_ERROR_INVALID_VALUE},
      {"inner box of 128 bytes, larger than the 64-byte swizzle span",
       [](MapSpec& s) { s.swizzle = CU_TENSOR_MAP_SWIZZLE_64B; }, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"inner box of 64 bytes, larger than the 32-byte swizzle span",
       [](MapSpec& s) { s.box[0] = 32; s.swizzle = CU_TENSOR_MAP_SWIZZLE_32B; }, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"inner box of 256 bytes unswizzled", [](MapSpec& s) { s.box[0] = 128; s.dim[0] = 128; s.stride[0] = 256;
                                                              s.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE; },
       0, 0, CUDA_SUCCESS},
      {"element stride 0", [](MapSpec& s) { s.estride[1] = 0; }, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"element stride 9", [](MapSpec& s) { s.estride[1] = 9; }, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"element stride 8", [](MapSpec& s) { s.estride[1] = 8; }, 0, 0, CUDA_SUCCESS},
      {"a 128-byte swizzle of 32-byte atoms (not SM90's)",
       [](MapSpec& s) { s.swizzle = CU_TENSOR_MAP_SWIZZLE_128B_ATOM_32B; }, 0, 0, CUDA_ERROR_INVALID_VALUE},
      {"packed 4-bit type (not SM90's)", [](MapSpec& s) { s.type = CU_TENSOR_MAP_DATA_TYPE_16U4_ALIGN8B; }, 0, 0,
       CUDA_ERROR_INVALID_VALUE},
      {"an L2 promotion that is none of the enum's", [](MapSpec& s) { s.l2 = 4; }, 0, 0,
       CUDA_ERROR_INVALID_VALUE},
      {"NaN fill of an integer type",
       [](MapSpec& s) { s.type = CU_TENSOR_MAP_DATA_TYPE_UINT16; s.fill = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA; },
       0, 0, CUDA_ERROR_INVALID_VALUE},
      {"NaN fill of bfloat16", [](MapSpec& s) { s.fill = CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA; }, 0, 0,
       CUDA_SUCCESS},
  };
  alignas(128) unsigned char storage[256];
  for (const auto& c : cases) {
    MapSpec s;
    c.change(s);
    auto* map = reinterpret_cast<CUtensorMap*>(storage + c.map_offset);
    EXPECT_EQ(encode(map, s, global + c.address_offset), c.want) << c.what;
  }
}

// ---- one copy, waited for, read back ---------------------------------------------------------------------
struct CopyParams {
  int32_t coords[5];
  uint32_t dst_offset;  // from the 1024-aligned data region
  uint32_t expect;      // bytes the barrier expects
  unsigned char* out;
  uint32_t out_bytes;
  bool multicast;
  uint16_t mask;
};

template <int R>
TARN_KERNEL void copy_box(TARN_TENSOR_MAP_PARAM(map), CopyParams p) {
  char* smem = hw::dynamic_smem<char>();
  auto* bar = reinterpret_cast<uint64_t*>(smem);
  char* data = smem + 1024;  // the window's dynamic base is 1024-aligned (no static shared memory)
  hw::mbarrier_init(bar, 1);
  hw::mbarrier_arrive_expect_tx(bar, p.expect);
  int32_t c[R];
  for (int d = 0; d < R; ++d) c[d] = p.coords[d];
  if (p.multicast)
    hw::tensor_copy_g2s_multicast<R>(data + p.dst_offset, map, c, bar, p.mask);
  else
    hw::tensor_copy_g2s<R>(data + p.dst_offset, map, c, bar);
  hw::tensor_prefetch_l2<R>(map, c);
  hw::mbarrier_wait_parity(bar, 0);
  for (uint32_t i = 0; i < p.out_bytes; ++i) p.out[i] = static_cast<unsigned char>(data[i]);
}

template <int R>
cudaError_t run_copy(const CUtensorMap& map, CopyParams p) {
  return TARN_LAUNCH(copy_box<R>, 1, 1, 1024 + p.out_bytes, nullptr, map, p);
}

cudaError_t run_copy(int rank, const CUtensorMap& map, const CopyParams& p) {
  switch (rank) {
    case 1: return run_copy<1>(map, p);
    case 2: return run_copy<2>(map, p);
    case 3: return run_copy<3>(map, p);
    case 4: return run_copy<4>(map, p);
    default: return run_copy<5>(map, p);
  }
}

// The swizzles as CuTe states them (byte offsets: the patterns of the 16-byte chunks).
uint32_t cute_swizzle(CUtensorMapSwizzle s, uint32_t offset) {
  switch (s) {
    case CU_TENSOR_MAP_SWIZZLE_128B: return uint32_t(cute::Swizzle<3, 4, 3>{}(int(offset)));
    case CU_TENSOR_MAP_SWIZZLE_64B: return uint32_t(cute::Swizzle<2, 4, 3>{}(int(offset)));
    case CU_TENSOR_MAP_SWIZZLE_32B: return uint32_t(cute::Swizzle<1, 4, 3>{}(int(offset)));
    default: return offset;
  }
}

// A 64-row tile of 16-bit elements whose rows fill the swizzle span, copied with the swizzle and
// compared byte by byte with CuTe's swizzle of the row-major offsets. The pattern is taken on the
// shared address, so a destination 128 bytes into the 1024-byte repeat starts one row into it.
TEST_F(SimTest, TensorCopySwizzlesAsCuteSwizzleFunctions) {
  const struct {
    CUtensorMapSwizzle swizzle;
    uint32_t row_bytes;
    uint32_t dst_offset;
  } cases[] = {
      {CU_TENSOR_MAP_SWIZZLE_NONE, 128, 0},  {CU_TENSOR_MAP_SWIZZLE_32B, 32, 0},   {CU_TENSOR_MAP_SWIZZLE_64B, 64, 0},
      {CU_TENSOR_MAP_SWIZZLE_128B, 128, 0},  {CU_TENSOR_MAP_SWIZZLE_128B, 128, 128}, {CU_TENSOR_MAP_SWIZZLE_64B, 64, 384},
      {CU_TENSOR_MAP_SWIZZLE_128B, 64, 0},  // rows narrower than the span: packed, swizzled on their addresses
  };
  for (const auto& c : cases) {
    const uint32_t cols = c.row_bytes / 2, rows = 64, bytes = rows * c.row_bytes;
    std::vector<uint16_t> g(std::size_t(rows) * cols);
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = uint16_t(i * 7 + 1);
    MapSpec s;
    s.dim[0] = cols;
    s.dim[1] = rows;
    s.stride[0] = c.row_bytes;
    s.box[0] = cols;
    s.box[1] = rows;
    s.swizzle = c.swizzle;
    const CUtensorMap map = encoded(s, g.data());
    std::vector<unsigned char> out(c.dst_offset + bytes + 1024, 0);
    ASSERT_EQ(run_copy(2, map, CopyParams{{0, 0}, c.dst_offset, bytes, out.data(), uint32_t(out.size()), false, 0}),
              cudaSuccess)
        << sim::last_failure_message();
    const auto* src = reinterpret_cast<const unsigned char*>(g.data());
    int wrong = 0;
    for (uint32_t o = 0; o < bytes && wrong < 4; ++o) {
      const uint32_t at = cute_swizzle(c.swizzle, c.dst_offset + o);
      if (out[at] != src[o]) {
        ++wrong;
        ADD_FAILURE() << "swizzle " << int(c.swizzle) << ", destination +" << c.dst_offset << ": byte " << o
                      << " of the box (row " << o / c.row_bytes << ") is not at offset " << at;
      }
    }
  }
}

// The box the kernels would read through CuTe: a 64x64 bf16 tile of K-major 128-byte swizzle
// atoms, element (row, k) at the layout's offset.
TEST_F(SimTest, TensorCopyFillsTheGmmaSw128AtomLayout) {
  using bf = cutlass::bfloat16_t;
  std::vector<uint16_t> g(64 * 64);
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = uint16_t(i ^ 0x5a5a);
  const CUtensorMap map = encoded(MapSpec{}, g.data());
  // The tile read back into memory aligned as the shared tile was: CuTe's swizzled pointer takes
  // the pattern on the address, as it does in shared memory.
  alignas(1024) static bf out[64 * 64];
  ASSERT_EQ(run_copy(2, map, CopyParams{{0, 0}, 0, 8192, reinterpret_cast<unsigned char*>(out), 8192, false, 0}),
            cudaSuccess)
      << sim::last_failure_message();
  const auto tile = cute::make_tensor(
      cute::make_smem_ptr(out),
      cute::tile_to_shape(cute::GMMA::Layout_K_SW128_Atom<bf>{}, cute::Shape<cute::_64, cute::_64>{}));
  for (int r = 0; r < 64; ++r)
    for (int k = 0; k < 64; ++k) {
      const bf x = tile(r, k);
      uint16_t bits;
      std::memcpy(&bits, &x, 2);
      ASSERT_EQ(bits, g[r * 64 + k]) << "row " << r << ", k " << k;
    }
}

// The ISA's box semantics on an unswizzled map of 16-bit elements: element (k0, .., k4) of the box
// is the tensor's (c0 + k0, c1 + k1 * s1, ...) when inside the tensor, else the fill, and the box
// lies row-major in shared memory with ceil(box / stride) elements per dimension (dimension 0 takes
// no stride). The phase completes with exactly that many bytes.
TEST_F(SimTest, TensorCopyBoxesFollowTheIsa) {
  const struct {
    const char* what;
    int rank;
    uint64_t dim[5];
    uint32_t box[5];
    uint32_t estride[5];
    int32_t coords[5];
    bool nan_fill;
  } cases[] = {
      {"1d", 1, {64}, {32}, {1}, {8}, false},
      {"1d past the end", 1, {40}, {32}, {1}, {24}, false},
      {"1d before the start", 1, {64}, {32}, {1}, {-8}, false},
      {"2d inside", 2, {24, 16}, {8, 4}, {1, 1}, {8, 3}, false},
      {"2d negative and past the end, zero fill", 2, {24, 16}, {16, 8}, {1, 1}, {-8, 12}, false},
      {"2d outside, NaN fill", 2, {24, 16}, {16, 8}, {1, 1}, {16, -4}, true},
      {"2d entirely outside", 2, {24, 16}, {8, 4}, {1, 1}, {100, 2}, true},
      {"2d traversal stride 3 (box 8: 3 rows)", 2, {16, 32}, {8, 8}, {1, 3}, {0, 1}, false},
      {"2d traversal stride 2 over the end", 2, {16, 10}, {8, 8}, {1, 2}, {0, 4}, false},
      {"3d", 3, {8, 6, 5}, {8, 2, 3}, {1, 1, 1}, {0, 4, -1}, false},
      {"4d with a stride", 4, {8, 3, 4, 6}, {8, 3, 2, 4}, {1, 1, 1, 2}, {0, 0, 2, 1}, false},
      {"5d", 5, {8, 2, 3, 2, 3}, {8, 2, 2, 2, 2}, {1, 1, 1, 1, 1}, {0, 1, 2, -1, 2}, true},
  };
  for (const auto& c : cases) {
    MapSpec s;
    s.type = CU_TENSOR_MAP_DATA_TYPE_FLOAT16;
    s.rank = cuuint32_t(c.rank);
    s.swizzle = CU_TENSOR_MAP_SWIZZLE_NONE;
    s.fill = c.nan_fill ? CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA : CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE;
    uint64_t elems[5], count = 1;
    for (int d = 0; d < 5; ++d) {
      s.dim[d] = d < c.rank ? c.dim[d] : 1;
      s.box[d] = d < c.rank ? c.box[d] : 1;
      s.estride[d] = d < c.rank ? c.estride[d] : 1;
      elems[d] = d == 0 ? s.box[0] : (s.box[d] + s.estride[d] - 1) / s.estride[d];
      count *= elems[d];
    }
    uint64_t gsize = 1;
    for (int d = 0; d < c.rank; ++d) {
      if (d > 0) s.stride[d - 1] = gsize * 2;
      gsize *= s.dim[d];
    }
    std::vector<uint16_t> g(gsize);
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = uint16_t(0x1000 + i);  // finite halves
    // Only the tensor is device memory: the fills must not read past it.
    sim::GlobalMemoryScope scope;
    scope.add(g.data(), g.size() * 2);
    const CUtensorMap map = encoded(s, g.data());
    std::vector<uint16_t> out(count);
    const uint32_t bytes = uint32_t(count * 2);
    scope.add(out.data(), bytes);
    CopyParams p{{}, 0, bytes, reinterpret_cast<unsigned char*>(out.data()), bytes, false, 0};
    std::memcpy(p.coords, c.coords, sizeof p.coords);
    ASSERT_EQ(run_copy(c.rank, map, p), cudaSuccess) << c.what << ": " << sim::last_failure_message();
    std::size_t i = 0;
    for (uint64_t k4 = 0; k4 < elems[4]; ++k4)
      for (uint64_t k3 = 0; k3 < elems[3]; ++k3)
        for (uint64_t k2 = 0; k2 < elems[2]; ++k2)
          for (uint64_t k1 = 0; k1 < elems[1]; ++k1)
            for (uint64_t k0 = 0; k0 < elems[0]; ++k0, ++i) {
              const uint64_t k[5] = {k0, k1, k2, k3, k4};
              bool inside = true;
              uint64_t at = 0, scale = 1;
              for (int d = 0; d < c.rank; ++d) {
                const int64_t x = int64_t(c.coords[d]) + int64_t(k[d]) * (d == 0 ? 1 : s.estride[d]);
                inside &= x >= 0 && x < int64_t(s.dim[d]);
                at += uint64_t(x) * scale;
                scale *= s.dim[d];
              }
              if (inside) {
                ASSERT_EQ(out[i], g[at]) << c.what << ": box element " << i;
              } else if (c.nan_fill) {
                ASSERT_TRUE((out[i] & 0x7c00) == 0x7c00 && (out[i] & 0x03ff) != 0) << c.what << ": element " << i;
              } else {
                ASSERT_EQ(out[i], 0) << c.what << ": box element " << i;
              }
            }
  }
}

// The copy reads what lies inside the tensor, and that is the call's memory: a map over more than
// was given reads outside it.
TEST_F(SimTest, TensorCopyReadsOnlyTheCallsMemory) {
  std::vector<uint16_t> g(64 * 64);
  sim::GlobalMemoryScope scope;
  scope.add(g.data(), 32 * 128);  // half the tensor
  const CUtensorMap map = encoded(MapSpec{}, g.data());
  std::vector<unsigned char> out(8192);
  expect_failure(run_copy(2, map, CopyParams{{0, 0}, 0, 8192, out.data(), 8192, false, 0}), cudaErrorIllegalAddress,
                 {"illegal global read", "cp.async.bulk.tensor source"});
}

// A multicast to the issuing CTA alone (rank 0 of its implicit cluster of one) is the unicast copy.
TEST_F(SimTest, TensorCopyMulticastToTheIssuingCtaLands) {
  std::vector<uint16_t> g(64 * 64);
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = uint16_t(3 * i);
  const CUtensorMap map = encoded(MapSpec{}, g.data());
  std::vector<unsigned char> a(8192), b(8192);
  ASSERT_EQ(run_copy(2, map, CopyParams{{0, 0}, 0, 8192, a.data(), 8192, false, 0}), cudaSuccess);
  ASSERT_EQ(run_copy(2, map, CopyParams{{0, 0}, 0, 8192, b.data(), 8192, true, 0x1}), cudaSuccess)
      << sim::last_failure_message();
  EXPECT_EQ(a, b);
}

// Results-only launches (TARN_SIM_CHECKS=0) keep no shadow state, and land the same bytes.
TEST_F(SimTest, TensorCopyLandsTheSameBytesInResultsOnlyLaunches) {
  std::vector<uint16_t> g(64 * 64);
  for (std::size_t i = 0; i < g.size(); ++i) g[i] = uint16_t(5 * i + 2);
  const CUtensorMap map = encoded(MapSpec{}, g.data());
  std::vector<unsigned char> checked(8192), results_only(8192);
  ASSERT_EQ(run_copy(2, map, CopyParams{{0, -3}, 0, 8192, checked.data(), 8192, false, 0}), cudaSuccess);
  setenv("TARN_SIM_CHECKS", "0", 1);
  const cudaError_t e = run_copy(2, map, CopyParams{{0, -3}, 0, 8192, results_only.data(), 8192, false, 0});
  unsetenv("TARN_SIM_CHECKS");
  ASSERT_EQ(e, cudaSuccess) << sim::last_failure_message();
  EXPECT_EQ(checked, results_only);
}

// ---- the phase: arrivals and bytes ----------------------------------------------------------------------------
// test_wait.parity(0) after each step of one thread: the phase completes once its arrival is in and
// the copy's bytes have completed the tx-count (PTX ISA "mbarrier expect_tx", "cp.async.bulk.tensor":
// complete_tx of the box's bytes).
enum TxStep : int { kCopyStep, kArriveExpectStep, kExpectStep, kArriveStep };

struct PhaseParams {
  const int* steps;
  int n;
  int* done;
  uint32_t bytes;
};

TARN_KERNEL void phase_script(TARN_TENSOR_MAP_PARAM(map), PhaseParams p) {
  char* smem = hw::dynamic_smem<char>();
  auto* bar = reinterpret_cast<uint64_t*>(smem);
  hw::mbarrier_init(bar, 1);
  for (int i = 0; i < p.n; ++i) {
    switch (p.steps[i]) {
      case kCopyStep: hw::tensor_copy_g2s<2>(smem + 1024, map, {0, 0}, bar); break;
      case kArriveExpectStep: hw::mbarrier_arrive_expect_tx(bar, p.bytes); break;
      case kExpectStep: hw::mbarrier_expect_tx(bar, p.bytes); break;
      case kArriveStep: hw::mbarrier_arrive(bar); break;
    }
    p.done[i] = hw::mbarrier_test_wait_parity(bar, 0);
  }
  hw::mbarrier_wait_parity(bar, 0);
}

TEST_F(SimTest, TensorCopyCompletesThePhaseWithArrivalsAndBytes) {
  const struct {
    const char* what;
    std::vector<int> steps;
    std::vector<int> done;
  } cases[] = {
      {"arrive.expect_tx, then the copy", {kArriveExpectStep, kCopyStep}, {0, 1}},
      {"the copy, then arrive.expect_tx", {kCopyStep, kArriveExpectStep}, {0, 1}},
      {"expect_tx, the copy, then the arrival", {kExpectStep, kCopyStep, kArriveStep}, {0, 0, 1}},
      {"expect_tx, the arrival, then the copy", {kExpectStep, kArriveStep, kCopyStep}, {0, 0, 1}},
  };
  std::vector<uint16_t> g(64 * 64);
  const CUtensorMap map = encoded(MapSpec{}, g.data());
  for (const auto& c : cases) {
    std::vector<int> done(c.steps.size(), -1);
    ASSERT_EQ(TARN_LAUNCH(phase_script, 1, 1, 1024 + 8192, nullptr, map,
                          PhaseParams{c.steps.data(), int(c.steps.size()), done.data(), 8192}),
              cudaSuccess)
        << c.what << ": " << sim::last_failure_message();
    EXPECT_EQ(done, c.done) << c.what;
  }
}

// Shared memory of the product kernels: the barrier, then two 64x64 bf16 tiles (A at 1024, B after it).
struct ProductTiles {
  uint64_t* bar;
  cutlass::bfloat16_t* a;
  cutlass::bfloat16_t* b;
};
inline ProductTiles product_tiles() {
  char* smem = hw::dynamic_smem<char>();
  return {reinterpret_cast<uint64_t*>(smem), reinterpret_cast<cutlass::bfloat16_t*>(smem + 1024),
          reinterpret_cast<cutlass::bfloat16_t*>(smem + 1024 + 8192)};
}

// ---- the landing: what waiters see and what they may do ---------------------------------------------------------
// A consumer warpgroup waits for the copy and runs a product straight on it: the copy's writes are
// the async proxy's, so neither the issuer nor the consumers fence; the consumers read the same
// bytes with ordinary loads after the wait (the completion's implicit generic-async proxy fence).
TARN_KERNEL void product_on_copy(TARN_TENSOR_MAP_PARAM(map_a), TARN_TENSOR_MAP_PARAM(map_b), float* out,
                                 uint16_t* first) {
  using namespace cute;
  using bf = cutlass::bfloat16_t;
  const auto [bar, a, b] = product_tiles();
  if (hw::thread_idx() == 128) {
    hw::mbarrier_init(bar, 1);
  }
  hw::sync_threads();
  if (hw::thread_idx() == 128) {
    hw::mbarrier_arrive_expect_tx(bar, 2 * 8192);
    hw::tensor_copy_g2s<2>(a, map_a, {0, 0}, bar);
    hw::tensor_copy_g2s<2>(b, map_b, {0, 0}, bar);
  }
  if (hw::thread_idx() < 128) {
    hw::mbarrier_wait_parity(bar, 0);
    const auto layout = tile_to_shape(GMMA::Layout_K_SW128_Atom<bf>{}, Shape<_64, _64>{});
    Tensor sA = make_tensor(make_smem_ptr(a), layout);
    Tensor sB = make_tensor(make_smem_ptr(b), layout);
    sm90_test::product_to_global<bf>(sA, sB, 4, out);
    first[hw::thread_idx()] = reinterpret_cast<const uint16_t*>(a)[hw::thread_idx()];
  }
}

TEST_F(SimTest, TensorCopyFeedsProductsAndLoadsWithoutProxyFence) {
  const std::vector<float> va = sm90_test::small_values(64 * 64, 1), vb = sm90_test::small_values(64 * 64, 2);
  std::vector<cutlass::bfloat16_t> a(va.begin(), va.end()), b(vb.begin(), vb.end());
  const CUtensorMap map_a = encoded(MapSpec{}, a.data()), map_b = encoded(MapSpec{}, b.data());
  std::vector<float> out(64 * 64, -1.0f);
  std::vector<uint16_t> first(128);
  ASSERT_EQ(TARN_LAUNCH(product_on_copy, 1, 160, 1024 + 2 * 8192, nullptr, map_a, map_b, out.data(), first.data()),
            cudaSuccess)
      << sim::last_failure_message();
  for (int m = 0; m < 64; ++m)
    for (int n = 0; n < 64; ++n) {
      float want = 0;
      for (int k = 0; k < 64; ++k) want += va[m * 64 + k] * vb[n * 64 + k];
      ASSERT_EQ(out[m * 64 + n], want) << "D(" << m << ", " << n << ")";
    }
  // The first 128 elements of the swizzled tile: row 0 is not swizzled.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(first[i], reinterpret_cast<const uint16_t*>(a.data())[i]) << i;
}

// ---- misuse, planted ------------------------------------------------------------------------------------------
enum Fault : int {
  kReadBeforePhase,      // the issuer reads the destination before the phase completed
  kWaiterlessRead,       // another thread reads the landed bytes without waiting for the phase
  kSecondCopyPending,    // a second copy into bytes still pending
  kMissingBytes,         // the barrier expects 16 bytes more than the copy brings
  kTooManyBytes,         // ... 16 bytes fewer
  kMulticastOutside,     // a CTA mask naming rank 1 of an implicit cluster of one
  kMisalignedDst,        // a destination 16 bytes off the 128-byte alignment
  kNotAMap,              // 128 bytes no encoder wrote
  kMapOnStack,           // the map copied to the thread's local memory
  kRankMismatch,         // a 3d copy of a 2d map
  kLeftInFlight,         // the block ends with the copy in flight
  kOverMbarrier,         // a destination holding a live mbarrier
  kInvalWhileOwed,       // mbarrier.inval with a copy's bytes still owed
};

struct FaultParams {
  int which;
  const CUtensorMap* not_a_map;
  int* sink;
};

TARN_KERNEL void tma_fault(TARN_TENSOR_MAP_PARAM(map), FaultParams p) {
  char* smem = hw::dynamic_smem<char>();
  auto* bar = reinterpret_cast<uint64_t*>(smem);
  char* data = smem + 1024;
  const unsigned t = hw::thread_idx();
  if (t == 0) hw::mbarrier_init(bar, 1);
  hw::sync_threads();
  if (t == 0) {
    switch (p.which) {
      case kReadBeforePhase:
        hw::tensor_copy_g2s<2>(data, map, {0, 0}, bar);
        p.sink[0] = data[64];
        break;
      case kWaiterlessRead:
        hw::mbarrier_arrive_expect_tx(bar, 8192);
        hw::tensor_copy_g2s<2>(data, map, {0, 0}, bar);
        break;
      case kSecondCopyPending:
        hw::tensor_copy_g2s<2>(data, map, {0, 0}, bar);
        hw::tensor_copy_g2s<2>(data + 4096, map, {0, 0}, bar);
        break;
      case kMissingBytes:
      case kTooManyBytes:
        hw::mbarrier_arrive_expect_tx(bar, p.which == kMissingBytes ? 8192 + 16 : 8192 - 16);
        hw::tensor_copy_g2s<2>(data, map, {0, 0}, bar);
        hw::mbarrier_wait_parity(bar, 0);
        break;
      case kMulticastOutside:
        hw::tensor_copy_g2s_multicast<2>(data, map, {0, 0}, bar, 0x3);
        break;
      case kMisalignedDst:
        hw::tensor_copy_g2s<2>(data + 16, map, {0, 0}, bar);
        break;
      case kNotAMap:
        hw::tensor_copy_g2s<2>(data, *p.not_a_map, {0, 0}, bar);
        break;
      case kMapOnStack: {
        const CUtensorMap local = map;
        hw::tensor_copy_g2s<2>(data, local, {0, 0}, bar);
        break;
      }
      case kRankMismatch:
        hw::tensor_copy_g2s<3>(data, map, {0, 0, 0}, bar);
        break;
      case kLeftInFlight:
        hw::tensor_copy_g2s<2>(data, map, {0, 0}, bar);
        break;
      case kOverMbarrier:
        hw::tensor_copy_g2s<2>(smem, map, {0, 0}, bar + 2);
        break;
      case kInvalWhileOwed:
        hw::tensor_copy_g2s<2>(data, map, {0, 0}, bar);
        hw::mbarrier_inval(bar);
        break;
    }
  }
  if (p.which == kWaiterlessRead) {
    hw::sync_threads();  // orders nothing of the copy: only the barrier's phase does
    if (t == 32) p.sink[1] = data[64];
  }
}

TEST_F(SimTest, TensorCopyMisuseIsReported) {
  const struct {
    int which;
    cudaError_t code;
    std::vector<const char*> parts;
  } cases[] = {
      {kReadBeforePhase, cudaErrorLaunchFailure,
       {"thread 0", "read of a pending tensor copy destination", "load at shared address 0x00840",
        "issued by thread 0", "mbarrier at shared address 0x00400"}},
      {kWaiterlessRead, cudaErrorLaunchFailure,
       {"thread 32", "shared-memory race", "load at shared address 0x00840",
        "written earlier by a tensor copy (cp.async.bulk.tensor) of thread 0"}},
      {kSecondCopyPending, cudaErrorLaunchFailure,
       {"thread 0", "write to a pending tensor copy destination", "cp.async.bulk.tensor.2d",
        "shared address 0x01800", "mbarrier at shared address 0x00400"}},
      {kMissingBytes, cudaErrorLaunchFailure,
       {"deadlock", "mbarrier at shared address 0x00400", "tx-count 8208",
        "16 expected transaction bytes are missing"}},
      {kTooManyBytes, cudaErrorLaunchFailure,
       {"thread 0", "mbarrier at shared address 0x00400", "more transaction bytes than were expected"}},
      {kMulticastOutside, cudaErrorLaunchFailure,
       {"thread 0", "multicast::cluster", "multicast to a CTA outside the cluster", "mask 0x0003 names rank 1"}},
      {kMisalignedDst, cudaErrorMisalignedAddress, {"thread 0", "shared address 0x00810", "not 128-byte aligned"}},
      {kNotAMap, cudaErrorIllegalInstruction, {"thread 0", "are not a tensor map"}},
      {kMapOnStack, cudaErrorIllegalAddress, {"thread 0", "in the thread's local memory", "__grid_constant__"}},
      {kRankMismatch, cudaErrorLaunchFailure, {"thread 0", "cp.async.bulk.tensor.3d", "tensor map of rank 2"}},
      {kLeftInFlight, cudaErrorLaunchFailure,
       {"the block ends with a tensor copy", "thread 0", "mbarrier at shared address 0x00400"}},
      {kOverMbarrier, cudaErrorLaunchFailure, {"thread 0", "access to a live mbarrier", "0x00400"}},
      {kInvalWhileOwed, cudaErrorLaunchFailure, {"mbarrier.inval", "tensor copies still owe it 8192 bytes"}},
  };
  std::vector<uint16_t> g(64 * 64);
  const CUtensorMap map = encoded(MapSpec{}, g.data());
  static CUtensorMap zeroed{};
  int sink[2] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    sim::reset_device_for_tests();
    const cudaError_t got = TARN_LAUNCH(tma_fault, 1, 64, 1024 + 16384, nullptr, map, FaultParams{c.which, &zeroed, sink});
    EXPECT_EQ(got, c.code) << sim::rt::cudaGetErrorString(got);
    const std::string msg = sim::last_failure_message();
    for (const char* part : c.parts) EXPECT_NE(msg.find(part), std::string::npos) << "missing \"" << part << "\" in: " << msg;
  }
}

// A copy into the operand of a product still in flight: the warpgroup has issued its product on
// the tile, and before its wait a thread copies a new box over it.
TARN_KERNEL void copy_over_operand(TARN_TENSOR_MAP_PARAM(map), int) {
  using namespace cute;
  using bf = cutlass::bfloat16_t;
  const auto [bar, a, b] = product_tiles();
  for (int i = int(hw::thread_idx()); i < 2 * 64 * 64; i += 128) a[i] = bf(1.0f);  // a, then b
  hw::fence_proxy_async();
  if (hw::thread_idx() == 0) hw::mbarrier_init(bar, 1);
  hw::sync_threads();
  const auto layout = tile_to_shape(GMMA::Layout_K_SW128_Atom<bf>{}, Shape<_64, _64>{});
  Tensor sA = make_tensor(make_smem_ptr(a), layout);
  Tensor sB = make_tensor(make_smem_ptr(b), layout);
  auto mma = make_tiled_mma(hw::GmmaSS<bf, 64>{});
  auto thr = mma.get_thread_slice(int(hw::thread_idx()));
  Tensor acc = partition_fragment_C(mma, Shape<_64, _64>{});
  Tensor tA = thr.partition_fragment_A(sA);
  Tensor tB = thr.partition_fragment_B(sB);
  hw::warpgroup_fence();
  mma.accumulate_ = GMMA::ScaleOut::Zero;
  gemm(mma, tA(_, _, 0), tB(_, _, 0), acc);
  hw::warpgroup_commit();
  if (hw::thread_idx() == 0) {
    hw::mbarrier_arrive_expect_tx(bar, 8192);
    hw::tensor_copy_g2s<2>(a, map, {0, 0}, bar);
  }
  hw::warpgroup_wait<0>();
  hw::mbarrier_wait_parity(bar, 0);
}

TEST_F(SimTest, TensorCopyIntoAnOperandInFlightIsReported) {
  std::vector<uint16_t> g(64 * 64);
  const CUtensorMap map = encoded(MapSpec{}, g.data());
  expect_failure(TARN_LAUNCH(copy_over_operand, 1, 128, 1024 + 2 * 8192, nullptr, map, 0), cudaErrorLaunchFailure,
                 {"thread 0", "shared memory written while a tensor-core product reads it", "cp.async.bulk.tensor.2d",
                  "shared address 0x00800"});
}

}  // namespace
