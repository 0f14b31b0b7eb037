// The combine kernel and the scheduler kernel run directly on the emulated device, on accumulators
// and key lengths made here, against a double-precision merge of the pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tarn_mla/launch.h"
#include "tarn_sim/runtime.h"

namespace {

using Element = cutlass::bfloat16_t;
constexpr int kDv = 512;
constexpr float kInf = std::numeric_limits<float>::infinity();

// One combine launch over a batch: num_splits is the prefix array; the accumulators hold one row of
// hs = num_heads * seqlen_q entries per split slot. The metadata rows (one partition more than the
// batch, so that every sequence could be cut) carry the list of cut sequences as the scheduler
// writes it: word 5, in batch order, then -1.
struct Combine {
  int num_heads, seqlen_q;
  std::vector<int> num_splits;
  std::vector<float> lse_accum, o_accum, lse;
  std::vector<Element> out;
  std::vector<int> metadata;
  int batch() const { return int(num_splits.size()) - 1; }
  int hs() const { return num_heads * seqlen_q; }

  Combine(int heads, int rows, std::vector<int> prefix, unsigned seed = 1)
      : num_heads(heads), seqlen_q(rows), num_splits(std::move(prefix)) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-3.f, 3.f);
    const size_t slots = size_t(num_splits.back());
    lse_accum.resize(slots * hs());
    o_accum.resize(slots * hs() * kDv);
    for (auto& x : lse_accum) x = u(rng);
    for (auto& x : o_accum) x = u(rng);
    lse.assign(size_t(batch()) * hs(), -7.f);                 // sentinels: rows of uncut sequences
    out.assign(size_t(batch()) * hs() * kDv, Element(-7.f));  // must keep them
    metadata.assign(size_t(batch() + 1) * 8, 0);
    int listed = 0;
    for (int b = 0; b < batch(); ++b)
      if (num_splits[b + 1] - num_splits[b] > 1) metadata[size_t(listed++) * 8 + 5] = b;
    for (; listed <= batch(); ++listed) metadata[size_t(listed) * 8 + 5] = -1;
  }

  float& piece_lse(int slot, int hs_idx) { return lse_accum[size_t(slot) * hs() + hs_idx]; }
  float* piece_out(int slot, int hs_idx) { return &o_accum[(size_t(slot) * hs() + hs_idx) * kDv]; }
  const float* piece_out(int slot, int hs_idx) const { return &o_accum[(size_t(slot) * hs() + hs_idx) * kDv]; }
  // out is laid out (batch, seqlen_q, num_heads, 512), as the forward entry allocates it
  Element out_at(int b, int h, int r, int c) const { return out[((size_t(b) * seqlen_q + r) * num_heads + h) * kDv + c]; }

  // blocks: the grid (0: one block per item, as many as the launcher's one wave allows for this size).
  template <int kMaxSplits>
  cudaError_t run(unsigned blocks = 0) {
    Tarn_fwd_mla_params p = {};
    p.batch_size = batch();
    // The partitions a schedule of these pieces has at least (it makes at most batch + parts - 1
    // pieces, and the kernels keep slots within that): one more than the batch otherwise.
    p.num_sm_parts = std::max(batch() + 1, num_splits.back() - batch() + 1);
    p.tile_scheduler_metadata_ptr = metadata.data();
    p.seqlen_q = seqlen_q;
    p.num_heads_k = num_heads;
    p.num_splits_ptr = num_splits.data();
    p.softmax_lse_accum_ptr = lse_accum.data();
    p.o_accum_ptr = o_accum.data();
    p.o_ptr = out.data();
    p.softmax_lse_ptr = lse.data();
    p.lse_batch_stride = hs(), p.lse_head_stride = seqlen_q;
    p.o_batch_stride = int64_t(seqlen_q) * num_heads * kDv;
    p.o_row_stride = int64_t(num_heads) * kDv;
    p.o_head_stride = kDv;
    auto kernel = &tarn::tarn_fwd_splitkv_mla_combine_kernel<Element, kMaxSplits>;
    if (blocks == 0) blocks = unsigned(tarn::combine_items(p));
    return tarn::sim::launch_kernel("combine", kernel, dim3(blocks), dim3(128), 0, nullptr, p);
  }

  // Compare every row with the merge in double precision; rows of one-piece sequences untouched.
  void expect_merged(const Combine& before) const {
    for (int b = 0; b < batch(); ++b) {
      const int start = num_splits[b], pieces = num_splits[b + 1] - start;
      for (int hs_idx = 0; hs_idx < hs(); ++hs_idx) {
        const int h = hs_idx / seqlen_q, r = hs_idx % seqlen_q;
        const float got_lse = lse[size_t(b) * hs() + hs_idx];
        if (pieces == 1) {
          EXPECT_EQ(got_lse, -7.f);
          for (int c = 0; c < kDv; ++c) ASSERT_EQ(float(out_at(b, h, r, c)), -7.f);
          continue;
        }
        double m = -INFINITY, sum = 0;
        for (int i = 0; i < pieces; ++i) m = std::max(m, double(before.lse_accum[size_t(start + i) * hs() + hs_idx]));
        if (m == -INFINITY) m = 0;
        for (int i = 0; i < pieces; ++i) sum += std::exp(before.lse_accum[size_t(start + i) * hs() + hs_idx] - m);
        const double global = sum == 0 ? INFINITY : std::log(sum) + m;
        if (std::isinf(global)) EXPECT_EQ(got_lse, kInf);
        else EXPECT_NEAR(got_lse, global, 1e-5 * (1 + std::abs(global))) << "b " << b << " row " << hs_idx;
        for (int c = 0; c < kDv; ++c) {
          double ref = 0;
          for (int i = 0; i < pieces; ++i) {
            const size_t slot_row = size_t(start + i) * hs() + hs_idx;
            const double w = std::isinf(global) ? 0 : std::exp(before.lse_accum[slot_row] - global);
            ref += w * before.o_accum[slot_row * kDv + c];
          }
          // bf16 rounding of the result dominates the float accumulation error
          ASSERT_NEAR(float(out_at(b, h, r, c)), ref, std::ldexp(std::abs(ref), -8) + 1e-5)
              << "b " << b << " h " << h << " r " << r << " c " << c;
        }
      }
    }
  }
};

