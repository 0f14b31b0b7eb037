// The shared-memory checkers: each catches a small planted bug and stays silent on the correct
// version of the same kernel.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sm90_test_util.h"
#include "tarn_sim/sm90.h"

namespace {

using namespace tarn;
using namespace tarn::sm90_test;
using sim_test::expect_failure;
using sim_test::SimTest;
using bf16 = cutlass::bfloat16_t;

void expect_clean(cudaError_t e) { EXPECT_EQ(e, cudaSuccess) << sim::last_failure_message(); }

// ---- races ----------------------------------------------------------------------------------------------------
// Thread 0 (warp 0) and thread 32 (warp 1) touch the same word; `sync` orders them with a barrier.
enum Access { kRead, kWrite };
struct RaceParams {
  Access first, second;
  int sync;  // 0 none, 1 block barrier, 2 named barrier: warp 0 arrives, warp 1 waits; 3 the reverse
};

TARN_KERNEL void race_kernel(RaceParams p, int* sink) {
  volatile int* word = hw::dynamic_smem<int>() + 3;
  const unsigned t = hw::thread_idx();
  if (t == 32 && p.first == kRead) *word = 7;  // something to read, published by the barrier below
  hw::sync_threads();
  if (p.sync == 3) {  // warp 1 does its access, then arrives; warp 0 waits and then accesses
    if (t == 32) (p.first == kWrite ? (void)(*word = 1) : (void)(*sink = *word));
    if (t >= 32) hw::named_barrier_arrive(9, 64);
    else hw::named_barrier_sync(9, 64);
    if (t == 0) (p.second == kWrite ? (void)(*word = 2) : (void)(*sink = *word));
    return;
  }
  if (t == 0) (p.first == kWrite ? (void)(*word = 1) : (void)(*sink = *word));
  if (p.sync == 1) hw::sync_threads();
  if (p.sync == 2) {
    if (t < 32) hw::named_barrier_arrive(9, 64);
    else hw::named_barrier_sync(9, 64);
  }
  if (t == 32) (p.second == kWrite ? (void)(*word = 2) : (void)(*sink = *word));
}

TEST_F(SimTest, RaceCheckerFlagsUnorderedConflictsOnly) {
  int sink = 0;
  struct Case {
    Access a, b;
    const char* what;
  };
  const Case conflicts[] = {{kWrite, kRead, "written earlier by thread"},
                            {kWrite, kWrite, "written earlier by thread"},
                            {kRead, kWrite, "read earlier by thread"}};
  for (const Case& c : conflicts) {
    SCOPED_TRACE(std::string(c.a == kWrite ? "write" : "read") + " then " + (c.b == kWrite ? "write" : "read"));
    for (int sync : {1, 2, 3}) {
      sim::reset_device_for_tests();
      expect_clean(TARN_LAUNCH(race_kernel, 1, 64, 64, nullptr, RaceParams{c.a, c.b, sync}, &sink));
    }
    sim::reset_device_for_tests();
    expect_failure(TARN_LAUNCH(race_kernel, 1, 64, 64, nullptr, RaceParams{c.a, c.b, 0}, &sink), cudaErrorLaunchFailure,
                   {"shared-memory race", "thread 32", c.what, "0x0040c"});
  }
  // Two reads never conflict.
  sim::reset_device_for_tests();
  expect_clean(TARN_LAUNCH(race_kernel, 1, 64, 64, nullptr, RaceParams{kRead, kRead, 0}, &sink));
}

// An arrive-only warp is released but does not acquire: what the waiting side wrote before the
// barrier is not ordered before the arriving side's later read.
TARN_KERNEL void arrive_does_not_acquire(int* sink) {
  volatile int* word = hw::dynamic_smem<int>();
  const unsigned t = hw::thread_idx();
  if (t == 32) *word = 5;
  if (t < 32) hw::named_barrier_arrive(9, 64);
  else hw::named_barrier_sync(9, 64);
  if (t == 0) *sink = *word;
}

TEST_F(SimTest, RaceCheckerKnowsArriveOnlyDoesNotAcquire) {
  int sink = 0;
  expect_failure(TARN_LAUNCH(arrive_does_not_acquire, 1, 64, 64, nullptr, &sink), cudaErrorLaunchFailure,
                 {"shared-memory race", "thread 0", "written earlier by thread 32"});
}

// Wide and narrow accesses to one 16-byte chunk: the checker keeps a chunk touched only whole as
// one state, one touched by aligned words as one state per word, and splits either at the first
// narrower access, so each kind must see the other's conflicts, at the exact byte (also when more
// readers than it keeps epochs for share a word or the chunk). Threads 0..readers-1 do the first
// access, thread 32 the second.
struct MixedAccess {
  Access first;
  int first_width, first_byte, readers;
  Access second;
  int second_width, second_byte;
};

// One load or store of `width` bytes (a 16-byte one as one vector access, as a uint4 copy compiles).
template <class T>
TARN_DEVICE void access_as(Access a, unsigned char* p, unsigned char* sink) {
  volatile T* q = reinterpret_cast<volatile T*>(p);
  if (a == kWrite) *q = T{};
  else *reinterpret_cast<T*>(sink) = *q;
}
TARN_DEVICE void access(Access a, unsigned char* p, int width, unsigned char* sink) {
  using V16 = int __attribute__((vector_size(16)));
  switch (width) {
    case 1: access_as<uint8_t>(a, p, sink); break;
    case 2: access_as<uint16_t>(a, p, sink); break;
    case 4: access_as<uint32_t>(a, p, sink); break;
    case 8: access_as<uint64_t>(a, p, sink); break;
    default: access_as<V16>(a, p, sink); break;
  }
}

TARN_KERNEL void mixed_width_kernel(MixedAccess m, bool sync, unsigned char* sinks) {
  unsigned char* chunk = hw::dynamic_smem<unsigned char>() + 32;
  const unsigned t = hw::thread_idx();
  if (t == 33) access(kWrite, chunk, 16, nullptr);  // something to read, published by the barrier
  hw::sync_threads();
  if (t < unsigned(m.readers)) access(m.first, chunk + m.first_byte, m.first_width, sinks + 16 * t);
  if (sync) hw::sync_threads();
  if (t == 32) access(m.second, chunk + m.second_byte, m.second_width, sinks + 16 * t);
}

TEST_F(SimTest, RaceCheckerSeesConflictsAcrossAccessWidths) {
  unsigned char sinks[64 * 16];
  struct Case {
    MixedAccess m;
    const char* what;
    const char* address;
  };
  const Case cases[] = {
      {{kWrite, 16, 0, 1, kRead, 1, 13}, "written earlier by thread 0", "0x0042d"},
      {{kWrite, 1, 5, 1, kWrite, 16, 0}, "written earlier by thread 0", "0x00425"},
      {{kRead, 16, 0, 1, kWrite, 1, 7}, "read earlier by thread 0", "0x00427"},
      {{kRead, 16, 0, 3, kWrite, 16, 0}, "read earlier by thread", "0x00420"},  // three readers: a read set
      {{kRead, 1, 9, 3, kWrite, 16, 0}, "read earlier by thread", "0x00429"},
      {{kRead, 4, 12, 3, kWrite, 2, 14}, "read earlier by thread", "0x0042e"},
      {{kWrite, 4, 4, 1, kRead, 16, 0}, "written earlier by thread 0", "0x00424"},
      {{kWrite, 8, 8, 1, kRead, 4, 12}, "written earlier by thread 0", "0x0042c"},
      {{kRead, 4, 4, 3, kWrite, 16, 0}, "read earlier by thread", "0x00424"},
      {{kRead, 16, 0, 3, kWrite, 4, 8}, "read earlier by thread", "0x00428"},
      {{kRead, 8, 0, 3, kWrite, 8, 0}, "read earlier by thread", "0x00420"},
      {{kRead, 16, 0, 3, kRead, 1, 3}, nullptr, nullptr},  // reads never conflict
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.address ? c.address : "no conflict") + " " + (c.what ? c.what : ""));
    sim::reset_device_for_tests();
    expect_clean(TARN_LAUNCH(mixed_width_kernel, 1, 64, 64, nullptr, c.m, true, sinks));
    sim::reset_device_for_tests();
    if (!c.what) {
      expect_clean(TARN_LAUNCH(mixed_width_kernel, 1, 64, 64, nullptr, c.m, false, sinks));
      continue;
    }
    expect_failure(TARN_LAUNCH(mixed_width_kernel, 1, 64, 64, nullptr, c.m, false, sinks), cudaErrorLaunchFailure,
                   {"shared-memory race", "thread 32", c.what, c.address});
  }
}

