// Warpgroup tensor-core products of the emulated GPU (wgmma.fence / mma_async / commit_group /
// wait_group).
//
// Each thread's mma_async records its accumulator register addresses; when the last of the 128
// threads has issued a product, its operands are read from shared memory (through the descriptors)
// and converted to float once. At issue the accumulator registers receive NaN (their input is kept
// aside), and the product's results are written to them at the wait that covers its group: a
// kernel that reads them early computes with NaN, so a kernel whose results are right never did.
// A thread that changes its accumulator registers between issue and wait is reported.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <emmintrin.h>

#include "internal.h"
#include "tarn_sim/check_state.h"
#include "tarn_sim/device.h"
#include "tarn_sim/sm90.h"

namespace tarn::sim {

using check::BlockState;
using check::PendingMma;
using check::ThreadState;
using check::WarpgroupState;
using gmma_detail::Descriptor;

namespace {

float half_to_float(uint16_t h);
// Every half's float, filled when the library loads (a product converts each of its operands).
struct F16Table {
  float v[65536];
  F16Table() {
    for (uint32_t i = 0; i < 65536; ++i) v[i] = half_to_float(uint16_t(i));
  }
};

float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  const int exp = (h >> 10) & 0x1f;
  const uint32_t man = h & 0x3ff;
  float f;
  if (exp == 0) {
    f = std::ldexp(float(man), -24);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    bits |= sign;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  uint32_t bits = exp == 31 ? (sign | 0x7f800000u | (man << 13)) : (sign | (uint32_t(exp - 15 + 127) << 23) | (man << 13));
  std::memcpy(&f, &bits, 4);
  return f;
}

inline float to_float(GmmaElem e, uint16_t v) {
  if (e == GmmaElem::bf16) {
    const uint32_t bits = uint32_t(v) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  static const F16Table table;
  return table.v[v];
}

// What the accumulator registers of a pending product hold: a quiet NaN with a recognisable payload.
constexpr uint32_t kPendingBits = 0x7fc0deadu;
struct PendingRegisters {
  uint32_t bits[128];
  PendingRegisters() {
    for (uint32_t& b : bits) b = kPendingBits;
  }
};
const PendingRegisters kPending;

inline void mark_pending(float* base, const int32_t* offsets, int n) {
  for (int i = 0; i < n; ++i) std::memcpy(base + offsets[i], &kPendingBits, 4);
}

[[noreturn]] void gmma_fail(const char* fmt_tail, unsigned a = 0, unsigned b = 0) {
  const uint3 bi = block_idx();
  char tail[200];
  std::snprintf(tail, sizeof tail, fmt_tail, a, b);
  fail_launch(cudaErrorLaunchFailure, "wgmma misuse in block (%u,%u,%u): thread %u: %s", bi.x, bi.y, bi.z, check::self(),
              tail);
}

// The 16-byte chunks of a 16-bit operand (rows x 16 of k, rows = 64 for A, n for B), in the order
// load_operand consumes them: eight consecutive elements along the contiguous direction form one
// 16-byte chunk in every canonical layout.
void operand_chunks(const Descriptor& d, bool mn_major, int rows, std::vector<uint32_t>& chunks) {
  const size_t first = chunks.size(), count = size_t(rows) * 2;
  chunks.resize(first + count);
  uint32_t* out = chunks.data() + first;
  size_t i = 0;
  if (!mn_major) {
    for (int mn = 0; mn < rows; ++mn)
      for (int kc = 0; kc < 2; ++kc) out[i++] = gmma_detail::element_address(d, false, mn, 8 * kc);
  } else {
    for (int k = 0; k < 16; ++k)
      for (int mc = 0; mc < rows / 8; ++mc) out[i++] = gmma_detail::element_address(d, true, 8 * mc, k);
  }
  // The allowed addresses are one interval of the window: when the lowest and the highest chunk
  // are in it and none is misaligned, all are; otherwise the first bad chunk, in order, is reported.
  uint32_t lo = ~0u, hi = 0, low_bits = 0;
  for (size_t j = 0; j < count; ++j) {
    lo = std::min(lo, out[j]);
    hi = std::max(hi, out[j]);
    low_bits |= out[j];
  }
  const unsigned char* window = static_cast<const unsigned char*>(smem_pointer(0));
  if ((low_bits & 15) == 0 && uint64_t(hi) + 16 <= kSharedWindowBytes && in_smem(window + lo, 16) &&
      in_smem(window + hi, 16))
    return;
  for (size_t j = 0; j < count; ++j) {
    if (out[j] & 15) gmma_fail("operand chunk at shared address 0x%05x is not 16-byte aligned", out[j]);
    check::checked_range(out[j], 16, "tensor-core (wgmma) operand read");
  }
}

// Reads the operand's chunks (starting at chunks[first]) into out[row * 16 + k] (A) or
// out[k * n + row] (B); returns the index after the last chunk used.
// bf16 to float is a shift: the values of eight rows, transposed as 8 x 8 16-bit blocks.
inline void transpose8x8_u16(__m128i (&r)[8]) {
  const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
  const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
  const __m128i t4 = _mm_unpacklo_epi16(r[4], r[5]), t5 = _mm_unpackhi_epi16(r[4], r[5]);
  const __m128i t6 = _mm_unpacklo_epi16(r[6], r[7]), t7 = _mm_unpackhi_epi16(r[6], r[7]);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
  const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
  r[0] = _mm_unpacklo_epi64(u0, u4);
  r[1] = _mm_unpackhi_epi64(u0, u4);
  r[2] = _mm_unpacklo_epi64(u1, u5);
  r[3] = _mm_unpackhi_epi64(u1, u5);
  r[4] = _mm_unpacklo_epi64(u2, u6);
  r[5] = _mm_unpackhi_epi64(u2, u6);
  r[6] = _mm_unpacklo_epi64(u3, u7);
  r[7] = _mm_unpackhi_epi64(u3, u7);
}

template <GmmaElem E, bool kMnMajor, bool kIsB>
void load_chunks(const unsigned char* window, int rows, float* __restrict out, const uint32_t* __restrict chunks) {
  if constexpr (E == GmmaElem::bf16 && !kMnMajor && kIsB) {
    // A chunk is 8 k of one row, the output 8 rows of one k: transposed eight rows at a time.
    const __m128i zero = _mm_setzero_si128();
    for (int mn = 0; mn < rows; mn += 8)
      for (int kc = 0; kc < 2; ++kc) {
        __m128i r[8];
        for (int i = 0; i < 8; ++i)
          r[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + chunks[size_t(mn + i) * 2 + kc]));
        transpose8x8_u16(r);
        for (int k = 0; k < 8; ++k) {
          float* dst = out + size_t(8 * kc + k) * rows + mn;
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(zero, r[k]));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4), _mm_unpackhi_epi16(zero, r[k]));
        }
      }
    return;
  }
  auto put = [&](int mn, int k, float v) {
    if (kIsB)
      out[size_t(k) * rows + mn] = v;
    else
      out[mn * 16 + k] = v;
  };
  uint16_t v[8];
  if (!kMnMajor) {
    for (int mn = 0; mn < rows; ++mn)
      for (int kc = 0; kc < 2; ++kc) {
        std::memcpy(v, window + *chunks++, 16);
        for (int i = 0; i < 8; ++i) put(mn, 8 * kc + i, to_float(E, v[i]));
      }
  } else {
    for (int k = 0; k < 16; ++k)
      for (int mc = 0; mc < rows / 8; ++mc) {
        std::memcpy(v, window + *chunks++, 16);
        for (int i = 0; i < 8; ++i) put(8 * mc + i, k, to_float(E, v[i]));
      }
  }
}