TEST(Combine, MergesCutSequencesAndLeavesTheOthers) {
  // sequence 0 uncut, 1 in two pieces, 2 in 33 pieces (lane 0 owns pieces 0 and 32), 3 uncut;
  // 2 heads x 3 rows, so block 7 is sequence 0 ... and blocks 12-17 are sequence 2
  Combine c(2, 3, {0, 1, 3, 36, 37});
  c.piece_lse(1, 4) = -kInf;  // one empty piece among live ones
  const Combine before = c;
  ASSERT_EQ(c.run<64>(), cudaSuccess) << tarn::sim::last_failure_message();
  c.expect_merged(before);
  // Fewer blocks than items: each block merges several rows, one after the other, to the same bits.
  Combine looped = before;
  ASSERT_EQ(looped.run<64>(5), cudaSuccess) << tarn::sim::last_failure_message();
  EXPECT_EQ(looped.lse, c.lse);
  for (size_t i = 0; i < c.out.size(); ++i) ASSERT_EQ(looped.out[i].raw(), c.out[i].raw()) << "output element " << i;
}

TEST(Combine, WorkedRows) {
  // row 0: equal log-sum-exps L: global L + ln 2, output the mean
  // row 1: one empty piece and L: weights 0 and 1, global exactly L, output the live piece
  // row 2: every piece empty: output 0, global +inf
  Combine c(1, 3, {0, 2});
  const float L = 0.75f;
  c.piece_lse(0, 0) = L, c.piece_lse(1, 0) = L;
  c.piece_lse(0, 1) = -kInf, c.piece_lse(1, 1) = L;
  c.piece_lse(0, 2) = -kInf, c.piece_lse(1, 2) = -kInf;
  const Combine before = c;
  ASSERT_EQ(c.run<32>(), cudaSuccess) << tarn::sim::last_failure_message();
  EXPECT_EQ(c.lse[0], logf(2.f) + L);
  EXPECT_EQ(c.lse[1], L);
  EXPECT_EQ(c.lse[2], kInf);
  for (int col = 0; col < kDv; ++col) {
    const float mean = 0.5f * (before.piece_out(0, 0)[col] + before.piece_out(1, 0)[col]);
    EXPECT_NEAR(float(c.out_at(0, 0, 0, col)), mean, std::ldexp(std::abs(mean), -8) + 1e-6);
    EXPECT_EQ(float(c.out_at(0, 0, 1, col)), float(Element(before.piece_out(1, 1)[col])));
    EXPECT_EQ(float(c.out_at(0, 0, 2, col)), 0.f);
  }
}

TEST(Combine, AcceptsExactlyKMaxSplitsAndAssertsBeyond) {
  {
    Combine c(1, 1, {0, 32});
    const Combine before = c;
    ASSERT_EQ(c.run<32>(), cudaSuccess) << tarn::sim::last_failure_message();
    c.expect_merged(before);
  }
  Combine c(1, 1, {0, 33});
  testing::internal::CaptureStdout();
  const cudaError_t err = c.run<32>();
  const std::string printed = testing::internal::GetCapturedStdout();
  tarn::sim::reset_device_for_tests();
  EXPECT_NE(err, cudaSuccess);
  // Each failing thread prints the line before it traps; how many get to print before the trap
  // ends the launch is the platform's affair, so the output is one or more copies of the line.
  const std::string line = "Assertion failed (tarn_mla/tarn_fwd_mla_kernel.h:497): actual_num_splits <= kMaxSplits\n";
  ASSERT_GE(printed.size(), line.size());
  for (size_t at = 0; at < printed.size(); at += line.size()) EXPECT_EQ(printed.substr(at, line.size()), line);
}

}  // namespace