// ---- cp.async seen by other threads --------------------------------------------------------------------------
// Thread 0 copies 16 bytes; thread 32 reads them. mode 0: wait, barrier, read (correct); 1: the
// issuer waits but there is no barrier; 2: thread 32 reads between two barriers, the issuer waits
// only after the second; 3: the issuer commits and exits without a wait; 4: it neither commits nor
// waits.
TARN_KERNEL void copy_reader(const uint4* src, int mode, uint4* out) {
  uint4* s = hw::dynamic_smem<uint4>();
  const unsigned t = hw::thread_idx();
  if (t == 0) {
    sim::cp_async_16(s, src);
    if (mode != 4) hw::cp_async_commit();
    if (mode < 2) hw::cp_async_wait<0>();
  }
  if (mode >= 3) return;
  if (mode != 1) hw::sync_threads();
  if (t == 32) *out = *s;
  if (mode == 2) {
    hw::sync_threads();
    if (t == 0) hw::cp_async_wait<0>();
  }
}

TEST_F(SimTest, CopyCheckerNeedsTheIssuersWaitAndABarrier) {
  const uint4 src{1, 2, 3, 4};
  uint4 out{};
  expect_clean(TARN_LAUNCH(copy_reader, 1, 64, 64, nullptr, &src, 0, &out));
  EXPECT_EQ(out.z, 3u);
  // Thread 0 runs first and waits; without a barrier its landing write is unordered with the read.
  sim::reset_device_for_tests();
  expect_failure(TARN_LAUNCH(copy_reader, 1, 64, 64, nullptr, &src, 1, &out), cudaErrorLaunchFailure,
                 {"shared-memory race", "thread 32", "written earlier by thread 0", "0x00400"});
  sim::reset_device_for_tests();
  expect_failure(TARN_LAUNCH(copy_reader, 1, 64, 64, nullptr, &src, 2, &out), cudaErrorLaunchFailure,
                 {"read of an incomplete cp.async destination", "thread 32", "issued by thread 0"});
  // Copies left behind at the issuer's exit.
  for (int mode : {3, 4}) {
    sim::reset_device_for_tests();
    expect_failure(TARN_LAUNCH(copy_reader, 1, 64, 64, nullptr, &src, mode, &out), cudaErrorLaunchFailure,
                   {"thread 0 (warp 0, lane 0): exits with 1 cp.async copy that no wait of the thread completed",
                    "shared address 0x00400", mode == 3 ? ", committed)" : "never committed"});
  }
}

