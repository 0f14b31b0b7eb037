// The attention kernel launched directly on the emulated device, for what the operator tests cannot
// reach: its entry assertion on the dynamic shared window.
#include <gtest/gtest.h>

#include <string>

#include "tarn_mla/launch.h"
#include "tarn_sim/runtime.h"

namespace {

using Traits = tarn::Instance_traits<cutlass::bfloat16_t>;
constexpr int kSmem = int(sizeof(tarn::SharedStorageMLA<Traits>));

// The attention kernel behind one more static shared array, which the platform lays before the
// dynamic window: the window then starts 16 bytes past a 1024-byte boundary.
void attention_after_a_static_array(const Tarn_fwd_mla_params params) {
  TARN_STATIC_SHARED(int4, extra, 1);
  (void)extra;
  tarn::tarn_fwd_splitkv_mla_kernel<Traits, false, tarn::SharedStorageMLA<Traits>>(params);
}

// The tiles' 128-byte swizzle is taken on shared addresses, so such a window would give wrong
// products with no other symptom: every thread stops at the kernel's entry instead, before it
// reads anything. (Past the entry, the block's one partition would be idle.)
TEST(Attention, RefusesADynamicWindowOffA1024ByteBoundary) {
  int metadata[TileSchedulerMetaDataSize] = {};
  Tarn_fwd_mla_params params = {};
  params.tile_scheduler_metadata_ptr = metadata;  // begin_idx 0 >= batch_size 0
  ASSERT_EQ(tarn::sim::rt::cudaFuncSetAttribute(&attention_after_a_static_array,
                                                cudaFuncAttributeMaxDynamicSharedMemorySize, kSmem),
            cudaSuccess);
  testing::internal::CaptureStdout();
  const cudaError_t err = tarn::sim::launch_kernel("attention after a static array", &attention_after_a_static_array,
                                                   dim3(1), dim3(256), kSmem, nullptr, params);
  const std::string printed = testing::internal::GetCapturedStdout();
  tarn::sim::reset_device_for_tests();
  EXPECT_EQ(err, cudaErrorIllegalInstruction);
  const std::string head = "Assertion failed (tarn_mla/attention/kernel.h:";
  const std::string tail = "): (cute::cast_smem_ptr_to_uint(smem) & 1023) == 0\n";
  ASSERT_GT(printed.size(), head.size() + tail.size()) << printed;
  EXPECT_EQ(printed.substr(0, head.size()), head);
  EXPECT_NE(printed.find(tail), std::string::npos) << printed;
}

}  // namespace
