// The scheduler kernel's end-of-walk check, reached directly: the host entry refuses a non-empty
// batch without partitions before it launches anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarn_mla/scheduler/scheduler.cu"
#include "tarn_sim/runtime.h"

TEST(SchedulerKernel, NoPartitionForANonEmptyBatchFailsTheEndOfWalkCheck) {
  std::vector<int> seqlens = {100}, num_splits = {-1, -1};
  alignas(16) int metadata[8] = {};
  Mla_metadata_params p = {seqlens.data(), metadata, num_splits.data(), 1, 64, 5, 0, nullptr, nullptr};
  testing::internal::CaptureStdout();
  const cudaError_t err = tarn::sim::launch_kernel("get_mla_metadata_kernel", &tarn::get_mla_metadata_kernel,
                                                   dim3(1), dim3(1024), 0, nullptr, p);
  const std::string printed = testing::internal::GetCapturedStdout();
  tarn::sim::reset_device_for_tests();
  EXPECT_NE(err, cudaSuccess);
  EXPECT_EQ(printed,
            "Assertion failed (tarn_mla/tarn_fwd_mla_metadata.cu:64): "
            "end_column < num_sm_parts\n");
  EXPECT_EQ(num_splits, (std::vector<int>{-1, -1}));  // the trap comes before the copy-out
}
