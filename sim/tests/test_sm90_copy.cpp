// Asynchronous copies and matrix stores through CuTe's copy atoms, their lane maps, completion at
// the issuer's wait, the approximate exponential and logarithm, and the conversions.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "sm90_test_util.h"
#include "tarn_sim/global_memory.h"
#include "tarn_sim/sm90.h"

namespace {

using namespace tarn;
using namespace tarn::sm90_test;
using sim_test::expect_failure;
using sim_test::SimTest;
using bf16 = cutlass::bfloat16_t;

// ---- cp.async through CuTe, as the loader uses it -------------------------------------------------------------
// A 64 x 64 bf16 tile into a 128-byte-swizzled K-major tile: 128 threads, each row split into eight
// 16-byte chunks; rows >= `rows` are zero-filled through the predicated variant.
struct LoadParams {
  const bf16* src;  // 64 x 64 row-major
  float* out;       // 64 x 64 read back from shared memory by a different thread than the copier
  int rows;
};

TARN_KERNEL void load_tile(LoadParams p) {
  bf16* base = hw::dynamic_smem<bf16>();
  Tensor s = make_tensor(make_smem_ptr(base), tile_to_shape(GMMA::Layout_K_SW128_Atom<bf16>{}, Shape<_64, _64>{}));
  Tensor g = make_tensor(make_gmem_ptr(p.src), make_layout(Shape<_64, _64>{}, LayoutRight{}));
  auto copy = make_tiled_copy(Copy_Atom<hw::CpAsync16Zfill, bf16>{}, Layout<Shape<_16, _8>, Stride<_8, _1>>{},
                              Layout<Shape<_1, _8>>{});
  const int t = int(hw::thread_idx());
  auto thr = copy.get_thread_slice(t);
  Tensor tS = thr.partition_S(g);
  Tensor tD = thr.partition_D(s);
  Tensor rows = thr.partition_S(make_identity_tensor(Shape<_64, _64>{}));
  for (int m = 0; m < size<1>(tS); ++m)
    cute::copy(copy.with(get<0>(rows(0, m, 0)) < p.rows), tS(_, m, _), tD(_, m, _));
  hw::cp_async_commit();
  hw::cp_async_wait<0>();
  hw::sync_threads();
  // Read back by the thread 64 places further: the barrier after the copier's wait publishes.
  const int r = (t + 64) % 128;
  for (int i = r; i < 64 * 64; i += 128) p.out[i] = float(s(i / 64, i % 64));
}

TEST_F(SimTest, CpAsyncCopyAtomFillsASwizzledTileAndZeroFills) {
  const auto v = small_values(64 * 64, 11);
  std::vector<bf16> src(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) src[i] = bf16(v[i]);
  for (int rows : {64, 37}) {
    std::vector<float> out(64 * 64, -99.0f);
    ASSERT_EQ(TARN_LAUNCH(load_tile, 1, 128, 8192, nullptr, LoadParams{src.data(), out.data(), rows}), cudaSuccess)
        << sim::last_failure_message();
    for (int i = 0; i < 64 * 64; ++i) ASSERT_EQ(out[i], i / 64 < rows ? v[i] : 0.0f) << "rows " << rows << " i " << i;
  }
}

// ---- completion at the wait ---------------------------------------------------------------------------------------
// Thread 0 issues one copy in each of two groups; `mode` picks what it then does.
struct WaitParams {
  const uint4* src;
  uint4* out;
  int mode;
};

TARN_KERNEL void copy_then(WaitParams p) {
  if (hw::thread_idx() != 0) return;
  uint4* s = hw::dynamic_smem<uint4>();
  sim::cp_async_16(&s[0], &p.src[0]);
  hw::cp_async_commit();
  sim::cp_async_16(&s[1], &p.src[1], 4);  // src-size 4: the other 12 bytes are zero
  hw::cp_async_commit();
  switch (p.mode) {
    case 0:  // wait for all but the newest group: the first copy has landed
      hw::cp_async_wait<1>();
      p.out[0] = s[0];
      break;
    case 1:  // the second group is still in flight
      hw::cp_async_wait<1>();
      p.out[1] = s[1];
      break;
    case 2:  // no wait at all
      p.out[0] = s[0];
      break;
    case 3:
      hw::cp_async_wait<0>();
      p.out[0] = s[0];
      p.out[1] = s[1];
      break;
  }
  hw::cp_async_wait<0>();  // no copy left behind at exit
}

TEST_F(SimTest, CpAsyncLandsAtTheIssuersWait) {
  const uint4 src[2] = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  uint4 out[2] = {};
  ASSERT_EQ(TARN_LAUNCH(copy_then, 1, 32, 64, nullptr, WaitParams{src, out, 3}), cudaSuccess) << sim::last_failure_message();
  EXPECT_EQ(out[0].x, 1u);
  EXPECT_EQ(out[0].w, 4u);
  EXPECT_EQ(out[1].x, 5u);
  EXPECT_EQ(out[1].y, 0u);
  EXPECT_EQ(out[1].w, 0u);
  ASSERT_EQ(TARN_LAUNCH(copy_then, 1, 32, 64, nullptr, WaitParams{src, out, 0}), cudaSuccess) << sim::last_failure_message();
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    sim::reset_device_for_tests();
    expect_failure(TARN_LAUNCH(copy_then, 1, 32, 64, nullptr, WaitParams{src, out, mode}), cudaErrorLaunchFailure,
                   {"read of an incomplete cp.async destination", "thread 0", mode == 1 ? "0x00410" : "0x00400"});
  }
}

