// Thread-block clusters: launches with a cluster shape (attribute and compiled), the runtime's
// refusals, the special registers, the cluster barrier (PTX ISA: barrier.cluster), mapa and
// distributed shared memory (PTX ISA: mapa; ld/st on the .shared::cluster state space), the remote
// mbarrier arrival (PTX ISA: mbarrier.arrive, .shared::cluster), fence.acq_rel.cluster and
// fence.mbarrier_init (PTX ISA: membar/fence), and each rule the emulator holds a cluster to, with a
// planted fault whose report names the rule, the thread and the address or barrier.
#include <cstring>
#include <string>
#include <vector>

#include "sm90_test_util.h"
#include "tarn_sim/sm90.h"

namespace {

using namespace tarn;
using sim_test::SimTest;

cudaError_t launch_cluster(void (*kernel)(int*), dim3 grid, dim3 block, dim3 cluster, std::size_t smem, int* out) {
  cudaLaunchAttribute attr{};
  attr.id = cudaLaunchAttributeClusterDimension;
  attr.val.clusterDim.x = cluster.x;
  attr.val.clusterDim.y = cluster.y;
  attr.val.clusterDim.z = cluster.z;
  cudaLaunchConfig_t config{};
  config.gridDim = grid;
  config.blockDim = block;
  config.dynamicSmemBytes = smem;
  config.attrs = &attr;
  config.numAttrs = 1;
  return TARN_LAUNCH_EX(config, kernel, out);
}

// ---- special registers -------------------------------------------------------------------------------
// Per block: rank, ranks, ctaid (3), nctaid (3), clusterid (3), nclusterid (3), explicit.
constexpr int kRegs = 15;
TARN_KERNEL void registers(int* out) {
  if (hw::thread_idx() != 0) return;
  const uint3 b = hw::block_idx();
  const dim3 g = hw::grid_dim();
  int* o = out + kRegs * (b.x + g.x * (b.y + g.y * b.z));
  const dim3 id = hw::cluster_ctaid(), n = hw::cluster_nctaid(), c = hw::cluster_id(), nc = hw::cluster_count();
  const int v[kRegs] = {int(hw::cluster_ctarank()), int(hw::cluster_nctarank()), int(id.x), int(id.y), int(id.z),
                        int(n.x), int(n.y), int(n.z), int(c.x), int(c.y), int(c.z), int(nc.x), int(nc.y), int(nc.z),
                        int(hw::is_explicit_cluster())};
  for (int i = 0; i < kRegs; ++i) o[i] = v[i];
}

class ClusterTest : public SimTest {};

TEST_F(ClusterTest, SpecialRegistersFollowTheClusterShape) {
  struct Case {
    dim3 grid, cluster;
    bool launch_attribute;
  };
  const Case cases[] = {{dim3(4, 2, 1), dim3(2, 1, 1), true}, {dim3(2, 4, 2), dim3(1, 2, 2), true},
                        {dim3(3, 2, 1), dim3(1, 1, 1), false}};
  for (const Case& k : cases) {
    const unsigned blocks = k.grid.x * k.grid.y * k.grid.z;
    std::vector<int> out(kRegs * blocks, -1);
    const cudaError_t e = k.launch_attribute ? launch_cluster(registers, k.grid, dim3(64), k.cluster, 0, out.data())
                                             : TARN_LAUNCH(registers, k.grid, dim3(64), 0, nullptr, out.data());
    ASSERT_EQ(e, cudaSuccess) << sim::last_failure_message();
    for (unsigned z = 0; z < k.grid.z; ++z)
      for (unsigned y = 0; y < k.grid.y; ++y)
        for (unsigned x = 0; x < k.grid.x; ++x) {
          const int* o = out.data() + kRegs * (x + k.grid.x * (y + k.grid.y * z));
          const dim3 c = k.cluster;
          const unsigned cx = x % c.x, cy = y % c.y, cz = z % c.z;
          const int want[kRegs] = {int(cx + c.x * (cy + c.y * cz)), int(c.x * c.y * c.z), int(cx), int(cy), int(cz),
                                   int(c.x), int(c.y), int(c.z), int(x / c.x), int(y / c.y), int(z / c.z),
                                   int(k.grid.x / c.x), int(k.grid.y / c.y), int(k.grid.z / c.z),
                                   int(k.launch_attribute)};
          for (int i = 0; i < kRegs; ++i)
            EXPECT_EQ(o[i], want[i]) << "register " << i << " of block (" << x << "," << y << "," << z << ")";
        }
  }
}

// ---- the runtime's refusals (CUDA programming guide, Thread Block Clusters) ------------------------------
TARN_KERNEL void nothing(int*) {}

TEST_F(ClusterTest, RuntimeRefusesMisconfiguredClusters) {
  struct Case {
    const char* what;
    dim3 grid, block, cluster;
    std::size_t smem;
    bool non_portable;
    cudaError_t want;
  };
  const Case cases[] = {
      {"grid not a multiple of the cluster", dim3(3), dim3(32), dim3(2), 0, false, cudaErrorInvalidClusterSize},
      {"a zero cluster dimension", dim3(4), dim3(32), dim3(0, 1, 1), 0, false, cudaErrorInvalidClusterSize},
      {"16 blocks without the non-portable attribute", dim3(16), dim3(32), dim3(16), 0, false,
       cudaErrorInvalidClusterSize},
      {"16 blocks with it", dim3(16), dim3(32), dim3(16), 0, true, cudaSuccess},
      {"32 blocks even with it", dim3(32), dim3(32), dim3(32), 0, true, cudaErrorInvalidClusterSize},
      {"8 portable blocks", dim3(8), dim3(32), dim3(8), 0, false, cudaSuccess},
  };
  for (const Case& k : cases) {
    sim::reset_device_for_tests();
    if (k.non_portable)
      ASSERT_EQ(sim::rt::cudaFuncSetAttribute(nothing, cudaFuncAttributeNonPortableClusterSizeAllowed, 1), cudaSuccess);
    EXPECT_EQ(launch_cluster(nothing, k.grid, k.block, k.cluster, k.smem, nullptr), k.want) << k.what;
  }
}

TEST_F(ClusterTest, RuntimeRefusesAClusterThatCannotBeResident) {
  // Two multiprocessors, each with room for one block of 200 KiB: a cluster of two fits, four do not.
  setenv("TARN_SIM_SM_COUNT", "2", 1);
  ASSERT_EQ(sim::rt::cudaFuncSetAttribute(nothing, cudaFuncAttributeMaxDynamicSharedMemorySize, 200 * 1024), cudaSuccess);
  EXPECT_EQ(launch_cluster(nothing, dim3(4), dim3(32), dim3(2), 200 * 1024, nullptr), cudaSuccess);
  EXPECT_EQ(launch_cluster(nothing, dim3(4), dim3(32), dim3(4), 200 * 1024, nullptr), cudaErrorInvalidClusterSize);
  unsetenv("TARN_SIM_SM_COUNT");
}

// A compiled cluster shape: every launch runs with it; an attribute may repeat it, not change it.
TARN_CLUSTER_KERNEL(compiled_shape, 2, 1, 1, (int* out)) {
  if (hw::thread_idx() == 0) out[hw::block_idx().x] = int(hw::cluster_ctarank() * 10 + hw::cluster_nctarank());
}

TEST_F(ClusterTest, CompiledShapeHoldsForEveryLaunch) {
  std::vector<int> out(4, -1);
  ASSERT_EQ(TARN_LAUNCH(compiled_shape, dim3(4), dim3(32), 0, nullptr, out.data()), cudaSuccess)
      << sim::last_failure_message();
  EXPECT_EQ(out, (std::vector<int>{2, 12, 2, 12}));
  EXPECT_EQ(launch_cluster(compiled_shape, dim3(4), dim3(32), dim3(2), 0, out.data()), cudaSuccess);
  EXPECT_EQ(launch_cluster(compiled_shape, dim3(4), dim3(32), dim3(4), 0, out.data()), cudaErrorInvalidClusterSize);
  EXPECT_EQ(TARN_LAUNCH(compiled_shape, dim3(3), dim3(32), 0, nullptr, out.data()), cudaErrorInvalidClusterSize);
}

// ---- distributed shared memory and the cluster barrier ---------------------------------------------------
// Each block writes its rank into the next block's window, the cluster barrier orders the stores
// before the reads, and each block reads what its predecessor wrote; a second barrier keeps every
// window alive until the peers are done with it. Run under several schedules.
TARN_KERNEL void ring(int* out) {
  uint32_t* slot = hw::dynamic_smem<uint32_t>();
  const unsigned rank = hw::cluster_ctarank(), n = hw::cluster_nctarank(), t = hw::thread_idx();
  const uint32_t next = hw::map_shared_rank(hw::shared_address(slot + t), (rank + 1) % n);
  hw::dsmem_store_u32(next, rank * 1000 + t);
  hw::cluster_sync();
  const uint32_t mine = hw::dsmem_load_u32(hw::map_shared_rank(hw::shared_address(slot + t), rank));
  out[hw::block_idx().x * 64 + t] = int(mine);
  hw::dsmem_red_add_u32(hw::map_shared_rank(hw::shared_address(slot + 64), 0), 1);
  hw::cluster_sync();
  if (rank == 0 && t == 0) out[hw::grid_dim().x * 64] = int(slot[64] - 0xFFFFFFFFu);
}

TEST_F(ClusterTest, DistributedSharedMemoryRingUnderEverySchedule) {
  for (uint64_t seed : {0ull, 1ull, 7ull}) {
    sim::set_schedule_for_tests(seed);
    std::vector<int> out(4 * 64 + 1, -1);
    ASSERT_EQ(launch_cluster(ring, dim3(4), dim3(64), dim3(4), 1024, out.data()), cudaSuccess)
        << "seed " << seed << ": " << sim::last_failure_message();
    for (int b = 0; b < 4; ++b)
      for (int t = 0; t < 64; ++t) EXPECT_EQ(out[b * 64 + t], ((b + 3) % 4) * 1000 + t) << "block " << b << " thread " << t;
    // Unwritten shared memory reads 0xFF bytes: the adds of the 256 threads count from 0xFFFFFFFF.
    EXPECT_EQ(out[4 * 64], 256) << "red.shared::cluster.add";
  }
  sim::set_schedule_for_tests(0);
}

// ---- remote mbarrier arrival: CUTLASS's ClusterBarrier::arrive(cta_id) -------------------------------------
// Rank 0 initialises a barrier for the other ranks' arrivals, fences the initialisation for the
// cluster and meets them at the cluster barrier; each peer stores into rank 0's window and arrives
// remotely (the release orders its store before rank 0's wait); rank 0 waits and reads. A relaxed
// arrive after fence.acq_rel.cluster is the cluster barrier's first phase.
TARN_KERNEL void gather(int* out) {
  uint64_t* bar = hw::dynamic_smem<uint64_t>();
  uint32_t* data = reinterpret_cast<uint32_t*>(hw::dynamic_smem<char>() + 16);
  const unsigned rank = hw::cluster_ctarank(), n = hw::cluster_nctarank();
  const bool leader = hw::thread_idx() == 0;
  if (rank == 0 && leader) {
    hw::mbarrier_init(bar, n - 1);
    hw::fence_mbarrier_init_cluster();
  }
  hw::fence_acq_rel_cluster();
  hw::cluster_arrive_relaxed();
  hw::cluster_wait();
  if (rank != 0 && leader) {
    hw::dsmem_store_u32(hw::map_shared_rank(hw::shared_address(data + rank), 0), 100 + rank);
    hw::mbarrier_arrive_cluster(hw::map_shared_rank(hw::shared_address(bar), 0));
  }
  if (rank == 0 && leader) {
    while (!hw::mbarrier_try_wait_parity_cluster(bar, 0)) {
    }
    int sum = 0;
    for (unsigned r = 1; r < n; ++r) sum += int(data[r]);
    out[0] = sum;
  }
  hw::cluster_sync();
}

TEST_F(ClusterTest, RemoteMbarrierArrivalOrdersThePeersStores) {
  int out = -1;
  ASSERT_EQ(launch_cluster(gather, dim3(8), dim3(32), dim3(4), 1024, &out), cudaSuccess) << sim::last_failure_message();
  EXPECT_EQ(out, 101 + 102 + 103);
}

// ---- planted faults ---------------------------------------------------------------------------------------
enum Fault : int {
  kExitBeforePeer,      // rank 1 exits with no barrier after rank 0 read its window
  kCrossRace,           // two blocks store to rank 0's word with no barrier between
  kArriveWithoutWait,   // a thread exits between arrive and wait
  kArriveTwice,         // a second arrive before the wait
  kMapaOutside,         // mapa to a rank outside the cluster
  kRelaxedOrdersNothing,// a relaxed arrive without a fence: the peer's load races the store
  kClusterDeadlock,     // rank 0 waits at an mbarrier no peer arrives at, the others at the cluster barrier
  kInitNotFenced,       // a remote arrive on a barrier whose initialisation was not fenced for the cluster
  kOutOfRange,          // a store past the peer's allocation
};

TARN_KERNEL void faulty(int* params) {
  const Fault fault = Fault(params[0]);
  uint32_t* word = reinterpret_cast<uint32_t*>(hw::dynamic_smem<char>() + 64);
  uint64_t* bar = hw::dynamic_smem<uint64_t>();
  const unsigned rank = hw::cluster_ctarank(), t = hw::thread_idx();
  const uint32_t at0 = hw::map_shared_rank(hw::shared_address(word), 0);
  switch (fault) {
    case kExitBeforePeer:
      if (t == 0) *word = 7;
      hw::cluster_sync();
      // Rank 1 exits without a second barrier: nothing orders rank 0's read before its exit.
      if (rank == 0 && t == 3) (void)hw::dsmem_load_u32(hw::map_shared_rank(hw::shared_address(word), 1));
      break;
    case kCrossRace:
      if (t == 5) hw::dsmem_store_u32(at0, rank);
      hw::cluster_sync();
      break;
    case kArriveWithoutWait:
      hw::cluster_arrive();
      if (rank == 1 && t == 2) return;
      hw::cluster_wait();
      break;
    case kArriveTwice:
      hw::cluster_arrive();
      if (rank == 1 && t == 4) hw::cluster_arrive();
      hw::cluster_wait();
      break;
    case kMapaOutside:
      if (rank == 1 && t == 6) (void)hw::map_shared_rank(hw::shared_address(word), 2);
      hw::cluster_sync();
      break;
    case kRelaxedOrdersNothing:
      if (rank == 0 && t == 1) *word = 9;
      hw::cluster_arrive_relaxed();
      hw::cluster_wait();
      if (rank == 1 && t == 1) (void)hw::dsmem_load_u32(at0);
      hw::cluster_sync();
      break;
    case kClusterDeadlock:
      if (rank == 0 && t == 0) {
        hw::mbarrier_init(bar, 1);
        while (!hw::mbarrier_try_wait_parity(bar, 0)) {
        }
      }
      hw::cluster_sync();
      break;
    case kInitNotFenced:
      if (rank == 0 && t == 0) hw::mbarrier_init(bar, 1);
      hw::cluster_sync();
      if (rank == 1 && t == 0) hw::mbarrier_arrive_cluster(hw::map_shared_rank(hw::shared_address(bar), 0));
      hw::cluster_sync();
      break;
    case kOutOfRange:
      if (rank == 1 && t == 7)
        hw::dsmem_store_u32(hw::map_shared_rank(hw::shared_address(hw::dynamic_smem<char>() + 1024), 0), 1);
      hw::cluster_sync();
      break;
  }
}

TEST_F(ClusterTest, PlantedFaultsAreReportedWithTheRuleTheThreadAndTheAddress) {
  struct Case {
    Fault fault;
    cudaError_t code;
    std::vector<const char*> parts;
  };
  const Case cases[] = {
      {kExitBeforePeer, cudaErrorLaunchFailure,
       {"remote access to an exited CTA's shared memory", "ld.shared::cluster", "0x00440", "CTA rank 1"}},
      {kCrossRace, cudaErrorLaunchFailure,
       {"shared-memory race", "st.shared::cluster", "0x00440", "thread 5 (warp 0, lane 5) of CTA rank",
        "thread 5 (warp 0, lane 5)"}},
      {kArriveWithoutWait, cudaErrorLaunchFailure,
       {"block (1,0,0) (CTA rank 1), thread 2 (warp 0, lane 2)", "barrier.cluster.arrive", "without its barrier.cluster.wait"}},
      {kArriveTwice, cudaErrorLaunchFailure,
       {"block (1,0,0) (CTA rank 1), thread 4 (warp 0, lane 4)", "barrier.cluster.arrive.aligned again before its "
                                                                  "barrier.cluster.wait for phase 0"}},
      {kMapaOutside, cudaErrorLaunchFailure,
       {"block (1,0,0) (CTA rank 1), thread 6 (warp 0, lane 6)", "mapa.shared::cluster of shared address 0x00440",
        "CTA rank 2, outside the cluster (ranks 0-1)"}},
      {kRelaxedOrdersNothing, cudaErrorLaunchFailure,
       {"block (1,0,0) (CTA rank 1), thread 1 (warp 0, lane 1)", "shared-memory race", "ld.shared::cluster",
        "0x00440", "written earlier by thread 1 (warp 0, lane 1) of CTA rank 0"}},
      {kClusterDeadlock, cudaErrorLaunchFailure,
       {"deadlock in cluster (0,0,0)", "block (0,0,0) (CTA rank 0)", "mbarrier at shared address 0x00400",
        "block (1,0,0) (CTA rank 1): threads 0-31 wait at barrier.cluster.wait for phase 0"}},
      {kInitNotFenced, cudaErrorLaunchFailure,
       {"block (1,0,0) (CTA rank 1), thread 0 (warp 0, lane 0)", "mbarrier.arrive.release.cluster.shared::cluster",
        "0x00400", "fence.mbarrier_init"}},
      {kOutOfRange, cudaErrorLaunchFailure,
       {"block (1,0,0) (CTA rank 1), thread 7 (warp 0, lane 7)", "shared memory out of range", "0x00800",
        "block (0,0,0) (CTA rank 0)"}},
  };
  for (const Case& k : cases) {
    for (uint64_t seed : {0ull, 3ull}) {
      sim::reset_device_for_tests();
      sim::set_schedule_for_tests(seed);
      int params[1] = {k.fault};
      SCOPED_TRACE("fault " + std::to_string(k.fault) + ", seed " + std::to_string(seed));
      const cudaError_t e = launch_cluster(faulty, dim3(2), dim3(32), dim3(2), 1024, params);
      EXPECT_EQ(e, k.code) << sim::rt::cudaGetErrorString(e);
      const std::string msg = sim::last_failure_message();
      for (const char* p : k.parts) EXPECT_NE(msg.find(p), std::string::npos) << "missing \"" << p << "\" in: " << msg;
    }
  }
  sim::set_schedule_for_tests(0);
}

// In a launch without clusters every block is a cluster of one: the cluster barrier and mapa to
// rank 0 work there, and mapa to rank 1 is outside it.
TARN_KERNEL void implicit(int* out) {
  uint32_t* w = hw::dynamic_smem<uint32_t>();
  const unsigned t = hw::thread_idx();
  hw::dsmem_store_u32(hw::map_shared_rank(hw::shared_address(w + t), 0), t + 1);
  hw::cluster_sync();
  out[t] = int(w[(t + 1) % 32]) + int(hw::cluster_nctarank()) * 1000;
  if (out[32] == 1 && t == 9) (void)hw::map_shared_rank(hw::shared_address(w), 1);
}

TEST_F(ClusterTest, ALaunchWithoutClustersIsClustersOfOne) {
  std::vector<int> out(33, 0);
  ASSERT_EQ(TARN_LAUNCH(implicit, dim3(1), dim3(32), 1024, nullptr, out.data()), cudaSuccess)
      << sim::last_failure_message();
  for (int t = 0; t < 32; ++t) EXPECT_EQ(out[t], 1000 + (t + 1) % 32 + 1);
  out[32] = 1;
  sim_test::expect_failure(TARN_LAUNCH(implicit, dim3(1), dim3(32), 1024, nullptr, out.data()), cudaErrorLaunchFailure,
                           {"thread 9 (warp 0, lane 9)", "CTA rank 1, outside the cluster (ranks 0-0)"});
}

}  // namespace