template <GmmaElem E>
void load_chunks(const unsigned char* window, bool mn_major, bool is_b, int rows, float* out, const uint32_t* chunks) {
  if (mn_major) {
    if (is_b) load_chunks<E, true, true>(window, rows, out, chunks);
    else load_chunks<E, true, false>(window, rows, out, chunks);
  } else {
    if (is_b) load_chunks<E, false, true>(window, rows, out, chunks);
    else load_chunks<E, false, false>(window, rows, out, chunks);
  }
}

size_t load_operand(BlockState& b, bool mn_major, int rows, GmmaElem e, bool is_b, float* out,
                    const std::vector<uint32_t>& chunks, size_t first) {
  const size_t count = size_t(rows) * 2;  // 16 x rows elements, 8 per chunk
  if (check::t_checks) check::tensor_read_issue(b, chunks, first, count);
  if (e == GmmaElem::bf16) load_chunks<GmmaElem::bf16>(b.window, mn_major, is_b, rows, out, chunks.data() + first);
  else load_chunks<GmmaElem::f16>(b.window, mn_major, is_b, rows, out, chunks.data() + first);
  return first + count;
}

Descriptor decode_checked(uint64_t desc, const char* which) {
  const Descriptor d = gmma_detail::decode(desc);
  if (d.base_offset != 0) gmma_fail("descriptor base offset %u is not supported (operand %u)", unsigned(d.base_offset), which[0] == 'B');
  // With base offset 0 the hardware takes the swizzle pattern to start at the operand: the address
  // bits that pick the row inside the pattern (the bits the swizzle reads) must be clear. Moving
  // along K inside the first row (CuTe's descriptor iterator) keeps them clear.
  static constexpr uint32_t kRowBits[4] = {0, 0x380, 0x180, 0x080};
  if (d.start & kRowBits[d.layout])
    fail_launch(cudaErrorMisalignedAddress,
                "%s: misaligned address: tensor-core operand %s descriptor starts at shared address 0x%05x, row %u of "
                "its %u-byte swizzle pattern (base offset 0 needs the start in row 0)",
                current_location().c_str(), which, d.start, (d.start & kRowBits[d.layout]) >> 7,
                kRowBits[d.layout] + 0x80);
  return d;
}