// ---- cp.async.bulk.prefetch.L2 ----------------------------------------------------------------------------------
// A hint with nothing to complete: the emulator holds it to its operands, which the GPU would fault on.
struct PrefetchParams {
  const unsigned char* src;
  uint32_t bytes;
};

TARN_KERNEL void prefetch(PrefetchParams p) { hw::prefetch_l2_bulk(p.src, p.bytes); }

TEST_F(SimTest, BulkPrefetchIsHeldToItsOperands) {
  alignas(16) static unsigned char memory[256];
  sim::GlobalMemoryScope scope;
  scope.add(memory, sizeof memory);
  ASSERT_EQ(TARN_LAUNCH(prefetch, 1, 32, 0, nullptr, PrefetchParams{memory, 256}), cudaSuccess)
      << sim::last_failure_message();
  struct Bad {
    int offset;
    uint32_t bytes;
    cudaError_t error;
    const char* what;
  };
  for (const Bad& bad : {Bad{8, 16, cudaErrorMisalignedAddress, "16-byte aligned"},
                         Bad{0, 24, cudaErrorMisalignedAddress, "positive multiple of 16"},
                         Bad{0, 0, cudaErrorMisalignedAddress, "positive multiple of 16"},
                         Bad{128, 144, cudaErrorIllegalAddress, "cp.async.bulk.prefetch.L2 source"}}) {
    SCOPED_TRACE(bad.what);
    sim::reset_device_for_tests();
    expect_failure(TARN_LAUNCH(prefetch, 1, 32, 0, nullptr, PrefetchParams{memory + bad.offset, bad.bytes}),
                   bad.error, {bad.what, "thread 0"});
  }
  sim::reset_device_for_tests();
}

// ---- stmatrix -----------------------------------------------------------------------------------------------------
// Direct use, against the lane map: lane l addresses row l%8 of matrix l/8 (matrices placed 256 B
// apart, rows 32 B apart so that row addresses are not contiguous); register j of lane l holds
// matrix j, row l/4, columns 2(l%4) and 2(l%4)+1.
TARN_KERNEL void stsm_lanes(uint16_t* out) {
  const unsigned l = hw::thread_idx();
  unsigned char* s = hw::dynamic_smem<unsigned char>();
  uint32_t regs[4];
  for (unsigned j = 0; j < 4; ++j) regs[j] = (l << 8 | j << 4 | 0) | (l << 8 | j << 4 | 1) << 16;
  sim::stmatrix_x4(s + 256 * (l / 8) + 32 * (l % 8), regs);
  hw::sync_warp();
  for (int i = 0; i < 4 * 8 * 8; ++i)
    if (i % 32 == int(l)) std::memcpy(&out[i], s + 256 * (i / 64) + 32 * (i / 8 % 8) + 2 * (i % 8), 2);
}