// ---- async-proxy fence ----------------------------------------------------------------------------------------
// Warpgroup product over a 64x16 A and 64x16 B tile, written by `how`, then fenced as `fence` says.
// The mbarrier writers track the copies with cp.async's arrive-on and wait for the phase; the
// issuer's own wait for them comes before its fence, or (Unwaited) never.
enum Writer { kStores, kCpAsync, kStmatrix, kCpAsyncMbarrier, kCpAsyncMbarrierUnwaited };
enum Fence { kFenceThenBarrier, kNoFence, kBarrierThenFence };
struct ProxyParams {
  Writer how;
  Fence fence;
  const bf16* src;  // 2 x 64 x 16
  float* out;       // 64 x 64 result
};

TARN_KERNEL void proxy_kernel(ProxyParams p) {
  bf16* base = hw::dynamic_smem<bf16>();
  auto lay = tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, Shape<_64, _64>{});  // k-block 0 used
  Tensor sA = make_tensor(make_smem_ptr(base), lay);
  Tensor sB = make_tensor(make_smem_ptr(base + 64 * 64), lay);  // next 8 KiB atom column
  const int t = int(hw::thread_idx());
  if (p.how == kStores) {
    for (int i = t; i < 64 * 16; i += 128) {
      sA(i / 16, i % 16) = p.src[i];
      sB(i / 16, i % 16) = p.src[64 * 16 + i];
    }
  } else if (p.how != kStmatrix) {
    uint64_t* bar = reinterpret_cast<uint64_t*>(base + 2 * 64 * 64);
    const bool tracked = p.how != kCpAsync;
    if (tracked) {
      if (t == 0) hw::mbarrier_init(bar, 128);
      hw::sync_threads();
    }
    // Thread t copies one 16-byte chunk (8 elements of a row) of each tile.
    const int row = t / 2, col = 8 * (t % 2);
    sim::cp_async_16(&sA(row, col), &p.src[row * 16 + col]);
    sim::cp_async_16(&sB(row, col), &p.src[64 * 16 + row * 16 + col]);
    if (tracked) {
      hw::cp_async_mbarrier_arrive(bar);
      hw::mbarrier_arrive(bar);
    }
    if (p.how != kCpAsyncMbarrierUnwaited) hw::cp_async_wait<0>();
    if (tracked) hw::mbarrier_wait_parity(bar, 0);
  } else {
    // Each warp stores its 16 x 16 block of both tiles with one stmatrix .x4.
    const int w = t / 32, l = t % 32;
    for (bf16* tile : {base, base + 64 * 64}) {
      uint32_t regs[4];
      // Register j of lane l holds matrix j, row l/4, columns 2(l%4), +1; matrix j is addressed by
      // lanes 8j..8j+7: rows 16w + (j%2)*8 + r, columns 8*(j/2).
      for (int j = 0; j < 4; ++j) {
        const int r = 16 * w + (j % 2) * 8 + l / 4, c = 8 * (j / 2) + 2 * (l % 4);
        const bf16* src = p.src + (tile == base ? 0 : 64 * 16) + r * 16 + c;
        uint16_t lo, hi;
        std::memcpy(&lo, &src[0], 2);
        std::memcpy(&hi, &src[1], 2);
        regs[j] = uint32_t(lo) | uint32_t(hi) << 16;
      }
      const int j = l / 8, rr = 16 * w + (j % 2) * 8 + l % 8, cc = 8 * (j / 2);
      Tensor s = make_tensor(make_smem_ptr(tile), lay);
      sim::stmatrix_x4(&s(rr, cc), regs);
    }
  }
  if (p.fence == kFenceThenBarrier) hw::fence_proxy_async();
  hw::sync_threads();
  if (p.fence == kBarrierThenFence) hw::fence_proxy_async();

  product_to_global<bf16>(sA, sB, 1, p.out);
}