// Register i of warpgroup thread t holds D(row, col) (CLayout_64xN).
inline int d_row(int t, int i) { return 16 * (t / 32) + (t % 32) / 4 + 8 * ((i >> 1) & 1); }
inline int d_col(int t, int i) { return 8 * (i >> 2) + 2 * (t % 4) + (i & 1); }

// Tile index (row * n + column) of register i of thread t, at [t * n / 2 + i], for n columns.
const uint32_t* tile_index(WarpgroupState& wg, int n) {
  if (wg.tile_index_n != n) {
    const int half = n / 2;
    wg.tile_index.resize(size_t(128) * half);
    for (int t = 0; t < 128; ++t)
      for (int i = 0; i < half; ++i) wg.tile_index[size_t(t) * half + i] = uint32_t(d_row(t, i) * n + d_col(t, i));
    wg.tile_index_n = n;
  }
  return wg.tile_index.data();
}

// The same placement for a thread whose registers are consecutive (offsets 0, 1, 2, ...), the
// fragments' usual layout: rows r0 and r0 + 8, a pair of columns in every 8.
constexpr int32_t kConsecutive[128] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25,
    26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51,
    52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77,
    78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 94, 95, 96, 97, 98, 99, 100, 101, 102, 103,
    104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};
inline bool consecutive(const int32_t* offsets, int half) {
  return offsets == kConsecutive || std::memcmp(offsets, kConsecutive, sizeof(int32_t) * size_t(half)) == 0;
}
inline void tile_to_consecutive(const float* tile, int n, int t, float* regs) {
  const float* lo = tile + size_t(d_row(t, 0)) * n + d_col(t, 0);
  const float* hi = lo + size_t(8) * n;
  for (int j = 0; j < n / 8; ++j) {
    std::memcpy(regs + 4 * j, lo + 8 * j, 8);
    std::memcpy(regs + 4 * j + 2, hi + 8 * j, 8);
  }
}
inline void consecutive_to_tile(const float* regs, int n, int t, float* tile) {
  float* lo = tile + size_t(d_row(t, 0)) * n + d_col(t, 0);
  float* hi = lo + size_t(8) * n;
  for (int j = 0; j < n / 8; ++j) {
    std::memcpy(lo + 8 * j, regs + 4 * j, 8);
    std::memcpy(hi + 8 * j, regs + 4 * j + 2, 8);
  }
}

// When the first thread issues a product: its operand chunks are in flight from here to the wait.
void operands_issued(BlockState& b, PendingMma& m) {
  if (!m.op.a_in_registers) operand_chunks(decode_checked(m.desc_a, "A"), m.op.a_mn_major, 64, m.chunks);
  operand_chunks(decode_checked(m.desc_b, "B"), m.op.b_mn_major, m.op.n, m.chunks);
  if (check::t_checks) check::tensor_in_flight(b, m.chunks);
}

