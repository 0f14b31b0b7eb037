// Warp shuffles, sync_warp and collectives: values, lockstep rules and misuse.
#include <cmath>
#include <vector>

#include "core_test_util.h"

namespace {

using namespace tarn;
using sim_test::expect_failure;
using sim_test::SimTest;

// Butterfly sums over the full warp and over independent 8-lane groups (diverged on purpose, with
// disjoint masks), a broadcast, and a 64-bit value.
TARN_KERNEL void shuffle_values(float* sums, float* group_sums, int* bcast, double* dbl) {
  const unsigned t = hw::thread_idx();
  const int lane = hw::lane_idx();
  float v = float(t * t % 97);
  for (int m = 16; m >= 1; m /= 2) v += hw::shfl_xor_sync(hw::kFullWarpMask, v, m);
  sums[t] = v;
  float g = float(t);
  const unsigned group_mask = 0xffu << (lane / 8 * 8);
  if (lane < 8) {
    for (int m = 4; m >= 1; m /= 2) g += hw::shfl_xor_sync(group_mask, g, m);
  } else {
    for (int m = 1; m <= 4; m *= 2) g += hw::shfl_xor_sync(group_mask, g, m);
  }
  group_sums[t] = g;
  bcast[t] = hw::shfl_sync(hw::kFullWarpMask, int(t) * 3, hw::warp_idx() + 5);
  dbl[t] = hw::shfl_sync(hw::kFullWarpMask, 1.0 / double(t + 1), (lane + 31) % 32);
}

TEST_F(SimTest, ShufflesExchangeLaneValues) {
  const unsigned n = 96;
  std::vector<float> sums(n), groups(n);
  std::vector<int> bcast(n);
  std::vector<double> dbl(n);
  ASSERT_EQ(TARN_LAUNCH(shuffle_values, dim3(1), dim3(n), 0, nullptr, sums.data(), groups.data(), bcast.data(), dbl.data()),
            cudaSuccess);
  for (unsigned t = 0; t < n; ++t) {
    const unsigned w = t / 32, lane = t % 32;
    float expect = 0, group = 0;
    for (unsigned l = 0; l < 32; ++l) expect += float((w * 32 + l) * (w * 32 + l) % 97);
    for (unsigned l = lane / 8 * 8; l < lane / 8 * 8 + 8; ++l) group += float(w * 32 + l);
    EXPECT_EQ(sums[t], expect) << t;
    EXPECT_EQ(groups[t], group) << t;
    EXPECT_EQ(bcast[t], int(w * 32 + w + 5) * 3) << t;
    EXPECT_EQ(dbl[t], 1.0 / double(w * 32 + (lane + 31) % 32 + 1)) << t;
  }
}

// Votes over the full warp and over 8-lane groups: each lane gets the verdict of its own mask.
TARN_KERNEL void vote_values(int* full, int* groups) {
  const int lane = hw::lane_idx(), warp = hw::warp_idx();
  // Warp 0: every lane true; warp 1: all but lane 9; warp 2: lanes 0-7 only.
  const bool pred = warp == 0 || (warp == 1 && lane != 9) || (warp == 2 && lane < 8);
  full[hw::thread_idx()] = hw::all_sync(hw::kFullWarpMask, pred);
  groups[hw::thread_idx()] = hw::all_sync(0xffu << (lane / 8 * 8), pred);
}

TEST_F(SimTest, VoteAllTellsEveryLaneWhetherItsMaskAgrees) {
  std::vector<int> full(96), groups(96);
  ASSERT_EQ(TARN_LAUNCH(vote_values, dim3(1), dim3(96), 0, nullptr, full.data(), groups.data()), cudaSuccess);
  for (unsigned t = 0; t < 96; ++t) {
    const unsigned w = t / 32, group = t % 32 / 8;
    EXPECT_EQ(full[t], w == 0) << t;
    EXPECT_EQ(groups[t], w == 0 || (w == 1 && group != 1) || (w == 2 && group == 0)) << t;
  }
}

TARN_KERNEL void misuse_shuffle(int which) {
  const int lane = hw::lane_idx();
  switch (which) {
    case 0: hw::shfl_sync(0x0000ffffu, 1, 0); break;  // lanes 16-31 are not in their own mask
    case 1:                                           // lanes of the mask meet different operations
      if (lane < 16) hw::shfl_sync(hw::kFullWarpMask, 1, 0);
      else hw::shfl_xor_sync(hw::kFullWarpMask, 1, 1);
      break;
    case 2: hw::shfl_sync(0x0000ffffu << (lane / 16 * 16), lane, 20); break;  // reads a lane outside the mask
    case 3:                                                                   // a lane of the mask exits
      if (lane == 31) return;
      hw::sync_warp();
      break;
    case 4: hw::all_sync(0x0000ffffu, true); break;  // lanes 16-31 are not in their own mask
    case 5:                                          // half the warp votes, the other half shuffles
      if (lane < 16) hw::all_sync(hw::kFullWarpMask, true);
      else hw::shfl_sync(hw::kFullWarpMask, 1, 0);
      break;
    case 6:  // a lane of the mask exits instead of voting
      if (lane == 31) return;
      hw::all_sync(hw::kFullWarpMask, true);
      break;
  }
}

TEST_F(SimTest, ShuffleMisuseFailsTheLaunch) {
  const struct {
    int which;
    std::vector<const char*> report;
  } cases[] = {
      {0, {"shfl_sync with mask 0x0000ffff", "does not name the calling lane"}},
      {1, {"lanes of a warp meet different operations", "shfl_xor_sync", "shfl_sync"}},
      {2, {"reads lane 20, which is not in mask 0x0000ffff"}},
      {3, {"exits while lanes 0-30 of warp 0 wait for it at sync_warp"}},
      {4, {"all_sync with mask 0x0000ffff", "does not name the calling lane"}},
      {5, {"lanes of a warp meet different operations", "all_sync", "shfl_sync"}},
      {6, {"exits while lanes 0-30 of warp 0 wait for it at all_sync"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    sim::reset_device_for_tests();
    cudaError_t e = TARN_LAUNCH(misuse_shuffle, dim3(1), dim3(32), 0, nullptr, c.which);
    expect_failure(e, cudaErrorLaunchFailure, {"block (0,0,0), thread"});
    const std::string msg = sim::last_failure_message();
    for (const char* p : c.report) EXPECT_NE(msg.find(p), std::string::npos) << "missing \"" << p << "\" in: " << msg;
  }
}

// A collective over a warpgroup: the op runs once, sees every record in thread order, and all
// participants see its result.
struct SumCtx {
  int calls = 0;
};
void sum_records(void* ctx, void* const* records) {
  static_cast<SumCtx*>(ctx)->calls++;
  int total = 0;
  for (int i = 0; i < 128; ++i) total += *static_cast<int*>(records[i]) * (i + 1);
  for (int i = 0; i < 128; ++i) *static_cast<int*>(records[i]) = total;
}

TARN_KERNEL void warpgroup_collective(int* out, SumCtx* ctx) {
  const unsigned t = hw::thread_idx();
  int record = int(t % 128);
  sim::collective("weighted sum", t / 128 * 128, 128, &record, sum_records, ctx);
  out[t] = record;
}

TEST_F(SimTest, CollectiveRunsOnceWithRecordsInThreadOrder) {
  std::vector<int> out(256);
  SumCtx ctx;
  ASSERT_EQ(TARN_LAUNCH(warpgroup_collective, dim3(1), dim3(256), 0, nullptr, out.data(), &ctx), cudaSuccess);
  int expect = 0;
  for (int i = 0; i < 128; ++i) expect += i * (i + 1);
  for (int v : out) EXPECT_EQ(v, expect);
  EXPECT_EQ(ctx.calls, 2);
}

TARN_KERNEL void mismatched_collective(int* out, SumCtx* ctx) {
  int record = 0;
  sim::collective(hw::warp_idx() == 3 ? "other" : "weighted sum", 0, 128, &record, sum_records, ctx);
  out[hw::thread_idx()] = record;
}

TEST_F(SimTest, CollectiveParticipantsMustMeetTheSameOperation) {
  std::vector<int> out(128);
  SumCtx ctx;
  cudaError_t e = TARN_LAUNCH(mismatched_collective, dim3(1), dim3(128), 0, nullptr, out.data(), &ctx);
  expect_failure(e, cudaErrorLaunchFailure, {"thread 96", "collective other", "collective weighted sum"});
  EXPECT_EQ(ctx.calls, 0);
}

}  // namespace