TEST_F(SimTest, ProxyCheckerNeedsFenceAfterTheWriteAndBeforeTheBarrier) {
  const auto v = small_values(2 * 64 * 16, 21);
  std::vector<bf16> src(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) src[i] = bf16(v[i]);
  std::vector<float> out(64 * 64);
  const char* names[] = {"stores", "cp.async", "stmatrix", "cp.async through an mbarrier"};
  for (Writer how : {kStores, kCpAsync, kStmatrix, kCpAsyncMbarrier}) {
    SCOPED_TRACE(names[how]);
    sim::reset_device_for_tests();
    std::fill(out.begin(), out.end(), -1.0f);
    expect_clean(TARN_LAUNCH(proxy_kernel, 1, 128, 16384 + 64, nullptr, ProxyParams{how, kFenceThenBarrier, src.data(), out.data()}));
    double want = 0;
    for (int k = 0; k < 16; ++k) want += double(v[5 * 16 + k]) * double(v[64 * 16 + 9 * 16 + k]);
    EXPECT_EQ(out[5 * 64 + 9], float(want));
    sim::reset_device_for_tests();
    expect_failure(TARN_LAUNCH(proxy_kernel, 1, 128, 16384 + 64, nullptr, ProxyParams{how, kNoFence, src.data(), out.data()}),
                   cudaErrorLaunchFailure, {"missing async-proxy fence", "executed no fence.proxy.async after the write"});
    sim::reset_device_for_tests();
    expect_failure(
        TARN_LAUNCH(proxy_kernel, 1, 128, 16384 + 64, nullptr, ProxyParams{how, kBarrierThenFence, src.data(), out.data()}),
        cudaErrorLaunchFailure, {"missing async-proxy fence", "not ordered before the product"});
  }
  // The issuer's fence covers a copy that completed through the mbarrier only once the issuer has
  // waited for the copy itself: before that the copy may still be in flight.
  sim::reset_device_for_tests();
  expect_failure(TARN_LAUNCH(proxy_kernel, 1, 128, 16384 + 64, nullptr,
                             ProxyParams{kCpAsyncMbarrierUnwaited, kFenceThenBarrier, src.data(), out.data()}),
                 cudaErrorLaunchFailure, {"missing async-proxy fence", "completed through an mbarrier"});
}