TEST_F(SimTest, StmatrixLaneMapFollowsTheNotes) {
  std::vector<uint16_t> out(256);
  ASSERT_EQ(TARN_LAUNCH(stsm_lanes, 1, 32, 1024, nullptr, out.data()), cudaSuccess) << sim::last_failure_message();
  for (int j = 0; j < 4; ++j)
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) {
        const unsigned lane = 4 * r + c / 2;
        EXPECT_EQ(out[j * 64 + r * 8 + c], uint16_t(lane << 8 | j << 4 | (c % 2))) << j << " " << r << " " << c;
      }
}

// Through CuTe, as an epilogue stages a product's accumulators: make_tiled_copy_C over the
// warpgroup product, bf16 values, into a 64 x 64 row-major tile.
TARN_KERNEL void stage_accumulators(float* out) {
  auto mma = make_tiled_mma(hw::GmmaSS<bf16, 64>{});
  const int t = int(hw::thread_idx());
  auto thr = mma.get_thread_slice(t);
  Tensor coord = thr.partition_C(make_identity_tensor(Shape<_64, _64>{}));
  Tensor acc = partition_fragment_C(mma, Shape<_64, _64>{});
  Tensor vals = make_tensor<bf16>(shape(acc));
  for (int i = 0; i < size(acc); ++i) vals(i) = bf16(float(get<0>(coord(i)) * 64 + get<1>(coord(i))) / 8.0f);
  Tensor sO = make_tensor(make_smem_ptr(hw::dynamic_smem<bf16>()), make_layout(Shape<_64, _64>{}, LayoutRight{}));
  auto copy = make_tiled_copy_C(Copy_Atom<hw::StsmX4, bf16>{}, mma);
  auto tc = copy.get_thread_slice(t);
  cute::copy(copy, tc.retile_S(vals), tc.partition_D(sO));
  hw::sync_threads();
  for (int i = t; i < 64 * 64; i += 128) out[i] = float(sO(i / 64, i % 64));
}

TEST_F(SimTest, StmatrixCopyAtomStagesAccumulatorsInPlace) {
  std::vector<float> out(64 * 64, -1.0f);
  ASSERT_EQ(TARN_LAUNCH(stage_accumulators, 1, 128, 8192, nullptr, out.data()), cudaSuccess) << sim::last_failure_message();
  for (int i = 0; i < 64 * 64; ++i) ASSERT_EQ(out[i], float(bf16(float(i) / 8.0f))) << i;
}

// ---- ex2 / lg2 --------------------------------------------------------------------------------------------------
TEST(Sm90Math, Ex2KeepsSubnormalsAndLg2DoesNotFlush) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x, want;
  };
  const Case ex2[] = {
      {-125.0f, std::ldexp(1.0f, -125)}, {-126.0f, std::ldexp(1.0f, -126)}, {-130.0f, std::ldexp(1.0f, -130)},
      {-149.0f, std::ldexp(1.0f, -149)}, {-150.0f, 0.0f},                   {-inf, 0.0f},
      {0.0f, 1.0f},                      {10.5f, std::exp2(10.5f)},          {inf, inf},
  };
  for (const Case& c : ex2) {
    const float r = hw::ex2_approx(c.x);
    if (c.want == 0.0f || std::isinf(c.want))
      EXPECT_EQ(r, c.want) << c.x;
    else  // 2 ulp of the exact result (ulp of the subnormal grid below 2^-126)
      EXPECT_NEAR(r, c.want, 2 * std::max(std::ldexp(c.want, -23), std::ldexp(1.0f, -149))) << c.x;
  }
  EXPECT_TRUE(std::isnan(hw::ex2_approx(std::nanf(""))));
  // -129.5: a subnormal result between 2^-130 and 2^-129.
  EXPECT_GT(hw::ex2_approx(-129.5f), std::ldexp(1.0f, -130));

  EXPECT_EQ(hw::lg2_approx(std::ldexp(1.0f, -149)), -149.0f);  // smallest subnormal, not flushed
  EXPECT_EQ(hw::lg2_approx(std::ldexp(1.0f, -130)), -130.0f);
  EXPECT_NEAR(hw::lg2_approx(3.0f), std::log2(3.0), 3.0 * 0x1p-22);
  EXPECT_NEAR(hw::lg2_approx(1.5f), std::log2(1.5), 0x1p-22);
  EXPECT_EQ(hw::lg2_approx(0.0f), -inf);
  EXPECT_EQ(hw::lg2_approx(inf), inf);
  EXPECT_TRUE(std::isnan(hw::lg2_approx(-1.0f)));
  EXPECT_TRUE(std::isnan(hw::lg2_approx(-inf)));
  EXPECT_TRUE(std::isnan(hw::lg2_approx(std::nanf(""))));
}

