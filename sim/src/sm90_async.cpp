// cp.async (16 bytes, .cg, zero-fill), the bulk L2 prefetch, stmatrix .x4, fence.proxy.async, the approximate base-2
// exponential and logarithm and the conversions of the emulated GPU.
#include <cmath>
#include <cstring>

#include "internal.h"
#include "tarn_sim/check_state.h"
#include "tarn_sim/dependent_launch.h"
#include "tarn_sim/device.h"
#include "tarn_sim/global_memory.h"
#include "tarn_sim/sm90.h"
#include "tarn_sim/sync_order.h"

namespace tarn::sim {

using check::BlockState;

// ---- cp.async ---------------------------------------------------------------------------------------------
void cp_async_16(void* dst, const void* src, int src_size) {
  BlockState& b = check::running_block("cp.async");
  // A destination inside the allocation needs no more than this; anything else goes through the
  // full check, which names what is wrong.
  const uintptr_t offset = reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(b.window);
  const uint32_t a = offset >= detail::kReservedSmem && offset + 16 <= detail::t_smem_end
                         ? uint32_t(offset)
                         : check::checked_address(dst, 16, "cp.async destination");
  if ((a & 15) != 0 || (reinterpret_cast<uintptr_t>(src) & 15) != 0)
    fail_launch(cudaErrorMisalignedAddress,
                "%s: misaligned address: cp.async of 16 bytes from global address %p to shared address 0x%05x (both "
                "must be 16-byte aligned)",
                current_location().c_str(), src, a);
  if (src_size < 0 || src_size > 16)
    fail_launch(cudaErrorLaunchFailure, "cp.async in block (%u,%u,%u): thread %u, src-size %d is not in 0..16",
                block_idx().x, block_idx().y, block_idx().z, check::self(), src_size);
  if (src_size > 0) {
    check::global_access(src, size_t(src_size), false, "cp.async source");
    check::grid_dependency_access(src, size_t(src_size), false, "cp.async source");
  }
  if (check::t_checks) check::copy_issue(b, a);
  check::ThreadState& t = b.thread[detail::running_thread()];
  // Built in place: the source is read now, at issue.
  check::PendingCopy& c = t.copies.emplace_back();
  c.dst = a;
  c.group = 0;
  c.seq = t.copies_issued++;
  c.tracked = false;
  c.written = 0;
  if (src_size == 16) {
    std::memcpy(c.data, src, 16);
  } else {
    std::memset(c.data, 0, sizeof c.data);
    if (src_size > 0) std::memcpy(c.data, src, size_t(src_size));
  }
}

void prefetch_l2_bulk(const void* src, uint32_t bytes) {
  check::running_block("cp.async.bulk.prefetch.L2");
  if ((reinterpret_cast<uintptr_t>(src) & 15) != 0 || bytes == 0 || bytes % 16 != 0)
    fail_launch(cudaErrorMisalignedAddress,
                "%s: misaligned address: cp.async.bulk.prefetch.L2 of %u bytes from global address %p (the address "
                "must be 16-byte aligned and the size a positive multiple of 16)",
                current_location().c_str(), bytes, src);
  check::global_access(src, bytes, false, "cp.async.bulk.prefetch.L2 source");
}

void cp_async_commit() {
  BlockState& b = check::running_block("cp.async.commit_group");
  check::ThreadState& t = b.thread[detail::running_thread()];
  ++t.committed_groups;
  for (auto it = t.copies.rbegin(); it != t.copies.rend() && it->group == 0; ++it) it->group = t.committed_groups;
}

void cp_async_wait(int n) {
  BlockState& b = check::running_block("cp.async.wait_group");
  check::ThreadState& t = b.thread[detail::running_thread()];
  if (n < 0) n = 0;
  const uint32_t limit = t.committed_groups >= uint32_t(n) ? t.committed_groups - uint32_t(n) : 0;
  while (!t.copies.empty() && t.copies.front().group != 0 && t.copies.front().group <= limit) {
    const check::PendingCopy& c = t.copies.front();
    if (c.seq >= t.copies_landed) std::memcpy(b.window + c.dst, c.data, 16);
    if (!check::t_checks) {
    } else if (c.tracked) {
      // The wait completes the copy for the issuer: it now knows the copy unit's write.
      if (c.seq >= t.copies_landed) check::copy_complete(b, c.dst);
      detail::acquire_copies(check::epoch_thread(c.written), uint32_t(c.written));
      check::copy_waited(b, c.dst, c.written);
    } else {
      check::copy_land(b, c.dst);
    }
    t.copies.pop_front();
  }
}

void cp_async_wait_all() {
  cp_async_commit();
  cp_async_wait(0);
}

// ---- stmatrix ---------------------------------------------------------------------------------------------
namespace {
struct StsmRecord {
  uint32_t row;  // shared address of the row this lane addresses
  uint32_t regs[4];
};

void stsm_op(void* ctx, void* const* records) {
  auto* b = static_cast<BlockState*>(ctx);
  for (int j = 0; j < 4; ++j)
    for (int r = 0; r < 8; ++r) {
      unsigned char* dst = b->window + static_cast<StsmRecord*>(records[8 * j + r])->row;
      for (int c = 0; c < 4; ++c) {
        const uint32_t v = static_cast<StsmRecord*>(records[4 * r + c])->regs[j];
        std::memcpy(dst + 4 * c, &v, 4);
      }
    }
}
}  // namespace

void stmatrix_x4(void* row_address, const uint32_t regs[4]) {
  BlockState& b = check::running_block("stmatrix");
  const unsigned me = detail::running_thread();
  const uint32_t a = check::checked_address(row_address, 16, "stmatrix row");
  if ((a & 15) != 0)
    fail_launch(cudaErrorMisalignedAddress,
                "%s: misaligned address: stmatrix row at shared address 0x%05x, which is not 16-byte aligned",
                current_location().c_str(), a);
  if ((me | 31) >= b.threads)
    fail_launch(cudaErrorLaunchFailure, "stmatrix in block (%u,%u,%u): thread %u's warp is not complete",
                block_idx().x, block_idx().y, block_idx().z, me);
  // The addressing lane's row is its write (the instruction is weak, generic proxy).
  if (check::t_checks) check::write_bytes(b, a, 16, "stmatrix");
  StsmRecord rec{a, {regs[0], regs[1], regs[2], regs[3]}};
  collective("stmatrix.sync.aligned.m8n8.x4", me & ~31u, 32, &rec, stsm_op, &b);
}

// ---- fence.proxy.async ------------------------------------------------------------------------------------
void fence_proxy_async() {
  BlockState& b = check::running_block("fence.proxy.async");
  if (check::t_checks) b.thread[check::self()].fences.push_back(check::now());
}

// ---- ex2 / lg2 --------------------------------------------------------------------------------------------
// The hardware unit is accurate to 2 ulp; the emulation is close to correctly rounded, which is
// inside that bound. Non-ftz ex2 keeps subnormal results as the compiled code does: inputs below
// -126 are halved, exponentiated and squared with an ordinary multiply.
float ex2_approx(float x) {
  if (x < -126.0f) {
    const float h = std::exp2(x * 0.5f);
    return h * h;
  }
  return std::exp2(x);  // NaN stays NaN (the compare above is false for it)
}

float lg2_approx(float x) { return std::log2(x); }

// ---- cvt.rn.f16x2.e4m3x2 ----------------------------------------------------------------------------------
static uint16_t e4m3_to_half_bits(uint8_t code) {
  const uint16_t sign = uint16_t(code & 0x80) << 8;
  const int e = (code >> 3) & 15, m = code & 7;
  if (e == 15 && m == 7) return 0x7fff;  // NaN
  if (e > 0) return sign | uint16_t((e + 8) << 10) | uint16_t(m << 7);  // 2^(e-7) (1 + m/8), rebiased
  if (m == 0) return sign;                                             // signed zero
  // Subnormal m 2^-9: leading bit p of m gives exponent p - 9, the bits below it the fraction.
  const int p = m >= 4 ? 2 : m >= 2 ? 1 : 0;
  return sign | uint16_t((p + 6) << 10) | uint16_t((m - (1 << p)) << (10 - p));
}

uint32_t cvt_e4m3x2_f16x2(uint16_t codes) {
  return uint32_t(e4m3_to_half_bits(uint8_t(codes))) | (uint32_t(e4m3_to_half_bits(uint8_t(codes >> 8))) << 16);
}

// ---- cvt.rn.f16x2.f32 / cvt.rn.bf16x2.f32 ------------------------------------------------------------------
// Unsigned integer arithmetic on the bit patterns throughout: every shift is below 32 and no sum
// wraps, for every float.
static uint16_t float_to_half_bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, 4);
  const uint16_t sign = uint16_t((u >> 16) & 0x8000u);
  const uint32_t a = u & 0x7fffffffu;
  if (a > 0x7f800000u) return 0x7fff;             // NaN
  if (a >= 0x477ff000u) return sign | 0x7c00u;    // 65520 (65504 and half its step) and above, infinity too
  if (a >= 0x38800000u) {                          // 2^-14 and above: a normal half
    // Exponent rebiased (127 to 15), the 13 fraction bits below half's dropped to nearest even; a
    // carry out of the fraction steps the exponent (never to 31: those inputs took the branch above).
    const uint32_t b = a - 0x38000000u;
    return sign | uint16_t((b + 0xfffu + ((b >> 13) & 1u)) >> 13);
  }
  // Below 2^-14: a multiple n of 2^-24. Exponent fields up to 101 are below 2^-25 (half the
  // smallest subnormal, which itself ties to 0): zero, float32 subnormals included.
  const uint32_t e = a >> 23;
  if (e <= 101) return sign;
  const uint32_t shift = 126 - e;  // 14..24: x = mant 2^(e - 150) = (mant >> shift) 2^-24 + the rest
  const uint32_t mant = (a & 0x7fffffu) | 0x800000u;
  uint32_t n = mant >> shift;
  const uint32_t rest = mant & ((1u << shift) - 1), half = 1u << (shift - 1);
  if (rest > half || (rest == half && (n & 1u))) ++n;  // n = 1024 is 2^-14, the smallest normal
  return sign | uint16_t(n);
}

static uint16_t float_to_bfloat16_bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, 4);
  if ((u & 0x7fffffffu) > 0x7f800000u) return 0x7fff;  // NaN
  // The upper half of the float rounded on the lower to nearest even; a carry steps the exponent, up
  // to infinity (0xff800000, -inf, plus 0x8000 does not wrap).
  return uint16_t((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
}

uint32_t cvt_f16x2_f32(float lo, float hi) {
  return uint32_t(float_to_half_bits(lo)) | (uint32_t(float_to_half_bits(hi)) << 16);
}

uint32_t cvt_bf16x2_f32(float lo, float hi) {
  return uint32_t(float_to_bfloat16_bits(lo)) | (uint32_t(float_to_bfloat16_bits(hi)) << 16);
}

}  // namespace tarn::sim