// When the last thread has issued it: the operands are read (and checked) now.
void operands_ready(BlockState& b, PendingMma& m) {
  const int n = m.op.n;
  m.b.resize(size_t(16) * n);
  m.a.resize(64 * 16);
  size_t next = 0;
  if (m.op.a_in_registers) {
    // Register r of thread t: row 16w + g + 8(r&1), k = 2c + 8(r>>1) (+1 in the high half).
    for (int t = 0; t < 128; ++t)
      for (int r = 0; r < 4; ++r) {
        const uint32_t v = m.a_regs[size_t(t) * 4 + r];
        const int row = 16 * (t / 32) + (t % 32) / 4 + 8 * (r & 1);
        const int k = 2 * (t % 4) + 8 * (r >> 1);
        m.a[row * 16 + k] = to_float(m.op.elem, uint16_t(v & 0xffff));
        m.a[row * 16 + k + 1] = to_float(m.op.elem, uint16_t(v >> 16));
      }
  } else {
    next = load_operand(b, m.op.a_mn_major, 64, m.op.elem, false, m.a.data(), m.chunks, 0);
  }
  load_operand(b, m.op.b_mn_major, n, m.op.elem, true, m.b.data(), m.chunks, next);
}

// Index of the first register of `regs` (at base + offsets[i]) whose bits differ from bits[i], or
// -1. Branch-free over all of them (a gather the compiler vectorises): checked at every k step of
// every thread, and almost always unchanged.
// The last offset table found consecutive on this host thread (kernels pass one static table per
// fragment layout): registers at it are compared as one run.
__attribute__((tls_model("initial-exec"))) thread_local const int32_t* t_consecutive_offsets = nullptr;

__attribute__((target_clones("avx2", "default")))
int first_changed(const float* base, const int32_t* offsets, const uint32_t* bits, int n) {
  using Word = uint32_t __attribute__((may_alias));  // the registers' bits, read as they are
  const Word* words = reinterpret_cast<const Word*>(base);
  if (offsets != t_consecutive_offsets && consecutive(offsets, n)) t_consecutive_offsets = offsets;
  if (offsets == t_consecutive_offsets && std::memcmp(words, bits, sizeof(uint32_t) * size_t(n)) == 0) return -1;
  uint32_t diff = 0;
  for (int i = 0; i < n; ++i) diff |= words[offsets[i]] ^ bits[i];
  if (diff == 0) return -1;
  for (int i = 0; i < n; ++i)
    if (words[offsets[i]] != bits[i]) return i;
  return -1;
}

struct WaitRecord {
  int n;
};

struct WaitCtx {
  BlockState* b;
  unsigned wg;
};