// ---- results-only launches ------------------------------------------------------------------------------------
// TARN_SIM_CHECKS=0: the planted race and the missing proxy fences above go unreported, and the
// products compute what the checked launch computed.
TEST_F(SimTest, ResultsOnlyLaunchesComputeWithoutChecking) {
  struct ResultsOnly {
    ResultsOnly() { setenv("TARN_SIM_CHECKS", "0", 1); }
    ~ResultsOnly() { unsetenv("TARN_SIM_CHECKS"); }
  };
  const auto v = small_values(2 * 64 * 16, 21);
  std::vector<bf16> src(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) src[i] = bf16(v[i]);
  for (Writer how : {kStores, kCpAsync, kStmatrix, kCpAsyncMbarrier}) {
    SCOPED_TRACE(int(how));
    std::vector<float> checked(64 * 64, -1.0f), fast(64 * 64, -2.0f);
    sim::reset_device_for_tests();
    expect_clean(TARN_LAUNCH(proxy_kernel, 1, 128, 16384 + 64, nullptr, ProxyParams{how, kFenceThenBarrier, src.data(), checked.data()}));
    ResultsOnly mode;
    for (Fence fence : {kFenceThenBarrier, kNoFence}) {
      sim::reset_device_for_tests();
      expect_clean(TARN_LAUNCH(proxy_kernel, 1, 128, 16384 + 64, nullptr, ProxyParams{how, fence, src.data(), fast.data()}));
      EXPECT_EQ(fast, checked);
    }
  }
  ResultsOnly mode;
  int sink = 0;
  sim::reset_device_for_tests();
  expect_clean(TARN_LAUNCH(race_kernel, 1, 64, 64, nullptr, RaceParams{kWrite, kRead, 0}, &sink));
}

// ---- tensor-core product misuse -------------------------------------------------------------------------------
enum MmaBug { kNone, kNoWgmmaFence, kTouchAccumulator, kTouchBetweenSteps, kReadEarly, kOverwriteOperand, kCopyIntoOperand, kNoWait };

TARN_KERNEL void mma_misuse(MmaBug bug, const uint4* src, float* out) {
  bf16* base = hw::dynamic_smem<bf16>();
  auto lay = tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, Shape<_64, _64>{});  // k-block 0 used
  Tensor sA = make_tensor(make_smem_ptr(base), lay);
  Tensor sB = make_tensor(make_smem_ptr(base + 64 * 64), lay);
  const int t = int(hw::thread_idx());
  for (int i = t; i < 64 * 32; i += 128) {
    sA(i / 32, i % 32) = bf16(i % 32 < 16 ? 1.0f : 0.0f);
    sB(i / 32, i % 32) = bf16(i % 32 < 16 ? 0.5f : 0.0f);
  }
  hw::fence_proxy_async();
  hw::sync_threads();
  auto mma = make_tiled_mma(hw::GmmaSS<bf16, 64>{});
  auto thr = mma.get_thread_slice(t);
  Tensor acc = partition_fragment_C(mma, Shape<_64, _64>{});
  clear(acc);
  Tensor tA = thr.partition_fragment_A(sA);
  Tensor tB = thr.partition_fragment_B(sB);
  if (bug != kNoWgmmaFence) hw::warpgroup_fence();
  gemm(mma, tA(_, _, 0), tB(_, _, 0), acc);
  if (bug == kTouchBetweenSteps && t == 77) acc(3) = 1.0f;
  gemm(mma, tA(_, _, 1), tB(_, _, 1), acc);  // k 16..31 hold zeros
  hw::warpgroup_commit();
  if (bug == kTouchAccumulator && t == 77) acc(3) = 1.0f;
  if (bug == kReadEarly) out[t] = acc(0);
  if (bug == kOverwriteOperand && t == 5) sB(2, 3) = bf16(2.0f);
  if (bug == kCopyIntoOperand && t == 5) sim::cp_async_16(&sA(8, 0), src);
  if (bug == kNoWait) return;
  hw::warpgroup_wait<0>();
  if (bug != kReadEarly) out[t] = acc(0);
}

