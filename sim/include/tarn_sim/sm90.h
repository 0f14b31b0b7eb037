// The SM90 features of the emulated GPU that kernels reach through tarn_mla/hw/sm90.h: asynchronous
// global-to-shared copies, warpgroup tensor-core products, 8x8 matrix stores, the async-proxy fence
// and the approximate base-2 exponential and logarithm.
//
// Every call is made by one emulated CUDA thread. Asynchronous operations take effect where the
// hardware guarantees their completion and no earlier: a copy lands at its issuer's wait, a product
// writes its accumulators at the warpgroup's wait covering its group. A kernel that reads results
// early therefore sees stale values, and the checkers (check.h) report the misuse.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::sim {

// ---- asynchronous copies (cp.async.cg.shared.global, 16 bytes) ---------------------------------------
// Copies 16 bytes from global `src` to shared `dst` (both 16-byte aligned); with src_size < 16 only
// the first src_size bytes are read and the rest of dst is zero-filled (src_size 0: all zeros, src
// not read). The source is read at issue; the destination is written at the issuer's wait.
void cp_async_16(void* dst, const void* src, int src_size = 16);
// cp.async.commit_group: the thread's uncommitted copies become one group.
void cp_async_commit();
// cp.async.wait_group n: completes all but the n most recent groups of the calling thread.
void cp_async_wait(int n);
// cp.async.wait_all = commit + wait_group 0.
void cp_async_wait_all();
// cp.async.bulk.prefetch.L2.global: a hint that [src, src + bytes) will be read soon. It changes no
// memory and completes nothing, so the emulator only holds it to the instruction's operands: src
// 16-byte aligned, bytes a positive multiple of 16, and the range inside the call's memory (the
// kernels prefetch only what they go on to read).
void prefetch_l2_bulk(const void* src, uint32_t bytes);

// ---- mbarriers (mbarrier.*, cp.async.mbarrier.arrive) ------------------------------------------------
// An mbarrier is an 8-byte object in shared memory (8-byte aligned) with a current phase, a pending
// and an expected arrival count and a transaction count (tx-count). A phase completes when the
// pending count and the tx-count are both zero; the barrier then moves to the next phase with the
// pending count reset to the expected count. Arrivals release (the arriving thread's earlier
// accesses), a wait that sees its phase complete acquires them (CTA scope).
//
// Misuse fails the launch at once: an operation on an address that holds no initialised barrier,
// or one not ordered after the initialisation; initialising a live barrier; a count outside
// 1..2^20-1; more arrivals than the phase expects (the pending count would drop below the arrivals
// still owed by cp.async); a tx-count outside +-(2^20-1), or below zero once every arrival is in
// (more bytes completed than expected); an arrival in phase k+1 before any wait has seen phase k
// complete; invalidating a barrier that threads wait at; any other access to a live barrier's 8
// bytes (ordinary loads and stores, copies, products; init and inval count as writes of them, so
// the bytes are ordinary memory again after the inval). Threads that wait for a phase nothing can
// complete any more are reported as a deadlock, with the barrier's state.
void mbarrier_init(void* bar, uint32_t count);
void mbarrier_inval(void* bar);
// mbarrier.arrive{.expect_tx}: an expect-tx of `tx_bytes` (if not 0), then an arrive-on of `count`.
void mbarrier_arrive(void* bar, uint32_t count = 1, uint32_t tx_bytes = 0);
void mbarrier_expect_tx(void* bar, uint32_t tx_bytes);
void mbarrier_complete_tx(void* bar, uint32_t tx_bytes);
// try_wait.parity / test_wait.parity: true when the phase of that parity (the current or the
// immediately preceding one) has completed. test_wait never blocks. try_wait may return false
// (its time limit); the emulator returns false once, and blocks on the immediate retry.
bool mbarrier_try_wait_parity(void* bar, uint32_t parity);
bool mbarrier_test_wait_parity(void* bar, uint32_t parity);
// cp.async.mbarrier.arrive{.noinc}: an arrive-on triggered once every earlier cp.async of the
// calling thread has completed. Without noinc the pending count is raised by one first (no net
// change: the phase still needs its ordinary arrivals); with noinc the arrival is one of those the
// initialisation counted. The copies land when the phase completes (or at the issuer's wait), and
// a tensor-core product may read them only after a fence.proxy.async of the issuer that follows
// its own wait for them. It releases the copies alone: the waiters of the phase are ordered after
// them, not after the thread's other earlier accesses (nor is the issuer, until it waits).
void cp_async_mbarrier_arrive(void* bar, bool noinc);