void wait_op(void* ctx_p, void* const* records) {
  auto* ctx = static_cast<WaitCtx*>(ctx_p);
  BlockState& b = *ctx->b;
  WarpgroupState& wg = b.warpgroup[ctx->wg];
  const unsigned first = ctx->wg * 128;
  const ThreadState& t0 = b.thread[first];
  const int n = static_cast<WaitRecord*>(records[0])->n;
  for (unsigned t = 1; t < 128; ++t) {
    const ThreadState& tt = b.thread[first + t];
    if (static_cast<WaitRecord*>(records[t])->n != n)
      gmma_fail("threads of warpgroup %u waited with different wait_group counts", ctx->wg);
    if (tt.wgmma_issued != t0.wgmma_issued || tt.wgmma_commit_marks != t0.wgmma_commit_marks)
      gmma_fail("threads of warpgroup %u issued or committed different numbers of products before wait_group (thread %u "
                "differs from the first)",
                ctx->wg, first + t);
  }
  const size_t groups = t0.wgmma_commit_marks.size();
  if (groups <= size_t(n)) return;
  const uint32_t target = t0.wgmma_commit_marks[groups - size_t(n) - 1];
  const size_t count = target - wg.completed;
  if (count > wg.ops.size()) gmma_fail("internal: product accounting of warpgroup %u", ctx->wg);
  // Consecutive products on the same accumulator registers (every k step of a batch) form a chain:
  // the accumulator stays in a float tile from its first product to its last. Chain members were
  // checked at issue; chain starts are checked here: their registers still hold the pending mark.
  auto reg = [&](const PendingMma& m, int t, int i) { return m.d_base[t] + m.d_offsets[t][i]; };
  const bool checks = check::t_checks;
  for (size_t j = 0; j < count; ++j) {
    PendingMma& m = wg.ops[j];
    if (m.issued != 128) gmma_fail("a product of warpgroup %u was not issued by all 128 threads", ctx->wg);
    if ((m.chained && j > 0) || !checks) continue;
    const int half = m.op.n / 2;
    for (int t = 0; t < 128; ++t) {
      const int i = first_changed(m.d_base[t], m.d_offsets[t], kPending.bits, half);
      if (i >= 0)
        fail_launch(cudaErrorLaunchFailure,
                    "wgmma misuse in block (%u,%u,%u): thread %u changed accumulator register %d of a product it "
                    "issued before the wait_group covering it",
                    block_idx().x, block_idx().y, block_idx().z, first + unsigned(t), i);
    }
  }
  for (size_t j = 0; j < count; ++j) {
    const PendingMma& m = wg.ops[j];
    if (!m.op.a_in_registers || !checks) continue;
    for (int t = 0; t < 128; ++t)
      for (int r = 0; r < 4; ++r)
        if (m.a_base[t][m.a_offsets[t][r]] != m.a_regs[size_t(t) * 4 + r])
          fail_launch(cudaErrorLaunchFailure,
                      "wgmma misuse in block (%u,%u,%u): thread %u changed A-operand register %d of a product it "
                      "issued before the wait_group covering it",
                      block_idx().x, block_idx().y, block_idx().z, first + unsigned(t), r);
  }
  std::vector<float>& acc = wg.acc;
  // The reads end at the wait: recorded at the runner's released clock, which every participant knows.
  const check::PackedEpoch at = checks ? check::now() - 1 : 0;
  std::vector<const float*>& a_ops = wg.a_ops;
  std::vector<const float*>& b_ops = wg.b_ops;
  for (size_t j = 0; j < count;) {
    size_t end = j + 1;  // the chain of ops[j]: [j, end), all on the same registers
    while (end < count && wg.ops[end].chained) ++end;
    const PendingMma& m = wg.ops[j];
    const int nn = m.op.n, half = nn / 2;
    acc.resize(size_t(64) * nn);
    // Registers at other offsets than consecutive ones are placed through the tile index.
    const int32_t* verified = nullptr;
    auto consecutive_regs = [&](const int32_t* offsets) {
      if (offsets == verified) return true;
      if (!consecutive(offsets, half)) return false;
      verified = offsets;
      return true;
    };
    // Runs of accumulating members go to one product; a member with scale-d 0 starts over.
    for (size_t r = j; r < end;) {
      if (r == j && m.scale_d) {
        // The input: what the registers held at issue, or for a thread that issued it on the
        // registers of its previous product, that product's results (written there just before).
        for (int t = 0; t < 128; ++t) {
          const bool in_registers = m.input_in_registers[t] || !checks;
          if (!in_registers) {
            float snapshot[128];
            std::memcpy(snapshot, &m.d_snapshot[size_t(t) * half], sizeof(float) * size_t(half));
            consecutive_to_tile(snapshot, nn, t, acc.data());
          } else if (consecutive_regs(m.d_offsets[t])) {
            consecutive_to_tile(m.d_base[t], nn, t, acc.data());
          } else {
            const uint32_t* at_tile = tile_index(wg, nn);
            for (int i = 0; i < half; ++i) acc[at_tile[t * half + i]] = *reg(m, t, i);
          }
        }
      } else if (!wg.ops[r].scale_d) {
        std::fill(acc.begin(), acc.end(), 0.f);
      }
      size_t run_end = r + 1;
      while (run_end < end && wg.ops[run_end].scale_d) ++run_end;
      a_ops.clear();
      b_ops.clear();
      for (size_t u = r; u < run_end; ++u) {
        a_ops.push_back(wg.ops[u].a.data());
        b_ops.push_back(wg.ops[u].b.data());
      }
      gmma_detail::product_chain(nn, int(run_end - r), a_ops.data(), b_ops.data(), acc.data());
      r = run_end;
    }
    for (int t = 0; t < 128; ++t) {
      if (consecutive_regs(m.d_offsets[t])) {
        tile_to_consecutive(acc.data(), nn, t, m.d_base[t]);
      } else {
        const uint32_t* at_tile = tile_index(wg, nn);
        for (int i = 0; i < half; ++i) *reg(m, t, i) = acc[at_tile[t * half + i]];
      }
    }
    if (checks)
      for (size_t u = j; u < end; ++u) check::tensor_read_complete(b, wg.ops[u].chunks, at);
    j = end;
  }
  // A product still pending on registers that just received results (issued before this wait,
  // covered by a later one) now starts its chain from these results, and the registers are its
  // again.
  if (count < wg.ops.size() && !checks) {
    wg.ops[count].chained = false;
  } else if (count < wg.ops.size()) {
    PendingMma& m = wg.ops[count];
    const int half = m.op.n / 2;
    if (m.d_snapshot.empty()) m.d_snapshot.assign(size_t(128) * half, 0);
    for (int t = 0; t < 128; ++t) {
      if (!m.chained && !m.input_in_registers[t]) continue;
      for (int i = 0; i < half; ++i) std::memcpy(&m.d_snapshot[size_t(t) * half + i], reg(m, t, i), 4);
      mark_pending(m.d_base[t], m.d_offsets[t], half);
      m.input_in_registers[t] = false;
    }
    m.chained = false;
  }
  wg.ops.pop_front(count);
  wg.completed = target;
  for (unsigned t = 0; t < 128; ++t) {
    ThreadState& tt = b.thread[first + t];
    tt.wgmma_commit_marks.erase(tt.wgmma_commit_marks.begin(), tt.wgmma_commit_marks.end() - n);
    // Results are in registers now; touching them again needs a new wgmma.fence before the next product.
    tt.wgmma_fenced = false;
  }
}