// Register-A operands are read when the product runs: changing them before the wait is a bug.
TARN_KERNEL void rs_operand_changed(int change, float* out) {
  bf16* base = hw::dynamic_smem<bf16>();
  Tensor sB = make_tensor(make_smem_ptr(base), tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, Shape<_64, _64>{}));
  const int t = int(hw::thread_idx());
  for (int i = t; i < 64 * 64; i += 128) sB(i / 64, i % 64) = bf16(1.0f);
  hw::fence_proxy_async();
  hw::sync_threads();
  auto mma = make_tiled_mma(hw::GmmaRS<bf16, 64>{});
  auto thr = mma.get_thread_slice(t);
  Tensor tB = thr.partition_fragment_B(sB);
  Tensor tA = thr.partition_fragment_A(make_tensor(make_smem_ptr(base), make_layout(Shape<_64, _64>{})));
  for (int i = 0; i < size(tA); ++i) tA(i) = bf16(0.25f);
  Tensor acc = partition_fragment_C(mma, Shape<_64, _64>{});
  clear(acc);
  hw::warpgroup_fence();
  gemm(mma, tA(_, _, 0), tB(_, _, 0), acc);
  hw::warpgroup_commit();
  if (change && t == 40) tA(5) = bf16(2.0f);
  hw::warpgroup_wait<0>();
  out[t] = acc(0);
}

TEST_F(SimTest, RegisterAOperandMustSurviveUntilTheWait) {
  std::vector<float> out(128);
  expect_clean(TARN_LAUNCH(rs_operand_changed, 1, 128, 8192, nullptr, 0, out.data()));
  EXPECT_EQ(out[0], 4.0f);  // 16 x 0.25 x 1
  sim::reset_device_for_tests();
  expect_failure(TARN_LAUNCH(rs_operand_changed, 1, 128, 8192, nullptr, 1, out.data()), cudaErrorLaunchFailure,
                 {"thread 40 changed A-operand register 2"});
}

TEST_F(SimTest, ProductMisuseIsReported) {
  std::vector<float> out(128, -1.0f);
  const uint4 src[1] = {};
  expect_clean(TARN_LAUNCH(mma_misuse, 1, 128, 16384, nullptr, kNone, src, out.data()));
  EXPECT_EQ(out[0], 8.0f);  // 16 x 1 x 0.5, then 16 x 0 x 0
  // Results land at the wait; until then the registers hold NaN, so a read before it spoils
  // whatever it feeds (on hardware their contents are undefined).
  sim::reset_device_for_tests();
  expect_clean(TARN_LAUNCH(mma_misuse, 1, 128, 16384, nullptr, kReadEarly, src, out.data()));
  for (int t = 0; t < 128; ++t) EXPECT_TRUE(std::isnan(out[t])) << t << ": " << out[t];
  struct Case {
    MmaBug bug;
    std::initializer_list<const char*> parts;
  };
  const Case cases[] = {
      {kNoWgmmaFence, {"wgmma misuse", "thread 0", "without a wgmma.fence"}},
      {kTouchAccumulator, {"wgmma misuse", "thread 77 changed accumulator register 3"}},
      {kTouchBetweenSteps, {"wgmma misuse", "thread 77 changed accumulator register 3"}},
      {kOverwriteOperand, {"thread 5", "written while a tensor-core product reads it"}},
      {kCopyIntoOperand, {"thread 5", "written while a tensor-core product reads it", "cp.async"}},
      {kNoWait, {"thread 0 (warp 0, lane 0): exits with 2 tensor-core products (wgmma) that no wait_group"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.bug));
    sim::reset_device_for_tests();
    expect_failure(TARN_LAUNCH(mma_misuse, 1, 128, 16384, nullptr, c.bug, src, out.data()), cudaErrorLaunchFailure, c.parts);
  }
}