// ---- warpgroup tensor-core products (wgmma.mma_async m64nNk16, f32 accumulators) ---------------------
enum class GmmaElem : uint8_t { bf16, f16 };

// What one product instruction is; the same in all 128 threads of the warpgroup.
struct GmmaOp {
  int n;                // 8..256, multiple of 8
  GmmaElem elem;        // element type of A and B
  bool a_in_registers;  // RS form: A from four 32-bit registers per thread (always K-major)
  bool a_mn_major;      // imm-trans-a (shared-memory A only)
  bool b_mn_major;      // imm-trans-b
};

// wgmma.fence / commit_group / wait_group n, executed by every thread of the calling warpgroup.
// Rules the emulator enforces (each breach fails the launch):
//  - a thread issues a product only after a wgmma.fence that follows its last wait_group (the
//    registers are touched after a wait; back-to-back products on the same registers need no
//    fence in between);
//  - all 128 threads issue the same products (shape, descriptors, scale-d) and commit and wait
//    alike; wait_group is a rendezvous of the warpgroup;
//  - a thread does not change its accumulator or register-A operands between issuing a product
//    and the wait covering it;
//  - operand bytes: written in the generic proxy only with fence.proxy.async by the writer after
//    the write, ordered before the product's last issuing thread; not written between the
//    product's first issue and its wait; not the destination of an incomplete cp.async.
void wgmma_fence();
void wgmma_commit();
void wgmma_wait(int n);
// One wgmma.mma_async issued by the calling thread. The thread's n/2 accumulator registers are at
// d + d_offsets[i] (register i); they are written at the wait that covers the product's group, and
// must not be touched in between. scale_d != 0 accumulates, 0 overwrites. The RS form's A
// fragment is at a + a_offsets[r] (four registers, two 16-bit values each): read at issue, and it
// too must keep its value until the wait.
void wgmma_mma(const GmmaOp& op, uint64_t desc_a, const uint32_t* a, const int32_t* a_offsets, uint64_t desc_b,
               float* d, const int32_t* d_offsets, int scale_d);

// ---- matrix store (stmatrix.sync.aligned.m8n8.x4.shared.b16, non-transposed) --------------------------
// Warp collective: lane l gives the shared address of row l%8 of matrix l/8 and its four registers;
// register j of lane l holds matrix j, row l/4, columns 2*(l%4) and +1.
void stmatrix_x4(void* row_address, const uint32_t regs[4]);

// ---- async-proxy fence (fence.proxy.async.shared::cta) ------------------------------------------------
// Makes the calling thread's earlier generic-proxy writes of shared memory visible to later
// tensor-core products that are ordered after this fence.
void fence_proxy_async();

// ---- approximate math (ex2.approx.f32 / lg2.approx.f32, subnormals kept) ------------------------------
float ex2_approx(float x);
float lg2_approx(float x);

// ---- e4m3 to half conversion (cvt.rn.f16x2.e4m3x2) ------------------------------------------------------
// Two e4m3 codes (the lower in bits 0-7) to two halves (the lower in bits 0-15). Every finite e4m3
// value, subnormals included, is a half, so the conversion is exact; the NaN codes (S.1111.111)
// give a NaN (e4m3 has no infinities).
uint32_t cvt_e4m3x2_f16x2(uint16_t codes);