unsigned warpgroup_of_caller(BlockState& b, const char* what) {
  const unsigned me = detail::running_thread();
  const unsigned wg = me / 128;
  if (wg * 128 + 128 > b.threads) {
    const uint3 bi = block_idx();
    fail_launch(cudaErrorLaunchFailure, "%s in block (%u,%u,%u): thread %u is not in a complete 128-thread warpgroup", what,
                bi.x, bi.y, bi.z, me);
  }
  return wg;
}

}  // namespace

void wgmma_fence() {
  BlockState& b = check::running_block("wgmma.fence");
  warpgroup_of_caller(b, "wgmma.fence");
  b.thread[detail::running_thread()].wgmma_fenced = true;
}

void wgmma_commit() {
  BlockState& b = check::running_block("wgmma.commit_group");
  warpgroup_of_caller(b, "wgmma.commit_group");
  ThreadState& t = b.thread[detail::running_thread()];
  if (t.wgmma_commit_marks.capacity() == 0) t.wgmma_commit_marks.reserve(8);
  t.wgmma_commit_marks.push_back(t.wgmma_issued);
  ++t.wgmma_committed;
}

void wgmma_wait(int n) {
  BlockState& b = check::running_block("wgmma.wait_group");
  const unsigned wg = warpgroup_of_caller(b, "wgmma.wait_group");
  if (n < 0 || n > 7) gmma_fail("wait_group %u is not in 0..7", unsigned(n));
  WaitRecord rec{n};
  WaitCtx ctx{&b, wg};
  collective("wgmma.wait_group", wg * 128, 128, &rec, wait_op, &ctx);
}