// ---- out of range ------------------------------------------------------------------------------------------------
struct RangeParams {
  int offset;  // byte offset from the dynamic base of a 4-byte store by thread 0
  int use_static;
};

TARN_KERNEL void range_kernel(RangeParams p) {
  TARN_STATIC_SHARED(int, extra, 16);
  if (hw::thread_idx() != 0) return;
  unsigned char* base = p.use_static ? reinterpret_cast<unsigned char*>(extra) : hw::dynamic_smem<unsigned char>();
  *reinterpret_cast<volatile int*>(base + p.offset) = 1;
}

TEST_F(SimTest, OutOfRangeSharedAccessesAreReported) {
  // The reserved kilobyte, the 64-byte static array, then 256 bytes of dynamic memory.
  expect_clean(TARN_LAUNCH(range_kernel, 1, 32, 256, nullptr, RangeParams{252, 0}));
  expect_clean(TARN_LAUNCH(range_kernel, 1, 32, 256, nullptr, RangeParams{-4, 0}));  // the static array's last word
  expect_clean(TARN_LAUNCH(range_kernel, 1, 32, 256, nullptr, RangeParams{60, 1}));
  expect_clean(TARN_LAUNCH(range_kernel, 1, 32, 256, nullptr, RangeParams{64, 1}));  // the dynamic memory's first
  struct Case {
    RangeParams p;
    const char* what;
  };
  const Case cases[] = {{{-68, 0}, "reserves"}, {{-4, 1}, "reserves"}, {{-1088, 0}, "reserves"},
                        {{256, 0}, "outside the block's shared allocation"}, {{320, 1}, "outside the block's shared allocation"},
                        {{8192, 0}, "outside the block's shared allocation"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.offset);
    sim::reset_device_for_tests();
    expect_failure(TARN_LAUNCH(range_kernel, 1, 32, 256, nullptr, c.p), cudaErrorLaunchFailure,
                   {"shared memory out of range", "thread 0", c.what});
  }
}

// ---- alignment ---------------------------------------------------------------------------------------------------
// Every thread makes one access of the kind below in its own 64 bytes of shared or global memory;
// thread 5's is `offset` bytes further.
enum AlignKind {
  kSharedLoad16,
  kSharedStore8,
  kGlobalLoad16,
  kGlobalStore4,
  kAlignedCopy16,  // no typed dereference: the access hook sees the alignment the compiler was promised
  kCopySource,
  kCopyDestination,
  kStmatrixRow,
  kDescriptor
};
struct AlignParams {
  AlignKind kind;
  int offset;
  unsigned char* global;  // 128 x 64 bytes
  uint4* out;             // 128
};

TARN_KERNEL void align_kernel(AlignParams p) {
  unsigned char* s = hw::dynamic_smem<unsigned char>();
  const unsigned t = hw::thread_idx();
  const int at = 64 * int(t) + (t == 5 ? p.offset : 0);
  switch (p.kind) {
    case kSharedLoad16: p.out[t] = *reinterpret_cast<const uint4*>(s + at); break;
    case kSharedStore8: *reinterpret_cast<uint2*>(s + at) = make_uint2(t, t); break;
    case kGlobalLoad16: p.out[t] = *reinterpret_cast<const uint4*>(p.global + at); break;
    case kGlobalStore4: *reinterpret_cast<float*>(p.global + at) = 1.0f; break;
    case kAlignedCopy16: __builtin_memcpy(&p.out[t], __builtin_assume_aligned(s + at, 16), 16); break;
    case kCopySource:
    case kCopyDestination:
      sim::cp_async_16(s + (p.kind == kCopyDestination ? at : 64 * int(t)), p.global + (p.kind == kCopySource ? at : 64 * int(t)));
      sim::cp_async_wait_all();
      break;
    case kStmatrixRow: {
      const uint32_t regs[4] = {t, t, t, t};
      sim::stmatrix_x4(s + 16 * (t % 32) + 512 * (t / 32) + (t == 5 ? p.offset : 0), regs);
      break;
    }
    case kDescriptor: {
      // A K-major 128-byte-swizzled 64x16 A and 64x64 B; A starts `offset` bytes into the pattern.
      auto desc = [&](uint32_t start) { return uint64_t(start >> 4) | uint64_t(1) << 16 | uint64_t(1024 >> 4) << 32 | uint64_t(1) << 62; };
      const uint32_t base = sim::smem_address(s);
      static const int32_t regs[32] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                       16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
      float d[32] = {};
      for (unsigned i = t; i < 16384 / 16; i += 128) reinterpret_cast<uint4*>(s)[i] = uint4{};
      sim::fence_proxy_async();
      hw::sync_threads();
      sim::wgmma_fence();
      sim::wgmma_mma(sim::GmmaOp{64, sim::GmmaElem::bf16, false, false, false}, desc(base + uint32_t(p.offset)), nullptr,
                     nullptr, desc(base + 8192), d, regs, 0);
      sim::wgmma_commit();
      sim::wgmma_wait(0);
      p.out[t].x = uint32_t(d[0]);
      break;
    }
  }
}