// ---- float32 to 16 bits (cvt.rn.f16x2.f32, cvt.rn.bf16x2.f32) -------------------------------------------
// Two floats (lo to bits 0-15, hi to bits 16-31), each rounded to the nearest value, ties to even:
// subnormal results kept, past the largest finite value (by half its step or more) infinity, and
// any NaN the canonical NaN 0x7fff. No flush of subnormal inputs (no .ftz).
uint32_t cvt_f16x2_f32(float lo, float hi);
uint32_t cvt_bf16x2_f32(float lo, float hi);

// ---- pieces exposed for tests and benchmarks ------------------------------------------------------------
namespace gmma_detail {
// Decoded shared-memory matrix descriptor.
struct Descriptor {
  uint32_t start;  // shared-window byte address
  uint32_t lbo;    // bytes
  uint32_t sbo;    // bytes
  int base_offset;
  int layout;      // 0 none/interleave, 1 = 128B, 2 = 64B, 3 = 32B swizzle
};
Descriptor decode(uint64_t desc);
// Swizzle of a shared-window byte address for a descriptor layout mode.
inline uint32_t swizzle(int layout, uint32_t a) {
  switch (layout) {
    case 1: return a ^ ((a & 0x380) >> 3);  // 128B: Swizzle<3,4,3>
    case 2: return a ^ ((a & 0x180) >> 3);  // 64B:  Swizzle<2,4,3>
    case 3: return a ^ ((a & 0x080) >> 3);  // 32B:  Swizzle<1,4,3>
    default: return a;
  }
}
// Shared-window address of element (mn, k) (mn < 64 for A / < N for B, k < 16) of a 16-bit operand.
// Canonical layouts (PTX "Shared memory matrix layout"), in bytes, before the swizzle: a swizzle
// atom is 8 rows of `width` bytes (128/64/32); none = 8 x 16-byte core matrices. Inline: every
// product walks all its operand chunks through it.
inline uint32_t element_address(const Descriptor& d, bool mn_major, int mn, int k) {
  uint32_t off;
  if (d.layout == 0) {
    if (!mn_major)  // ((8,m),(T,2k)) : ((1T,SBO),(1,LBO))
      off = uint32_t(mn % 8) * 16 + uint32_t(mn / 8) * d.sbo + uint32_t(k % 8) * 2 + uint32_t(k / 8) * d.lbo;
    else  // ((T,1,m),(8,k)) : ((1,T,SBO),(1T,LBO))
      off = uint32_t(mn % 8) * 2 + uint32_t(mn / 8) * d.sbo + uint32_t(k % 8) * 16 + uint32_t(k / 8) * d.lbo;
  } else {
    const uint32_t width = d.layout == 1 ? 128 : d.layout == 2 ? 64 : 32;
    const int per_row = int(width / 2);  // elements in one swizzle-atom row
    if (!mn_major)  // ((8,m),(T,2k)) : ((8T,SBO),(1,T)); k stays inside one atom row per k16 step
      off = uint32_t(mn % 8) * width + uint32_t(mn / 8) * d.sbo + uint32_t(k) * 2;
    else  // ((T,8,m),(8,k)) : ((1,T,LBO),(8T,SBO))
      off = uint32_t(mn % per_row) * 2 + uint32_t(mn / per_row) * d.lbo + uint32_t(k % 8) * width +
            uint32_t(k / 8) * d.sbo;
  }
  return swizzle(d.layout, d.start + off);
}

// D(64 x n, row-major, float) = [D +] A(64 x 16, row-major) * B(16 x n, row-major), in float:
// products of 16-bit inputs are exact in float, sums are added in k order with one rounding each.
void product(int n, const float* a, const float* b, float* d, bool accumulate);
// D += A[0] * B[0] + ... + A[count - 1] * B[count - 1] (each as in product), the k steps of all
// added in order: exactly what `count` accumulating products one after the other give.
void product_chain(int n, int count, const float* const* a, const float* const* b, float* d);
}  // namespace gmma_detail

}  // namespace tarn::sim
