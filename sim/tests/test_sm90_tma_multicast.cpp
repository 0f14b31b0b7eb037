// Tensor copies across a cluster: the multicast form delivers its box to the same CTA-relative
// offset in every CTA of its mask and completes the mbarrier at the same offset in each (PTX ISA
// "cp.async.bulk.tensor": .multicast::cluster, ctaMask by %cluster_ctarank; the complete-tx has
// .release semantics at cluster scope), each destination's bytes landing when its own phase
// completes. The pipelines here are CUTLASS's multicast GEMM loads: the CTAs of a cluster row share
// their A tile and those of a column their B tile, each CTA issuing its slice of a shared tile to all
// that share it. Then each rule, planted: the mask against %cluster_nctarank, a destination reading
// before its phase, a destination exiting before (or unordered with) the copy into it, a copy into a
// peer's operand in flight, missing bytes in one peer, and a peer barrier whose initialisation the
// cluster cannot see. The plain copy to a shared::cluster destination in a peer, with that peer's
// barrier, is here too.
#include <cstring>
#include <string>
#include <vector>

#include "sm90_test_util.h"
#include "tarn_sim/sm90.h"
#include "tarn_sim/tma.h"

namespace {

using namespace tarn;
using sim_test::SimTest;
using bf = cutlass::bfloat16_t;

constexpr uint32_t kTileBytes = 64 * 64 * 2;  // a 64x64 bf16 tile, 128-byte rows

// A rank-2 bf16 map over `rows` rows of 64 elements, its box 64 x box_rows, the 128-byte swizzle.
CUtensorMap tile_map(const uint16_t* g, uint32_t rows, uint32_t box_rows) {
  hw::TensorMapEncodeTiled encode = nullptr;
  EXPECT_EQ(hw::get_tensor_map_encoder(&encode), cudaSuccess);
  const cuuint64_t dim[2] = {64, rows}, stride[1] = {128};
  const cuuint32_t box[2] = {64, box_rows}, estride[2] = {1, 1};
  CUtensorMap map;
  EXPECT_EQ(encode(&map, CU_TENSOR_MAP_DATA_TYPE_BFLOAT16, 2, const_cast<uint16_t*>(g), dim, stride, box, estride,
                   CU_TENSOR_MAP_INTERLEAVE_NONE, CU_TENSOR_MAP_SWIZZLE_128B, CU_TENSOR_MAP_L2_PROMOTION_NONE,
                   CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE),
            CUDA_SUCCESS);
  return map;
}

cudaLaunchConfig_t cluster_config(dim3 grid, dim3 block, dim3 cluster, std::size_t smem, cudaLaunchAttribute* attr) {
  attr->id = cudaLaunchAttributeClusterDimension;
  attr->val.clusterDim.x = cluster.x;
  attr->val.clusterDim.y = cluster.y;
  attr->val.clusterDim.z = cluster.z;
  cudaLaunchConfig_t config{};
  config.gridDim = grid;
  config.blockDim = block;
  config.dynamicSmemBytes = smem;
  config.attrs = attr;
  config.numAttrs = 1;
  return config;
}

// Elements of tile `index` of a stack of 64-row tiles: distinct across tiles and rows.
uint16_t element(unsigned index, unsigned m, unsigned k) { return uint16_t(index * 4096 + m * 64 + k + 1); }

// Shared memory of the pipeline kernels: the barrier at the dynamic base, then the tiles A, B and C,
// 1024-byte aligned (the 128-byte swizzle's pattern starts at each tile's, and each slice's, first row).
struct Tiles {
  uint64_t* bar;
  char* a;
  char* b;
  char* c;
};
inline Tiles tiles() {
  char* smem = hw::dynamic_smem<char>();
  return {reinterpret_cast<uint64_t*>(smem), smem + 1024, smem + 1024 + kTileBytes, smem + 1024 + 2 * kTileBytes};
}

// Mismatches of the landed tile at `tile` against tile `index` of the source, read through CuTe's
// swizzled K-major layout (the layout the products take the tile in), the block's threads sharing
// the elements.
int mismatches(const char* tile, unsigned index) {
  using namespace cute;
  const auto layout = tile_to_shape(GMMA::Layout_K_SW128_Atom<bf>{}, Shape<_64, _64>{});
  Tensor s = make_tensor(make_smem_ptr(reinterpret_cast<const bf*>(tile)), layout);
  int bad = 0;
  for (unsigned i = hw::thread_idx(); i < 64 * 64; i += hw::block_dim().x) {
    const unsigned m = i / 64, k = i % 64;
    const bf v = s(int(m), int(k));
    uint16_t bits;
    std::memcpy(&bits, &v, 2);
    bad += bits != element(index, m, k);
  }
  return bad;
}

struct PipelineParams {
  uint16_t c_mask;  // CTAs that rank 0 multicasts tile C to (rank 0 need not be one of them)
  int* bad;         // per CTA rank: mismatches of A, B and C
};

// CTA (x, y) of a cluster of CX x CY CTAs needs A tile y and B tile x. The CX CTAs of row y issue A
// tile y in CX slices (slice x from CTA x), each multicast to the whole row; the CY CTAs of column x
// issue B tile x in CY slices, each multicast to the column. Every CTA expects both tiles on its own
// barrier (and tile C when c_mask names it), waits on it, and checks the bytes. Nothing after the
// wait orders the CTAs again: the landings are ordered before each destination's exit by its wait.
TARN_KERNEL void multicast_pipeline(TARN_TENSOR_MAP_PARAM(map_a), TARN_TENSOR_MAP_PARAM(map_b),
                                    TARN_TENSOR_MAP_PARAM(map_c), PipelineParams p) {
  const auto [bar, a, b, c] = tiles();
  const dim3 shape = hw::cluster_nctaid(), at = hw::cluster_ctaid();
  const unsigned rank = hw::cluster_ctarank(), cx = shape.x, cy = shape.y;
  const bool gets_c = p.c_mask >> rank & 1;
  if (hw::thread_idx() == 0) {
    hw::mbarrier_init(bar, 1);
    hw::fence_mbarrier_init_cluster();
  }
  hw::cluster_sync();
  if (hw::thread_idx() == 0) {
    hw::mbarrier_arrive_expect_tx(bar, (gets_c ? 3 : 2) * kTileBytes);
    uint16_t row = 0, column = 0;
    for (unsigned x = 0; x < cx; ++x) row |= uint16_t(1u << (x + cx * at.y));
    for (unsigned y = 0; y < cy; ++y) column |= uint16_t(1u << (at.x + cx * y));
    const int32_t a_rows = int32_t(64 / cx), b_rows = int32_t(64 / cy);
    hw::tensor_copy_g2s_multicast<2>(a + at.x * a_rows * 128, map_a, {0, int32_t(at.y) * 64 + int32_t(at.x) * a_rows},
                                     bar, row);
    hw::tensor_copy_g2s_multicast<2>(b + at.y * b_rows * 128, map_b, {0, int32_t(at.x) * 64 + int32_t(at.y) * b_rows},
                                     bar, column);
    if (rank == 0 && p.c_mask) hw::tensor_copy_g2s_multicast<2>(c, map_c, {0, 0}, bar, p.c_mask);
  }
  hw::mbarrier_wait_parity(bar, 0);
  const int bad_a = mismatches(a, at.y), bad_b = mismatches(b, at.x), bad_c = gets_c ? mismatches(c, 0) : 0;
  if (bad_a) __atomic_fetch_add(&p.bad[3 * rank + 0], bad_a, __ATOMIC_RELAXED);
  if (bad_b) __atomic_fetch_add(&p.bad[3 * rank + 1], bad_b, __ATOMIC_RELAXED);
  if (bad_c) __atomic_fetch_add(&p.bad[3 * rank + 2], bad_c, __ATOMIC_RELAXED);
}

class MulticastTest : public SimTest {};

TEST_F(MulticastTest, EveryCtaOfTheMaskGetsTheBoxOnItsOwnBarrier) {
  struct Case {
    const char* what;
    dim3 cluster;
    uint16_t c_mask;
  };
  const Case cases[] = {
      {"2 CTAs (2x1): A in two slices to both, B each its own", dim3(2, 1), 0x0},
      {"2 CTAs (1x2): B in two slices to both, A each its own", dim3(1, 2), 0x2},
      {"4 CTAs (4x1): A in four slices to all", dim3(4, 1), 0xe},
      {"4 CTAs (2x2): A along the rows, B along the columns, C from rank 0 to ranks 1 and 3", dim3(2, 2), 0xa},
  };
  for (const Case& k : cases) {
    const unsigned cx = k.cluster.x, cy = k.cluster.y, n = cx * cy;
    std::vector<uint16_t> ga(64 * 64 * cy), gb(64 * 64 * cx), gc(64 * 64);
    for (unsigned i = 0; i < cy; ++i)
      for (unsigned e = 0; e < 4096; ++e) ga[i * 4096 + e] = element(i, e / 64, e % 64);
    for (unsigned i = 0; i < cx; ++i)
      for (unsigned e = 0; e < 4096; ++e) gb[i * 4096 + e] = element(i, e / 64, e % 64);
    for (unsigned e = 0; e < 4096; ++e) gc[e] = element(0, e / 64, e % 64);
    const CUtensorMap map_a = tile_map(ga.data(), 64 * cy, 64 / cx), map_b = tile_map(gb.data(), 64 * cx, 64 / cy),
                      map_c = tile_map(gc.data(), 64, 64);
    for (uint64_t seed : {0ull, 1ull, 7ull}) {
      SCOPED_TRACE(std::string(k.what) + ", seed " + std::to_string(seed));
      sim::reset_device_for_tests();
      sim::set_schedule_for_tests(seed);
      std::vector<int> bad(3 * n, 0);
      cudaLaunchAttribute attr;
      // Two clusters: the second's CTAs are other blocks of the grid, with the same ranks.
      const cudaLaunchConfig_t config =
          cluster_config(dim3(2 * cx, cy), dim3(64), k.cluster, 1024 + 3 * kTileBytes, &attr);
      ASSERT_EQ(TARN_LAUNCH_EX(config, multicast_pipeline, map_a, map_b, map_c, PipelineParams{k.c_mask, bad.data()}),
                cudaSuccess)
          << sim::last_failure_message();
      for (unsigned r = 0; r < n; ++r)
        for (unsigned t = 0; t < 3; ++t)
          EXPECT_EQ(bad[3 * r + t], 0) << "tile " << "ABC"[t] << " of CTA rank " << r;
    }
  }
  sim::set_schedule_for_tests(0);
}

// The issuing CTA may exit while its multicast to peers is in flight: the copy is the asynchronous
// unit's, from global memory into the destinations, and reads nothing of the issuer's shared memory
// after the issue; each destination's exit rule is what holds the delivery. Rank 0 multicasts to
// ranks 1 and 2 only and exits at once; they arm their barriers later, wait and check the bytes.
TARN_KERNEL void issuer_exits_first(TARN_TENSOR_MAP_PARAM(map), int* bad) {
  const auto [bar, a, b, c] = tiles();
  const unsigned rank = hw::cluster_ctarank();
  if (hw::thread_idx() == 0) {
    hw::mbarrier_init(bar, 1);
    hw::fence_mbarrier_init_cluster();
  }
  hw::cluster_sync();
  if (rank == 0) {
    if (hw::thread_idx() == 0) hw::tensor_copy_g2s_multicast<2>(a, map, {0, 0}, bar, 0x6);
    return;
  }
  if (rank == 3) return;
  if (hw::thread_idx() == 0) hw::mbarrier_arrive_expect_tx(bar, kTileBytes);
  hw::mbarrier_wait_parity(bar, 0);
  if (int n = mismatches(a, 0)) __atomic_fetch_add(&bad[rank], n, __ATOMIC_RELAXED);
}

TEST_F(MulticastTest, TheIssuerMayExitWhileItsMulticastIsInFlight) {
  std::vector<uint16_t> g(64 * 64);
  for (unsigned e = 0; e < 4096; ++e) g[e] = element(0, e / 64, e % 64);
  const CUtensorMap map = tile_map(g.data(), 64, 64);
  for (uint64_t seed : {0ull, 1ull, 7ull}) {
    sim::reset_device_for_tests();
    sim::set_schedule_for_tests(seed);
    std::vector<int> bad(4, 0);
    cudaLaunchAttribute attr;
    const cudaLaunchConfig_t config = cluster_config(dim3(4), dim3(32), dim3(4), 1024 + kTileBytes, &attr);
    ASSERT_EQ(TARN_LAUNCH_EX(config, issuer_exits_first, map, bad.data()), cudaSuccess)
        << "seed " << seed << ": " << sim::last_failure_message();
    EXPECT_EQ(bad, (std::vector<int>{0, 0, 0, 0})) << "seed " << seed;
  }
  sim::set_schedule_for_tests(0);
}

// A multicast into a peer's tile that the peer's warpgroup product still reads: rank 1 issues a
// product on its tiles A and B, the cluster barrier orders that before rank 0's copy, and the copy
// overwrites rank 1's A before rank 1's wait for the product.
TARN_KERNEL void multicast_over_peer_operand(TARN_TENSOR_MAP_PARAM(map), int) {
  using namespace cute;
  const auto [bar, a, b, c] = tiles();
  const unsigned rank = hw::cluster_ctarank();
  bf* tile = reinterpret_cast<bf*>(a);
  for (int i = int(hw::thread_idx()); i < 2 * 64 * 64; i += 128) tile[i] = bf(1.0f);  // A, then B
  hw::fence_proxy_async();
  if (hw::thread_idx() == 0) {
    hw::mbarrier_init(bar, 1);
    hw::fence_mbarrier_init_cluster();
  }
  hw::cluster_sync();
  const auto layout = tile_to_shape(GMMA::Layout_K_SW128_Atom<bf>{}, Shape<_64, _64>{});
  auto mma = make_tiled_mma(hw::GmmaSS<bf, 64>{});
  auto thr = mma.get_thread_slice(int(hw::thread_idx()));
  Tensor acc = partition_fragment_C(mma, Shape<_64, _64>{});
  if (rank == 1) {
    Tensor tA = thr.partition_fragment_A(make_tensor(make_smem_ptr(tile), layout));
    Tensor tB = thr.partition_fragment_B(make_tensor(make_smem_ptr(reinterpret_cast<bf*>(b)), layout));
    hw::warpgroup_fence();
    mma.accumulate_ = GMMA::ScaleOut::Zero;
    gemm(mma, tA(_, _, 0), tB(_, _, 0), acc);
    hw::warpgroup_commit();
  }
  hw::cluster_sync();
  if (rank == 0 && hw::thread_idx() == 0) hw::tensor_copy_g2s_multicast<2>(a, map, {0, 0}, bar, 0x3);
  if (rank == 1) hw::warpgroup_wait<0>();
  if (hw::thread_idx() == 0) hw::mbarrier_arrive_expect_tx(bar, kTileBytes);
  hw::mbarrier_wait_parity(bar, 0);
  hw::cluster_sync();
}

TEST_F(MulticastTest, AMulticastIntoAPeersOperandInFlightIsReported) {
  std::vector<uint16_t> g(64 * 64);
  const CUtensorMap map = tile_map(g.data(), 64, 64);
  cudaLaunchAttribute attr;
  const cudaLaunchConfig_t config = cluster_config(dim3(2), dim3(128), dim3(2), 1024 + 2 * kTileBytes, &attr);
  sim_test::expect_failure(TARN_LAUNCH_EX(config, multicast_over_peer_operand, map, 0), cudaErrorLaunchFailure,
                           {"block (0,0,0) (CTA rank 0), thread 0 (warp 0, lane 0)",
                            "shared memory written while a tensor-core product reads it",
                            "multicast::cluster into the shared memory of block (1,0,0) (CTA rank 1)",
                            "shared address 0x00800"});
}

// ---- a shared::cluster destination in a peer (PTX ISA "cp.async.bulk.tensor": dstMem "can be in the
// shared memory of any of the CTAs within the current cluster", mbar in the same CTA as dstMem) ------------
// Each CTA copies tile r + 1 into the window of the next rank, completing that rank's barrier; each
// waits on its own barrier for the tile its predecessor sent. With `split` the barrier named is the
// issuer's own while the destination is the peer's: refused.
TARN_KERNEL void copy_to_next(TARN_TENSOR_MAP_PARAM(map), int* params) {
  const auto [bar, a, b, c] = tiles();
  const unsigned rank = hw::cluster_ctarank(), n = hw::cluster_nctarank(), next = (rank + 1) % n;
  if (hw::thread_idx() == 0) {
    hw::mbarrier_init(bar, 1);
    hw::fence_mbarrier_init_cluster();
    hw::mbarrier_arrive_expect_tx(bar, kTileBytes);
  }
  hw::cluster_sync();
  if (hw::thread_idx() == 0) {
    const uint32_t dst = hw::map_shared_rank(hw::shared_address(a), next);
    const uint32_t on = hw::map_shared_rank(hw::shared_address(bar), params[0] ? rank : next);
    hw::tensor_copy_g2s_cluster<2>(dst, map, {0, int32_t(next) * 64}, on);
  }
  hw::mbarrier_wait_parity(bar, 0);
  if (int bad = mismatches(a, rank)) __atomic_fetch_add(&params[1 + rank], bad, __ATOMIC_RELAXED);
}

TEST_F(MulticastTest, ACopyMayTargetAPeersWindowWithThatPeersBarrier) {
  std::vector<uint16_t> g(64 * 64 * 4);
  for (unsigned e = 0; e < g.size(); ++e) g[e] = element(e / 4096, e / 64 % 64, e % 64);
  const CUtensorMap map = tile_map(g.data(), 4 * 64, 64);
  for (uint64_t seed : {0ull, 1ull, 7ull}) {
    sim::reset_device_for_tests();
    sim::set_schedule_for_tests(seed);
    int params[5] = {0, 0, 0, 0, 0};
    cudaLaunchAttribute attr;
    const cudaLaunchConfig_t config = cluster_config(dim3(4), dim3(32), dim3(4), 1024 + kTileBytes, &attr);
    ASSERT_EQ(TARN_LAUNCH_EX(config, copy_to_next, map, params), cudaSuccess)
        << "seed " << seed << ": " << sim::last_failure_message();
    for (int r = 0; r < 4; ++r) EXPECT_EQ(params[1 + r], 0) << "CTA rank " << r << ", seed " << seed;
  }
  sim::set_schedule_for_tests(0);
  sim::reset_device_for_tests();
  int params[5] = {1, 0, 0, 0, 0};
  cudaLaunchAttribute attr;
  const cudaLaunchConfig_t config = cluster_config(dim3(2), dim3(32), dim3(2), 1024 + kTileBytes, &attr);
  sim_test::expect_failure(TARN_LAUNCH_EX(config, copy_to_next, map, params), cudaErrorLaunchFailure,
                           {"thread 0 (warp 0, lane 0)", "cp.async.bulk.tensor.2d.shared::cluster",
                            "the mbarrier at shared address 0x00400 of CTA rank", "is not in the CTA of the destination",
                            "shared address 0x00800 of CTA rank"});
}

// ---- planted faults: a cluster of two CTAs, rank 0 multicasting tile A ----------------------------------------
enum Fault : int {
  kMaskBeyondCluster,    // the mask names rank 2 of a 2-CTA cluster
  kReadBeforePhase,      // rank 1 reads its tile before its own barrier's phase completes
  kExitWithCopyOwed,     // rank 1 exits while the copy into it still owes its barrier the bytes
  kExitUnorderedLanding, // the copy lands in rank 1 (its phase completes), which exits without waiting
  kMissingBytesInPeer,   // rank 1 expects 16 bytes more than the copies bring
  kInitNotVisible,       // rank 1's barrier initialisation is not fenced for the cluster
};

TARN_KERNEL void multicast_fault(TARN_TENSOR_MAP_PARAM(map), int* params) {
  const Fault fault = Fault(params[0]);
  const auto [bar, a, b, c] = tiles();
  const unsigned rank = hw::cluster_ctarank(), t = hw::thread_idx();
  if (t == 0) {
    hw::mbarrier_init(bar, 1);
    if (!(fault == kInitNotVisible && rank == 1)) hw::fence_mbarrier_init_cluster();
  }
  hw::cluster_sync();
  const uint16_t mask = fault == kMaskBeyondCluster ? 0x5 : 0x3;
  if (rank == 0 && t == 0) {
    hw::mbarrier_arrive_expect_tx(bar, kTileBytes);
    hw::tensor_copy_g2s_multicast<2>(a, map, {0, 0}, bar, mask);
  }
  // The copy has been issued before anything of rank 1's below.
  hw::cluster_sync();
  if (rank == 1) {
    switch (fault) {
      case kReadBeforePhase:
        if (t == 0) params[1] = a[128 + 32];  // before the arrival its phase waits for
        break;
      case kExitWithCopyOwed:
        return;
      case kExitUnorderedLanding:
        if (t == 0) hw::mbarrier_arrive_expect_tx(bar, kTileBytes);
        return;
      default:
        break;
    }
    if (t == 0) hw::mbarrier_arrive_expect_tx(bar, kTileBytes + (fault == kMissingBytesInPeer ? 16 : 0));
  }
  hw::mbarrier_wait_parity(bar, 0);
  hw::cluster_sync();
}

TEST_F(MulticastTest, PlantedFaultsAreReportedWithTheRuleTheThreadAndTheAddress) {
  struct Case {
    Fault fault;
    std::vector<const char*> parts;
  };
  const Case cases[] = {
      {kMaskBeyondCluster,
       {"block (0,0,0) (CTA rank 0), thread 0 (warp 0, lane 0)", "multicast::cluster",
        "multicast to a CTA outside the cluster", "mask 0x0005 names rank 2", "the cluster has 2 CTA(s)"}},
      {kReadBeforePhase,
       {"block (1,0,0) (CTA rank 1), thread 0 (warp 0, lane 0)", "read of a pending tensor copy destination",
        "load at shared address 0x008a0", "issued by thread 0 (warp 0, lane 0) of CTA rank 0",
        "mbarrier at shared address 0x00400"}},
      {kExitWithCopyOwed,
       {"block (1,0,0) (CTA rank 1)", "the block ends with a tensor copy", "multicast::cluster",
        "issued by thread 0 (warp 0, lane 0) of CTA rank 0", "shared address 0x00800",
        "mbarrier at shared address 0x00400", "remote access to an exited CTA's shared memory"}},
      {kExitUnorderedLanding,
       {"remote access to an exited CTA's shared memory", "block (1,0,0) (CTA rank 1) exits", "multicast::cluster",
        "shared address 0x00800", "the copy unit of thread 0 (warp 0, lane 0) of CTA rank 0",
        "not ordered before the exit"}},
      {kMissingBytesInPeer,
       {"deadlock in cluster (0,0,0)", "block (1,0,0) (CTA rank 1)", "mbarrier at shared address 0x00400",
        "16 expected transaction bytes are missing"}},
      {kInitNotVisible,
       {"block (0,0,0) (CTA rank 0), thread 0 (warp 0, lane 0)", "multicast::cluster",
        "mbarrier at shared address 0x00400", "initialisation by thread 0 (warp 0, lane 0) of CTA rank 1",
        "not visible to the cluster", "fence.mbarrier_init"}},
  };
  std::vector<uint16_t> g(64 * 64);
  const CUtensorMap map = tile_map(g.data(), 64, 64);
  for (const Case& k : cases) {
    for (uint64_t seed : {0ull, 1ull, 7ull}) {
      SCOPED_TRACE("fault " + std::to_string(k.fault) + ", seed " + std::to_string(seed));
      sim::reset_device_for_tests();
      sim::set_schedule_for_tests(seed);
      int params[2] = {k.fault, 0};
      cudaLaunchAttribute attr;
      const cudaLaunchConfig_t config = cluster_config(dim3(2), dim3(64), dim3(2), 1024 + kTileBytes, &attr);
      const cudaError_t e = TARN_LAUNCH_EX(config, multicast_fault, map, params);
      EXPECT_EQ(e, cudaErrorLaunchFailure) << sim::rt::cudaGetErrorString(e);
      const std::string msg = sim::last_failure_message();
      for (const char* p : k.parts) EXPECT_NE(msg.find(p), std::string::npos) << "missing \"" << p << "\" in: " << msg;
    }
  }
  sim::set_schedule_for_tests(0);
}

}  // namespace