TEST_F(SimTest, MisalignedAccessesFailTheLaunchWithMisalignedAddress) {
  std::vector<unsigned char> global(128 * 64);
  std::vector<uint4> out(128);
  char global5[64];
  std::snprintf(global5, sizeof global5, "global address %p", static_cast<void*>(global.data() + 64 * 5 + 8));
  struct Case {
    AlignKind kind;
    int good, bad;  // thread 5's offsets: one that keeps the access legal, one that breaks it
    std::vector<const char*> parts;
  };
  const char* const thread5 = "block (0,0,0), thread 5 (warp 0, lane 5)";
  const Case cases[] = {
      {kSharedLoad16, 16, 8, {thread5, "uint4' at shared address 0x00548, which is not 16-byte aligned", "test_check_shared.cpp:"}},
      {kSharedStore8, 8, 4, {thread5, "store to 'struct uint2' at shared address 0x00544, which is not 8-byte aligned"}},
      {kGlobalLoad16, 16, 8, {thread5, "uint4' at", global5}},
      {kGlobalStore4, 4, 2, {thread5, "store to 'float'", "not 4-byte aligned"}},
      {kAlignedCopy16, 16, 8, {thread5, "16-byte load at shared address 0x00548, which is not 16-byte aligned"}},
      {kCopySource, 16, 8, {thread5, "cp.async", global5}},
      {kCopyDestination, 16, 8, {thread5, "cp.async", "to shared address 0x00548"}},
      {kStmatrixRow, 0, 8, {thread5, "stmatrix row at shared address 0x00458"}},
      // The descriptor is the warpgroup's: its first issuing thread meets it.
      {kDescriptor, 32, 128,
       {"block (0,0,0), thread 0 (warp 0, lane 0)",
        "operand A descriptor starts at shared address 0x00480, row 1 of its 1024-byte swizzle pattern"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.kind));
    sim::reset_device_for_tests();
    expect_clean(TARN_LAUNCH(align_kernel, 1, 128, 16384, nullptr, AlignParams{c.kind, c.good, global.data(), out.data()}));
    sim::reset_device_for_tests();
    const cudaError_t e = TARN_LAUNCH(align_kernel, 1, 128, 16384, nullptr, AlignParams{c.kind, c.bad, global.data(), out.data()});
    std::vector<const char*> parts = {"misaligned address"};
    parts.insert(parts.end(), c.parts.begin(), c.parts.end());
    EXPECT_EQ(e, cudaErrorMisalignedAddress) << sim::last_failure_message();
    for (const char* part : parts)
      EXPECT_NE(sim::last_failure_message().find(part), std::string::npos) << "missing \"" << part << "\" in: " << sim::last_failure_message();
    // A device exception: sticky, with the runtime's own text.
    EXPECT_EQ(sim::rt::cudaDeviceSynchronize(), cudaErrorMisalignedAddress);
    EXPECT_STREQ(sim::rt::cudaGetErrorString(e), "misaligned address");
  }
}

}  // namespace