void wgmma_mma(const GmmaOp& op, uint64_t desc_a, const uint32_t* a, const int32_t* a_offsets, uint64_t desc_b,
               float* d, const int32_t* d_offsets, int scale_d) {
  BlockState& b = check::running_block("wgmma.mma_async");
  const unsigned wg = warpgroup_of_caller(b, "wgmma.mma_async");
  const unsigned me = detail::running_thread();
  ThreadState& t = b.thread[me];
  if (op.n < 8 || op.n > 256 || op.n % 8 != 0) gmma_fail("N = %u is not a multiple of 8 in 8..256", unsigned(op.n));
  if (op.a_in_registers && op.a_mn_major) gmma_fail("a register A operand is always K-major");
  if (!t.wgmma_fenced)
    gmma_fail("wgmma.mma_async without a wgmma.fence since the thread's last access to its product registers (fence "
              "before the first product and after every wait_group)");
  WarpgroupState& w = b.warpgroup[wg];
  const uint32_t index = t.wgmma_issued++;
  const size_t pos = index - w.completed;
  if (pos > w.ops.size()) gmma_fail("internal: product order of warpgroup %u", wg);
  const int half = op.n / 2;
  if (pos == w.ops.size()) {
    PendingMma& m = w.ops.add();
    m.op = op;
    m.desc_a = op.a_in_registers ? 0 : desc_a;
    m.desc_b = desc_b;
    m.scale_d = scale_d != 0;
    m.chained = pos > 0;
    if (op.a_in_registers) m.a_regs.resize(128 * 4);
    operands_issued(b, m);
  }
  PendingMma& m = w.ops[pos];
  if (m.op.n != op.n || m.op.elem != op.elem || m.op.a_in_registers != op.a_in_registers ||
      m.op.a_mn_major != op.a_mn_major || m.op.b_mn_major != op.b_mn_major ||
      (!op.a_in_registers && m.desc_a != desc_a) || m.desc_b != desc_b || m.scale_d != (scale_d != 0))
    gmma_fail("threads of warpgroup %u issued different products (shape, descriptors or scale-d) as product %u", wg,
              index);
  const unsigned lt = me % 128;
  m.d_base[lt] = d;
  m.d_offsets[lt] = d_offsets;
  // Same registers as this thread's previous product, which is still pending: a chain member,
  // whose registers must still hold what they held when the chain started.
  const bool chained = pos > 0 && t.wgmma_last_base == d && t.wgmma_last_offsets == d_offsets && t.wgmma_last_n == op.n;
  t.wgmma_last_base = d;
  t.wgmma_last_offsets = d_offsets;
  t.wgmma_last_n = op.n;
  if (!check::t_checks) {
    // Results only: the registers keep their input until the wait, which reads it from them; the
    // chain decides how the product completes.
    if (!chained) m.chained = false;
    if (op.a_in_registers)
      for (int r = 0; r < 4; ++r) m.a_regs[size_t(lt) * 4 + r] = a[a_offsets[r]];
    if (++m.issued == 128) operands_ready(b, m);
    return;
  }
  if (chained) {
    // The registers belong to the previous product, still pending: they hold its mark.
    const int i = first_changed(d, d_offsets, kPending.bits, half);
    if (i >= 0)
      fail_launch(cudaErrorLaunchFailure,
                  "wgmma misuse in block (%u,%u,%u): thread %u changed accumulator register %d of a product it "
                  "issued before the wait_group covering it",
                  block_idx().x, block_idx().y, block_idx().z, me, i);
  }
  if (!chained && m.chained) {
    // Not a chain member after all (this thread, or one before it, uses other registers): the
    // threads that issued it so far did so on their previous product's registers.
    m.chained = false;
    m.d_snapshot.assign(size_t(128) * half, 0);
    for (unsigned u = 0; u < 128; ++u) m.input_in_registers[u] = m.d_base[u] != nullptr && u != lt;
  }
  if (!m.chained) {
    if (m.d_snapshot.empty()) m.d_snapshot.assign(size_t(128) * half, 0);
    m.input_in_registers[lt] = chained;
    if (!chained) {
      uint32_t* in = &m.d_snapshot[size_t(lt) * half];
      for (int i = 0; i < half; ++i) std::memcpy(in + i, d + d_offsets[i], 4);
    }
  }
  if (!chained) mark_pending(d, d_offsets, half);
  if (op.a_in_registers) {
    m.a_base[lt] = a;
    m.a_offsets[lt] = a_offsets;
    for (int r = 0; r < 4; ++r) m.a_regs[size_t(lt) * 4 + r] = a[a_offsets[r]];
  }
  if (++m.issued == 128) operands_ready(b, m);
}

}  // namespace tarn::sim