// ---- cvt.rn.f16x2.e4m3x2 ---------------------------------------------------------------------------------------
// Every code against the format's definition: sign, 4-bit exponent of bias 7, 3-bit fraction,
// subnormals at exponent field 0, NaN at S.1111.111 and no infinities.
TEST(Sm90Math, E4m3ToHalfIsExactForEveryCode) {
  for (int code = 0; code < 256; ++code) {
    const int e = (code >> 3) & 15, m = code & 7;
    const double magnitude = e == 0 ? std::ldexp(m, -9) : std::ldexp(8 + m, e - 10);
    const double want = (code & 0x80) ? -magnitude : magnitude;
    // the code under test in the upper byte, a marker (2.0 = 0x40) in the lower
    const uint32_t h2 = hw::cvt_e4m3x2_f16x2(uint16_t(code << 8 | 0x40));
    EXPECT_EQ(float(cutlass::half_t::bitcast(uint16_t(h2))), 2.0f);
    const float got = float(cutlass::half_t::bitcast(uint16_t(h2 >> 16)));
    if (e == 15 && m == 7)
      EXPECT_TRUE(std::isnan(got)) << code;
    else
      EXPECT_EQ(double(got), want) << code;
    if (code == 0x80) EXPECT_TRUE(std::signbit(got));
  }
}

// ---- cvt.rn.f16x2.f32 / cvt.rn.bf16x2.f32 ------------------------------------------------------------------------
// The definition, in double arithmetic: the nearest multiple of the format's step at |x|'s binade
// (the subnormal step below the smallest normal), ties to even, as a count of steps whose bits are
// the encoding; infinity from the midpoint between the largest finite value and the next power of 2
// up; the canonical NaN.
struct Format16 {
  int fraction_bits, min_exponent, bias;
  double overflow;  // |x| from which the result is infinity
  uint16_t infinity;
};
constexpr Format16 kHalf{10, -14, 15, 65520.0, 0x7c00};
constexpr Format16 kBfloat16{7, -126, 127, 0x1.ffp127, 0x7f80};  // (2 - 2^-8) 2^127

uint16_t reference_bits(float x, const Format16& f) {
  if (std::isnan(x)) return 0x7fff;
  const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  const double a = std::fabs(double(x));
  if (a >= f.overflow) return sign | f.infinity;
  const int e = a == 0 ? f.min_exponent : std::max(std::ilogb(a), f.min_exponent);
  const double n = std::nearbyint(std::ldexp(a, f.fraction_bits - e));  // exact scaling; rounds to even
  // n in [2^fb, 2^(fb+1)] at a normal binade (the top is the carry into the next), below 2^fb at the
  // subnormal one, where the encoding of n is n itself.
  return sign | uint16_t(((e + f.bias) << f.fraction_bits) + int(n) - (1 << f.fraction_bits));
}

// Patterns of every class: all values of the bits that decide the result (sign, exponent and the
// fraction bits kept at the format's normal step) with the dropped bits just below, at and just
// above the tie and at their ends, so that every rounding position of the subnormal results sees
// its tie exactly (the dropped bits zero) and off by one (their lowest bit); then pseudo-random
// patterns. `kept` is the number of the float's bits the result keeps at a normal step.
template <class F>
void for_each_class(int kept, F&& f) {
  const int dropped = 32 - kept;
  const uint32_t tie = 1u << (dropped - 1), ones = (1u << dropped) - 1;
  const uint32_t tails[] = {0, 1, tie - 1, tie, tie + 1, ones, ones >> 1 ^ 0x5555u, tie | 0x2aaau};
  for (uint32_t top = 0; top < (1u << kept); ++top)
    for (uint32_t tail : tails) f((top << dropped) | (tail & ones));
  uint64_t state = 0x9e3779b97f4a7c15u;
  for (int i = 0; i < (1 << 22); ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    f(uint32_t(state >> 32));
  }
}

