// Warpgroup tensor-core products: the 128-byte swizzle, descriptors as CuTe builds them, fragment
// maps, and every product form against a plain matrix product on tiles laid out by CuTe.
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>

#include "sm90_test_util.h"
#include "tarn_sim/sm90.h"

namespace {

using namespace tarn;
using namespace tarn::sm90_test;
using sim_test::SimTest;
namespace gd = tarn::sim::gmma_detail;

// ---- swizzle ----------------------------------------------------------------------------------------------
TEST(Sm90Swizzle, CuteSwizzle343IsBits4To6XorBits7To9) {
  const Swizzle<3, 4, 3> sw;
  for (uint32_t off = 0; off < 4096; ++off) {
    const uint32_t formula = (off & ~0x70u) | ((((off >> 4) & 7) ^ ((off >> 7) & 7)) << 4);
    ASSERT_EQ(uint32_t(sw(int(off))), formula) << off;
    ASSERT_EQ(gd::swizzle(1, off), formula) << off;
  }
  const std::pair<uint32_t, uint32_t> points[] = {{0, 0}, {16, 16}, {128, 144}, {144, 128}, {1023, 911}, {1024, 1024}};
  for (auto [off, phys] : points) EXPECT_EQ(gd::swizzle(1, off), phys) << off;
}

// ---- descriptors ------------------------------------------------------------------------------------------
// In a kernel, CuTe builds descriptors from real shared addresses; the emulator's decoding must
// place every element of every k16 step where CuTe's own layout puts it.
struct DescriptorCheck {
  uint64_t desc[4];  // k-blocks 0..3 (only the first `kblocks` are used)
  int kblocks;
  int mismatches;
  int first_bad_mn, first_bad_k;
  uint32_t tile_address;
};

template <class T, Major M, class Atom, int MN, int K>
TARN_KERNEL void descriptor_kernel(DescriptorCheck* out) {
  if (hw::thread_idx() != 0) return;
  T* base = hw::dynamic_smem<T>();
  auto layout = tile_to_shape(Atom{}, Shape<Int<MN>, Int<K>>{});
  Tensor s = make_tensor(make_smem_ptr(base), layout);
  out->kblocks = K / 16;
  out->mismatches = 0;
  out->tile_address = sim::smem_address(base);
  for (int kb = 0; kb < K / 16; ++kb) {
    Tensor step = local_tile(s, Shape<Int<MN>, _16>{}, make_coord(0, kb));
    const uint64_t d = uint64_t(GMMA::make_gmma_desc<M>(step));
    out->desc[kb] = d;
    const gd::Descriptor dec = gd::decode(d);
    for (int mn = 0; mn < MN; ++mn)
      for (int k = 0; k < 16; ++k) {
        const uint32_t want = sim::smem_address(&step(mn, k));
        if (gd::element_address(dec, M == Major::MN, mn, k) != want && out->mismatches++ == 0) {
          out->first_bad_mn = mn;
          out->first_bad_k = k;
        }
      }
  }
}

struct DescCase {
  const char* name;
  void (*kernel)(DescriptorCheck*);
  int layout, lbo_field, sbo_field;
};

TEST_F(SimTest, DescriptorsFromCuteDecodeToCuteAddresses) {
  using bf = cutlass::bfloat16_t;
  using hf = cutlass::half_t;
  // Fields: K-major SW128 bf16 (rows of 128 B, 8-row groups packed): LBO 1, SBO 64. MN-major SW64
  // bf16 64x16 (the PTX worked example): LBO 512 B = 32, SBO 1024 B = 64. K-major interleave 64x16:
  // core matrices 128 B apart along M (SBO 8), the two K halves 1024 B apart (LBO 64).
  const DescCase cases[] = {
      {"K SW128 bf16 64x64", descriptor_kernel<bf, Major::K, GMMA::Layout_K_SW128_Atom<bf>, 64, 64>, 1, 1, 64},
      {"K SW128 fp16 256x64", descriptor_kernel<hf, Major::K, GMMA::Layout_K_SW128_Atom<hf>, 256, 64>, 1, 1, 64},
      {"MN SW128 bf16 64x64", descriptor_kernel<bf, Major::MN, GMMA::Layout_MN_SW128_Atom<bf>, 64, 64>, 1, -1, 64},
      {"MN SW128 bf16 256x16", descriptor_kernel<bf, Major::MN, GMMA::Layout_MN_SW128_Atom<bf>, 256, 16>, 1, 64, -1},
      {"MN SW64 bf16 64x16", descriptor_kernel<bf, Major::MN, GMMA::Layout_MN_SW64_Atom<bf>, 64, 16>, 2, 32, 64},
      {"K SW64 bf16 64x32", descriptor_kernel<bf, Major::K, GMMA::Layout_K_SW64_Atom<bf>, 64, 32>, 2, 1, 32},
      {"K SW32 fp16 64x16", descriptor_kernel<hf, Major::K, GMMA::Layout_K_SW32_Atom<hf>, 64, 16>, 3, 1, 16},
      {"K INTER bf16 64x16", descriptor_kernel<bf, Major::K, GMMA::Layout_K_INTER_Atom<bf>, 64, 16>, 0, 64, 8},
      {"MN INTER bf16 64x16", descriptor_kernel<bf, Major::MN, GMMA::Layout_MN_INTER_Atom<bf>, 64, 16>, 0, -1, -1},
  };
  for (const DescCase& c : cases) {
    SCOPED_TRACE(c.name);
    DescriptorCheck out{};
    ASSERT_EQ(TARN_LAUNCH(c.kernel, 1, 32, 40 * 1024, nullptr, &out), cudaSuccess) << sim::last_failure_message();
    EXPECT_EQ(out.mismatches, 0) << "first at (" << out.first_bad_mn << "," << out.first_bad_k << ")";
    EXPECT_EQ(out.tile_address, 1024u);
    for (int kb = 0; kb < out.kblocks; ++kb) {
      const uint64_t d = out.desc[kb];
      const gd::Descriptor dec = gd::decode(d);
      EXPECT_EQ(dec.layout, c.layout);
      EXPECT_EQ(dec.base_offset, 0);
      if (c.lbo_field >= 0) EXPECT_EQ(dec.lbo >> 4, uint32_t(c.lbo_field));
      if (c.sbo_field >= 0) EXPECT_EQ(dec.sbo >> 4, uint32_t(c.sbo_field));
      EXPECT_EQ(d & 0x3FFF, uint64_t(dec.start >> 4));
      EXPECT_EQ(d & ((3ull << 14) | (3ull << 30) | (7ull << 46) | (0x3FFull << 52)), 0u) << "unused bits set";
    }
  }
  // Inside a 128-byte K-major atom row each k16 step of bf16 moves the start by 32 bytes.
  DescriptorCheck out{};
  ASSERT_EQ(TARN_LAUNCH((descriptor_kernel<bf, Major::K, GMMA::Layout_K_SW128_Atom<bf>, 64, 64>), 1, 32, 40 * 1024, nullptr, &out),
            cudaSuccess);
  for (int kb = 0; kb < 4; ++kb) EXPECT_EQ(gd::decode(out.desc[kb]).start, 1024u + 32u * kb);
}

// ---- fragment maps ------------------------------------------------------------------------------------------
template <int N>
void check_accumulator_map() {
  auto mma = make_tiled_mma(hw::GmmaSS<cutlass::bfloat16_t, N>{});
  Tensor coord = make_identity_tensor(Shape<_64, Int<N>>{});
  for (int t = 0; t < 128; ++t) {
    Tensor c = mma.get_thread_slice(t).partition_C(coord);
    ASSERT_EQ(int(size(c)), N / 2);
    const int w = t / 32, g = (t % 32) / 4, q = t % 4;
    for (int i = 0; i < N / 2; ++i) {
      ASSERT_EQ(int(get<0>(c(i))), 16 * w + g + 8 * ((i >> 1) & 1)) << "N " << N << " t " << t << " i " << i;
      ASSERT_EQ(int(get<1>(c(i))), 8 * (i >> 2) + 2 * q + (i & 1)) << "N " << N << " t " << t << " i " << i;
    }
  }
}

template <int N>
void check_register_a_map() {
  auto mma = make_tiled_mma(hw::GmmaRS<cutlass::bfloat16_t, N>{});
  Tensor coord = make_identity_tensor(Shape<_64, _16>{});
  for (int t = 0; t < 128; ++t) {
    Tensor a = mma.get_thread_slice(t).partition_A(coord);
    ASSERT_EQ(int(size(a)), 8);
    const int w = t / 32, g = (t % 32) / 4, q = t % 4;
    for (int v = 0; v < 8; ++v) {
      const int r = v / 2, half = v % 2;  // register r, low/high 16 bits
      ASSERT_EQ(int(get<0>(a(v))), 16 * w + g + 8 * (r & 1)) << "t " << t << " v " << v;
      ASSERT_EQ(int(get<1>(a(v))), 2 * q + 8 * (r >> 1) + half) << "t " << t << " v " << v;
    }
  }
}

TEST(Sm90Fragments, AccumulatorAndRegisterAMatchTheIndexFormulas) {
  check_accumulator_map<8>();
  check_accumulator_map<64>();
  check_accumulator_map<256>();
  check_register_a_map<64>();
  check_register_a_map<256>();
}

// ---- products -----------------------------------------------------------------------------------------------
constexpr int kK = 64;

struct MmaParams {
  const float* a;  // 64 x K, row-major
  const float* b;  // N x K, row-major (B as n, k)
  float* d;        // 64 x N, row-major: initial D in, result out
  int accumulate;
};

template <class T, int N, bool RS, Major MA, Major MB>
TARN_KERNEL void mma_kernel(MmaParams p) {
  using Op = std::conditional_t<RS, hw::GmmaRS<T, N, MB>, hw::GmmaSS<T, N, MA, MB>>;
  T* base = hw::dynamic_smem<T>();
  Tensor sA = make_tensor(make_smem_ptr(base), tile_to_shape(SW128Atom<T, MA>{}, Shape<_64, Int<kK>>{}));
  Tensor sB = make_tensor(make_smem_ptr(base + 64 * kK), tile_to_shape(SW128Atom<T, MB>{}, Shape<Int<N>, Int<kK>>{}));
  const int t = int(hw::thread_idx());
  for (int i = t; i < 64 * kK; i += 128) sA(i / kK, i % kK) = T(p.a[i]);
  for (int i = t; i < N * kK; i += 128) sB(i / kK, i % kK) = T(p.b[i]);
  hw::fence_proxy_async();
  hw::sync_threads();

  auto mma = make_tiled_mma(Op{});
  auto thr = mma.get_thread_slice(t);
  Tensor gD = make_tensor(make_gmem_ptr(p.d), make_layout(Shape<_64, Int<N>>{}, LayoutRight{}));
  Tensor tCgD = thr.partition_C(gD);
  Tensor acc = partition_fragment_C(mma, Shape<_64, Int<N>>{});
  copy(tCgD, acc);
  Tensor tCrB = thr.partition_fragment_B(sB);
  auto run = [&](auto& tCrA) {
    hw::warpgroup_fence();
    mma.accumulate_ = p.accumulate ? GMMA::ScaleOut::One : GMMA::ScaleOut::Zero;
    for (int k = 0; k < size<2>(tCrA); ++k) {
      gemm(mma, tCrA(_, _, k), tCrB(_, _, k), acc);
      mma.accumulate_ = GMMA::ScaleOut::One;
    }
    hw::warpgroup_commit();
    hw::warpgroup_wait<0>();
  };
  if constexpr (RS) {
    Tensor tCsA = thr.partition_A(sA);
    Tensor tCrA = make_fragment_like<T>(tCsA);
    copy(tCsA, tCrA);
    run(tCrA);
  } else {
    Tensor tCrA = thr.partition_fragment_A(sA);
    run(tCrA);
  }
  copy(acc, tCgD);
}

template <class T, int N, bool RS, Major MA, Major MB>
void check_product(unsigned seed) {
  const auto a = small_values(64 * kK, seed), b = small_values(size_t(N) * kK, seed + 1), d0 = small_values(64 * size_t(N), seed + 2);
  for (int accumulate : {1, 0}) {
    SCOPED_TRACE(std::string(std::is_same_v<T, cutlass::half_t> ? "fp16" : "bf16") + " N=" + std::to_string(N) +
                 (RS ? " RS" : " SS") + (MA == Major::MN ? " A:MN" : " A:K") + (MB == Major::MN ? " B:MN" : " B:K") +
                 (accumulate ? " accumulate" : " overwrite"));
    std::vector<float> d = d0;
    const std::size_t smem = sizeof(T) * (64 + N) * kK;
    ASSERT_EQ(TARN_LAUNCH((mma_kernel<T, N, RS, MA, MB>), 1, 128, smem, nullptr, MmaParams{a.data(), b.data(), d.data(), accumulate}),
              cudaSuccess)
        << sim::last_failure_message();
    int bad = 0;
    for (int m = 0; m < 64; ++m)
      for (int n = 0; n < N; ++n) {
        double want = accumulate ? d0[size_t(m) * N + n] : 0.0;
        for (int k = 0; k < kK; ++k) want += double(a[m * kK + k]) * double(b[size_t(n) * kK + k]);
        // Exact inputs and exact partial sums: the float result is the exact result.
        if (d[size_t(m) * N + n] != float(want) && bad++ < 5)
          ADD_FAILURE() << "D(" << m << "," << n << ") = " << d[size_t(m) * N + n] << ", want " << want;
      }
    EXPECT_EQ(bad, 0);
  }
}

template <class T>
void check_all_forms() {
  check_product<T, 64, false, Major::K, Major::K>(1);
  check_product<T, 256, false, Major::K, Major::K>(2);
  check_product<T, 64, false, Major::MN, Major::MN>(3);
  check_product<T, 64, false, Major::K, Major::MN>(4);
  check_product<T, 256, false, Major::MN, Major::K>(5);
  check_product<T, 64, true, Major::K, Major::K>(6);
  check_product<T, 256, true, Major::K, Major::MN>(7);
  check_product<T, 256, true, Major::K, Major::K>(8);
}

TEST_F(SimTest, Bf16ProductsMatchAPlainMatrixProduct) { check_all_forms<cutlass::bfloat16_t>(); }
TEST_F(SimTest, Fp16ProductsMatchAPlainMatrixProduct) { check_all_forms<cutlass::half_t>(); }

// A kernel that writes its operand tiles with the 128-byte swizzle taken from its dynamic base (as
// hand-written tiles do) while the products take it from shared addresses relies on a 1024-byte
// aligned base. One more static array moves the dynamic window to the next 16-byte boundary, as on
// the hardware: the products then read the rows' chunks in another order.
template <bool extra_static>
TARN_KERNEL void base_relative_swizzle(MmaParams p) {
  using T = cutlass::bfloat16_t;
  if constexpr (extra_static) {
    TARN_STATIC_SHARED(float4, extra, 1);
    (void)extra;
  }
  T* base = hw::dynamic_smem<T>();
  char* bytes = reinterpret_cast<char*>(base);
  // Element (r, k) of a K-major tile, 64 elements (128 bytes) per row.
  auto put = [](char* tile, int r, int k, float v) {
    *reinterpret_cast<T*>(tile + 1024 * (r / 8) + 128 * (r % 8) + 16 * ((k / 8) ^ (r % 8)) + 2 * (k % 8)) = T(v);
  };
  const int t = int(hw::thread_idx());
  for (int i = t; i < 64 * kK; i += 128) put(bytes, i / kK, i % kK, p.a[i]);
  for (int i = t; i < 64 * kK; i += 128) put(bytes + 2 * 64 * kK, i / kK, i % kK, p.b[i]);
  hw::fence_proxy_async();
  hw::sync_threads();
  const auto tile = tile_to_shape(SW128Atom<T, Major::K>{}, Shape<_64, Int<kK>>{});
  product_to_global<T>(make_tensor(make_smem_ptr(base), tile), make_tensor(make_smem_ptr(base + 64 * kK), tile), kK / 16, p.d);
}

TEST_F(SimTest, ExtraStaticSharedMemoryBreaksASwizzleTakenFromTheDynamicBase) {
  const auto a = small_values(64 * kK, 11), b = small_values(64 * kK, 12);
  auto wrong_entries = [&](auto kernel) {
    std::vector<float> d(64 * 64);
    EXPECT_EQ(TARN_LAUNCH(kernel, 1, 128, 2 * 128 * kK, nullptr, MmaParams{a.data(), b.data(), d.data(), 0}), cudaSuccess)
        << sim::last_failure_message();
    int wrong = 0;
    for (int m = 0; m < 64; ++m)
      for (int n = 0; n < 64; ++n) {
        double want = 0;
        for (int k = 0; k < kK; ++k) want += double(a[m * kK + k]) * double(b[n * kK + k]);
        wrong += d[m * 64 + n] != float(want);
      }
    return wrong;
  };
  EXPECT_EQ(wrong_entries(base_relative_swizzle<false>), 0);
  EXPECT_GT(wrong_entries(base_relative_swizzle<true>), 64 * 64 / 2);
}

// Rounding: with values that are not exact, the emulated product is the k-ordered float sum.
TEST(Sm90Product, AccumulatesInFloatInKOrder) {
  std::vector<float> a(64 * 16), b(16 * 8), d(64 * 8, 1.0f);
  for (int m = 0; m < 64; ++m)
    for (int k = 0; k < 16; ++k) a[m * 16 + k] = k == 0 ? 1.0f : std::ldexp(1.0f, -24);
  for (auto& x : b) x = 1.0f;
  gd::product(8, a.data(), b.data(), d.data(), true);
  // 1 + 1 = 2, then fifteen additions of 2^-24 each round back to 2.
  EXPECT_EQ(d[0], 2.0f);
  gd::product(8, a.data(), b.data(), d.data(), false);
  EXPECT_EQ(d[0], 1.0f);
}

}  // namespace
