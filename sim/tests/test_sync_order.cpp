// Happens-before from synchronisation, as the checkers see it.
#include <vector>

#include "core_test_util.h"
#include "tarn_sim/sync_order.h"

namespace {

using namespace tarn;
using sim_test::SimTest;

// Each step: one thread publishes its epoch (fibers run in thread order, so later threads can read
// it without synchronisation), then every thread records whether that point is ordered before it,
// once before and once after a synchronisation.
struct Seen {
  int block_before, block_after;      // thread 0's point, sync_threads
  int arrive_side, sync_side;         // warp 0 arrives at named barrier 2, warp 1 syncs
  int shfl_before, shfl_after;        // lane 5 of warp 2, full-warp shuffle (orders nothing)
  int half_sync;                      // lane 20 of warp 3, sync_warp of the upper half only
  int transitive;                     // warp 2's lane 5, through warp 2 -> barrier 3 -> warp 3
};

TARN_KERNEL void observe(Seen* seen) {
  TARN_STATIC_SHARED(sim::Epoch, pub, 8);
  const unsigned t = hw::thread_idx();
  const int w = hw::warp_idx(), lane = hw::lane_idx();
  Seen& s = seen[t];

  if (t == 0) pub[0] = sim::current_epoch();
  s.block_before = t == 0 || sim::ordered_before(pub[0]) ? 1 : 0;  // t == 0: program order
  hw::sync_threads();
  s.block_after = sim::ordered_before(pub[0]);

  if (w == 0 && lane == 0) pub[1] = sim::current_epoch();
  if (w == 1 && lane == 0) pub[2] = sim::current_epoch();
  if (w == 0) hw::named_barrier_arrive(2, 64);
  if (w == 1) hw::named_barrier_sync(2, 64);
  if (w == 1) s.sync_side = sim::ordered_before(pub[1]);  // warp 1 acquired warp 0's release
  hw::sync_warp();
  if (w == 0) s.arrive_side = sim::ordered_before(pub[2]);  // warp 0 did not acquire
  hw::sync_threads();

  if (w == 2) {
    if (lane == 5) pub[3] = sim::current_epoch();
    if (lane < 5) hw::sync_warp(0x1fu);  // lanes 0-4 read after lane 5 wrote, unsynchronised
    s.shfl_before = lane == 5 ? 1 : sim::ordered_before(pub[3]);
    hw::shfl_xor_sync(hw::kFullWarpMask, 0, 1);
    s.shfl_after = sim::ordered_before(pub[3]);
  } else if (w == 3) {
    if (lane == 20) pub[4] = sim::current_epoch();
    if (lane >= 16) hw::sync_warp(0xffff0000u);
    s.half_sync = sim::ordered_before(pub[4]);
  }
  if (w == 2 || w == 3) {
    hw::named_barrier_sync(3, 64);
    s.transitive = sim::ordered_before(pub[3]);
  }
}

TEST_F(SimTest, SynchronisationOrdersItsParticipants) {
  std::vector<Seen> seen(128, Seen{-1, -1, -1, -1, -1, -1, -1, -1});
  ASSERT_EQ(TARN_LAUNCH(observe, dim3(1), dim3(128), 0, nullptr, seen.data()), cudaSuccess);
  for (unsigned t = 0; t < 128; ++t) {
    SCOPED_TRACE(t);
    const unsigned w = t / 32, lane = t % 32;
    const Seen& s = seen[t];
    EXPECT_EQ(s.block_before, t == 0 ? 1 : 0);
    EXPECT_EQ(s.block_after, 1);
    if (w == 0) EXPECT_EQ(s.arrive_side, 0);
    if (w == 1) EXPECT_EQ(s.sync_side, 1);
    if (w == 2) {
      EXPECT_EQ(s.shfl_before, lane == 5 ? 1 : 0);
      EXPECT_EQ(s.shfl_after, lane == 5 ? 1 : 0);  // a shuffle exchanges registers, not memory order
    }
    if (w == 3) EXPECT_EQ(s.half_sync, lane == 20 || lane >= 16 ? 1 : 0);
    if (w >= 2) EXPECT_EQ(s.transitive, 1);
  }
}

}  // namespace