void expect_conversion_is_its_definition(uint32_t (*cvt)(float, float), const Format16& format, int kept,
                                         const char* name) {
  int failures = 0;
  for_each_class(kept, [&](uint32_t bits) {
    float x;
    std::memcpy(&x, &bits, 4);
    const uint16_t want = reference_bits(x, format);
    const uint32_t lo = cvt(x, -1.0f), hi = cvt(-1.0f, x);  // x in either half, a marker in the other
    const uint16_t marker = format.infinity == 0x7c00 ? 0xbc00 : 0xbf80;  // -1
    if ((uint16_t(lo) != want || lo >> 16 != marker || uint16_t(hi >> 16) != want || uint16_t(hi) != marker) &&
        ++failures <= 8)
      ADD_FAILURE() << name << " of float 0x" << std::hex << bits << " (" << std::hexfloat << x << "): got 0x"
                    << uint16_t(lo) << " as the lower half, 0x" << uint16_t(hi >> 16) << " as the upper, want 0x" << want
                    << "; markers 0x" << (lo >> 16) << ", 0x" << uint16_t(hi);
  });
  EXPECT_EQ(failures, 0) << name << ": patterns converted wrongly";
}

TEST(Sm90Math, FloatToHalfRoundsToNearestEvenForEveryClass) {
  // 1 sign, 8 exponent and 10 fraction bits kept at a normal half's step
  expect_conversion_is_its_definition(&sim::cvt_f16x2_f32, kHalf, 19, "cvt.rn.f16x2.f32");
  // Values worked out by hand (they hold the definition above too): subnormal boundaries, the
  // overflow midpoint, signed zeros, NaN.
  struct Case {
    float x;
    uint16_t want;
  };
  const Case cases[] = {
      {0x1p-24f, 0x0001},          {0x1p-25f, 0x0000},          {0x1.000002p-25f, 0x0001}, {0x1.8p-24f, 0x0002},
      {0x1.ff8p-15f, 0x03ff},      {0x1.ffcp-15f, 0x0400},      {0x1p-45f, 0x0000},        {-0x1p-45f, 0x8000},
      {0x1p-149f, 0x0000},         {65504.0f, 0x7bff},          {65519.996f, 0x7bff},      {65520.0f, 0x7c00},
      {-INFINITY, 0xfc00},         {-0.0f, 0x8000},             {-std::nanf(""), 0x7fff},
  };
  for (const Case& c : cases) EXPECT_EQ(uint16_t(sim::cvt_f16x2_f32(c.x, 0.0f)), c.want) << std::hexfloat << c.x;
}

TEST(Sm90Math, FloatToBfloat16RoundsToNearestEvenForEveryClass) {
  // 1 sign, 8 exponent and 7 fraction bits kept; bfloat16's subnormals are float32's, at the same step
  expect_conversion_is_its_definition(&sim::cvt_bf16x2_f32, kBfloat16, 16, "cvt.rn.bf16x2.f32");
  EXPECT_EQ(uint16_t(sim::cvt_bf16x2_f32(0x1.fep127f, 0.0f)), 0x7f7f);    // the largest finite value
  EXPECT_EQ(uint16_t(sim::cvt_bf16x2_f32(0x1.ffp127f, 0.0f)), 0x7f80);    // its midpoint to 2^128
  EXPECT_EQ(uint16_t(sim::cvt_bf16x2_f32(0x1p-133f, 0.0f)), 0x0001);      // the smallest subnormal
  EXPECT_EQ(uint16_t(sim::cvt_bf16x2_f32(0x1p-134f, 0.0f)), 0x0000);      // half of it ties to the even zero
  EXPECT_EQ(uint16_t(sim::cvt_bf16x2_f32(0x1.0002p-134f, 0.0f)), 0x0001);
  EXPECT_EQ(uint16_t(sim::cvt_bf16x2_f32(-std::nanf(""), 0.0f)), 0x7fff);
}

}  // namespace
