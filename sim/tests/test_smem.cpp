// Shared memory: dynamic base and alignment, static arrays, address conversion, poison, limits.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core_test_util.h"
#include "tarn_sim/sync_order.h"

namespace {

using namespace tarn;
using sim_test::expect_failure;
using sim_test::SimTest;

struct Layout {
  uint32_t dynamic_address;
  uint32_t static_a, static_b;
  bool same_a_for_all;
  bool round_trip;
  bool in_smem_dynamic, in_smem_past_end, in_smem_host, in_smem_reserved;
  uint32_t poison_bits;
  float poison_float;
};

// `late`: the kernel takes its dynamic base before it declares its static arrays.
template <bool late>
TARN_KERNEL void smem_layout(Layout* out, uintptr_t* a_ptrs) {
  const unsigned t = hw::thread_idx();
  unsigned char* dyn = late ? hw::dynamic_smem<unsigned char>() : nullptr;
  TARN_STATIC_SHARED(uint64_t, a, 3);
  TARN_STATIC_SHARED(float, b, 5);
  if (!late) dyn = hw::dynamic_smem<unsigned char>();
  a_ptrs[t] = reinterpret_cast<uintptr_t>(a);
  if (t == 0) {
    Layout& L = *out;
    std::memcpy(&L.poison_bits, dyn + 4, 4);
    std::memcpy(&L.poison_float, b, 4);
    L.dynamic_address = sim::smem_address(dyn);
    L.static_a = sim::smem_address(a);
    L.static_b = sim::smem_address(b);
    L.round_trip = sim::smem_pointer(sim::smem_address(dyn + 77)) == dyn + 77;
    L.in_smem_dynamic = sim::in_smem(dyn, sim::dynamic_smem_size());
    // The window's last object: the dynamic region, or (first launch) the late arrays after it.
    L.in_smem_past_end = late ? sim::in_smem(b, 5 * sizeof(float) + 1) && sim::in_smem(dyn, sim::dynamic_smem_size() + 1)
                              : sim::in_smem(dyn, sim::dynamic_smem_size() + 1);
    L.in_smem_host = sim::in_smem(&L, 1);
    L.in_smem_reserved = sim::in_smem(sim::smem_pointer(0), 4);
    a[0] = 7;
  }
  hw::sync_threads();
  // Same declaration, same storage for every thread of the block.
  if (a[0] != 7) out->same_a_for_all = false;
}

template <bool late>
Layout run_layout(std::size_t dyn) {
  Layout L{};
  L.same_a_for_all = true;
  std::vector<uintptr_t> ptrs(64);
  EXPECT_EQ(TARN_LAUNCH(smem_layout<late>, dim3(1), dim3(64), dyn, nullptr, &L, ptrs.data()), cudaSuccess);
  EXPECT_TRUE(L.same_a_for_all);
  for (uintptr_t p : ptrs) EXPECT_EQ(p, ptrs[0]);
  EXPECT_TRUE(L.round_trip);
  EXPECT_TRUE(L.in_smem_dynamic);
  EXPECT_FALSE(L.in_smem_past_end);
  EXPECT_FALSE(L.in_smem_host);
  EXPECT_FALSE(L.in_smem_reserved);
  EXPECT_EQ(L.poison_bits, 0xFFFFFFFFu);  // never-written shared memory
  EXPECT_TRUE(std::isnan(L.poison_float));
  return L;
}

// As the hardware lays it: the reserved kilobyte, the static arrays, then the dynamic window at the
// next 16-byte boundary, which is no longer 1024-byte aligned.
TEST_F(SimTest, SharedWindowLayout) {
  const std::size_t dyn = 1000;
  const Layout L = run_layout<false>(dyn);
  EXPECT_EQ(L.static_a, 1024u);
  EXPECT_GE(L.static_b, L.static_a + 24);
  EXPECT_EQ(L.dynamic_address % 16, 0u);
  EXPECT_GE(L.dynamic_address, L.static_b + 20);
  EXPECT_LT(L.dynamic_address, L.static_b + 20 + 16);
  EXPECT_NE(L.dynamic_address % 1024, 0u);

  // Arrays declared after the kernel took its dynamic base: on the first launch they follow the
  // dynamic window; once the kernel's static size is known, every launch lays them before it.
  const Layout first = run_layout<true>(dyn);
  EXPECT_EQ(first.dynamic_address, 1024u);
  EXPECT_GE(first.static_a, 1024u + dyn);
  const Layout later = run_layout<true>(dyn);
  EXPECT_EQ(later.static_a, L.static_a);
  EXPECT_EQ(later.static_b, L.static_b);
  EXPECT_EQ(later.dynamic_address, L.dynamic_address);
}

// Writes of one block or launch never show through in the next: each block starts from poison.
TARN_KERNEL void read_then_write(uint32_t* seen) {
  uint32_t* dyn = hw::dynamic_smem<uint32_t>();
  TARN_STATIC_SHARED(uint32_t, s, 1);
  const unsigned b = hw::block_idx().x;
  if (hw::thread_idx() == 0) {
    seen[2 * b] = dyn[0];
    seen[2 * b + 1] = *s;
    dyn[0] = b;
    *s = b;
  }
}

TEST_F(SimTest, EveryBlockStartsFromPoison) {
  setenv("TARN_SIM_THREADS", "1", 1);  // one worker reuses its window for every block
  std::vector<uint32_t> seen(16, 0);
  ASSERT_EQ(TARN_LAUNCH(read_then_write, dim3(8), dim3(32), 64, nullptr, seen.data()), cudaSuccess);
  unsetenv("TARN_SIM_THREADS");
  for (uint32_t v : seen) EXPECT_EQ(v, 0xFFFFFFFFu);
}

TARN_KERNEL void big_static(int) {
  TARN_STATIC_SHARED(unsigned char, buf, 40000);
  buf[hw::thread_idx()] = 1;
}

TARN_KERNEL void resized_static(int) {
  if (hw::thread_idx() == 0) sim::static_smem("same key", 64, 4);
  else sim::static_smem("same key", 128, 4);
}

TEST_F(SimTest, SharedMemoryLimits) {
  // 200000 dynamic + 40000 static is above the 232448 bytes a block may have. The emulator learns
  // the static size when the kernel first runs: that launch fails as the hardware's would have...
  ASSERT_EQ(sim::rt::cudaFuncSetAttribute(big_static, cudaFuncAttributeMaxDynamicSharedMemorySize, 200000), cudaSuccess);
  expect_failure(TARN_LAUNCH(big_static, dim3(2), dim3(32), 200000, nullptr, 0), cudaErrorInvalidValue,
                 {"static shared array", "above the limit of 232448"});
  // ... it is not a device exception: the error is cleared like a bad launch configuration.
  EXPECT_EQ(sim::rt::cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(sim::rt::cudaGetLastError(), cudaSuccess);
  // Now the static size is known: the attribute and the launch are refused up front.
  EXPECT_EQ(sim::rt::cudaFuncSetAttribute(big_static, cudaFuncAttributeMaxDynamicSharedMemorySize, 200000), cudaErrorInvalidValue);
  EXPECT_EQ(TARN_LAUNCH(big_static, dim3(1), dim3(32), 200000, nullptr, 0), cudaErrorInvalidValue);
  EXPECT_EQ(TARN_LAUNCH(big_static, dim3(1), dim3(32), 1000, nullptr, 0), cudaSuccess);

  expect_failure(TARN_LAUNCH(resized_static, dim3(1), dim3(32), 0, nullptr, 0), cudaErrorLaunchFailure,
                 {"static shared array same key declared with 128 bytes, earlier with 64"});
}

}  // namespace
