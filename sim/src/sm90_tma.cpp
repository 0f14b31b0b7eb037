// Tensor copies of the emulated GPU: cp.async.bulk.tensor (tile mode, global to shared, unicast and
// multicast) and cp.async.bulk.prefetch.tensor. A copy reads its box at issue (elements outside the
// tensor are filled and never read), holds its destination until the mbarrier phase its
// complete_tx completes, and lands there (sm90_mbarrier.cpp calls tensor_copy_land).
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "tarn_sim/check_state.h"
#include "tarn_sim/dependent_launch.h"
#include "tarn_sim/device.h"
#include "tarn_sim/global_memory.h"
#include "tarn_sim/sm90_cluster.h"
#include "tarn_sim/sync_order.h"
#include "tarn_sim/tma.h"
#include "tensor_copy_completion.h"
#include "cluster.h"

namespace tarn::sim {

namespace {

using check::BlockState;
using tma_detail::TensorMap;

// ---- pending copies ------------------------------------------------------------------------------------
// A transfer is one destination CTA's part of a copy: a multicast makes one per CTA of its mask,
// each landing when the phase it completes in that CTA's barrier completes. Transfers live with the
// issuing block (whose fiber made them); the barrier holds their ids, which carry the issuer's rank
// in the cluster (id = slot * 16 + rank), so that whichever block completes the phase finds them.
struct Transfer {
  bool live = false;
  unsigned issuer = 0;                 // the issuing thread, in its block
  unsigned unit = 0;                   // the clock entry of its copy unit (cluster-wide)
  detail::Block* dest = nullptr;       // the CTA whose window it writes
  uint32_t barrier = 0;                // shared address of the barrier it completes (in dest)
  const char* what = nullptr;          // the instruction, for reports
  std::vector<uint32_t> chunks;        // destination of the image's 16-byte chunk k
  std::vector<unsigned char> image;    // the box as it lands, before the swizzle
};

constexpr uint64_t kRankBits = 4;  // ranks 0-15: the largest (non-portable) cluster

struct TensorCopies;
__attribute__((tls_model("initial-exec"))) thread_local TensorCopies* t_copies = nullptr;

struct TensorCopies final : BlockLocal {
  ~TensorCopies() override {
    if (t_copies == this) t_copies = nullptr;
  }
  // A block that ends with a copy in flight to its own shared memory leaves the hardware writing
  // memory that is no longer the block's. (In a cluster of more than one block a destination's
  // exit reports it first: tensor_copies_at_exit.)
  void block_finished() override {
    for (const Transfer& t : slots)
      if (t.live)
        fail_launch(cudaErrorLaunchFailure,
                    "block (%u,%u,%u): the block ends with a tensor copy (cp.async.bulk.tensor) issued by thread %u "
                    "to shared address 0x%05x in flight: the phase of the mbarrier at shared address 0x%05x it "
                    "completes never completed",
                    block.x, block.y, block.z, t.issuer, t.chunks.empty() ? 0u : t.chunks[0],
                    t.barrier);
  }
  uint3 block{};                 // the block's index (for the report at its end, off its threads)
  std::vector<Transfer> slots;  // a transfer's id is its slot
  std::vector<uint64_t> free;
};

TensorCopies& copies() {
  if (TensorCopies* c = t_copies) return *c;
  TensorCopies& c = block_local<TensorCopies>();
  c.block = block_idx();
  t_copies = &c;
  return c;
}

TensorCopies* copies_of(detail::Block* cta) {
  return static_cast<TensorCopies*>(detail::find_block_local(cta, block_local_key<TensorCopies>()));
}

uint64_t new_transfer(TensorCopies& c) {
  if (!c.free.empty()) {
    const uint64_t id = c.free.back();
    c.free.pop_back();
    return id;
  }
  c.slots.emplace_back();
  return c.slots.size() - 1;
}

[[noreturn]] void refuse(cudaError_t error, const char* what, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
[[noreturn]] void refuse(cudaError_t error, const char* what, const char* fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  fail_launch(error, "%s: %s: %s", current_location().c_str(), what, msg);
}

// ---- operands ------------------------------------------------------------------------------------------
// The map operand: where it lies, and that an encoder wrote it.
TensorMap read_map(const CUtensorMap* map, int rank, const char* what) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(map);
  if (p % 64 != 0)
    refuse(cudaErrorMisalignedAddress, what, "misaligned address: the tensor map at %p is not 64-byte aligned",
           static_cast<const void*>(map));
  // The PTX ISA takes the map's address in the parameter, constant or global state space: a kernel
  // takes it as a const __grid_constant__ parameter. A by-value parameter without it (or any local
  // copy) lives in the thread's local memory, its stack here, and a copy in shared memory is none of
  // those spaces either.
  if (check::t_stack_bytes != 0 && p - check::t_stack_lo < check::t_stack_bytes)
    refuse(cudaErrorIllegalAddress, what,
           "the tensor map at %p is in the thread's local memory: pass it as a const __grid_constant__ kernel "
           "parameter (or in global memory), not as a by-value copy",
           static_cast<const void*>(map));
  if (check::in_window(map))
    refuse(cudaErrorIllegalAddress, what,
           "the tensor map at shared address 0x%05x is in shared memory: it must be a kernel parameter "
           "(__grid_constant__), or in constant or global memory",
           smem_address(map));
  check::global_access(map, sizeof(CUtensorMap), false, "tensor map");
  TensorMap m;
  if (!tma_detail::decode(*map, &m))
    refuse(cudaErrorIllegalInstruction, what,
           "the 128 bytes at %p are not a tensor map (no cuTensorMapEncodeTiled wrote them, or they were changed "
           "since)",
           static_cast<const void*>(map));
  if (rank != m.rank) refuse(cudaErrorLaunchFailure, what, "a %dd copy of a tensor map of rank %d", rank, m.rank);
  if (m.interleave != CU_TENSOR_MAP_INTERLEAVE_NONE)
    refuse(cudaErrorNotSupported, what, "interleaved tensor maps are not modelled by the emulator");
  return m;
}

// Calls run(row, src, lo, hi) for every row of the box (the dimension-0 runs, in the order they lie
// in shared memory) with the row's elements [lo, hi) inside the tensor at src (lo == hi: none).
template <class Run>
void for_each_row(const TensorMap& m, const int32_t* coords, Run&& run) {
  const uint32_t n1 = tma_detail::box_elements(m, 1), n2 = tma_detail::box_elements(m, 2),
                 n3 = tma_detail::box_elements(m, 3), n4 = tma_detail::box_elements(m, 4);
  const int64_t c0 = m.rank > 0 ? coords[0] : 0;
  const int64_t lo = std::clamp<int64_t>(-c0, 0, m.box[0]);
  const int64_t hi = std::clamp<int64_t>(int64_t(m.dim[0]) - c0, lo, m.box[0]);
  uint32_t row = 0;
  for (uint32_t k4 = 0; k4 < n4; ++k4)
    for (uint32_t k3 = 0; k3 < n3; ++k3)
      for (uint32_t k2 = 0; k2 < n2; ++k2)
        for (uint32_t k1 = 0; k1 < n1; ++k1, ++row) {
          const uint32_t k[5] = {0, k1, k2, k3, k4};
          bool inside = true;
          uint64_t offset = 0;
          for (int d = 1; d < m.rank; ++d) {
            const int64_t g = int64_t(coords[d]) + int64_t(k[d]) * m.element_stride[d];
            inside &= g >= 0 && g < int64_t(m.dim[d]);
            offset += uint64_t(g) * m.stride[d];
          }
          if (!inside || lo == hi) {
            run(row, nullptr, 0, 0);
            continue;
          }
          run(row, m.global + offset + uint64_t(c0 + lo) * uint64_t(m.element_bytes), uint32_t(lo), uint32_t(hi));
        }
}

// The out-of-bounds fill of one element: zeros, or the NaN of the map's floating type.
void fill(const TensorMap& m, unsigned char* p, uint32_t elements) {
  if (m.oob_fill == CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE) {
    std::memset(p, 0, std::size_t(elements) * std::size_t(m.element_bytes));
    return;
  }
  for (uint32_t i = 0; i < elements; ++i, p += m.element_bytes) {
    switch (m.element_bytes) {
      case 2: {
        const uint16_t nan = 0x7fff;  // a quiet NaN of half and of bfloat16
        std::memcpy(p, &nan, 2);
        break;
      }
      case 4: {
        const uint32_t nan = 0x7fffffffu;
        std::memcpy(p, &nan, 4);
        break;
      }
      default: {
        const uint64_t nan = 0x7fffffffffffffffull;
        std::memcpy(p, &nan, 8);
        break;
      }
    }
  }
}

// The box, read now: the image it lands as (before the swizzle).
void read_box(const TensorMap& m, const int32_t* coords, std::vector<unsigned char>& image, const char* what) {
  const uint32_t inner = m.box[0] * uint32_t(m.element_bytes);
  image.resize(tma_detail::box_bytes(m));
  for_each_row(m, coords, [&](uint32_t row, const unsigned char* src, uint32_t lo, uint32_t hi) {
    unsigned char* dst = image.data() + std::size_t(row) * inner;
    if (!src) {
      fill(m, dst, m.box[0]);
      return;
    }
    const std::size_t eb = std::size_t(m.element_bytes);
    check::global_access(src, (hi - lo) * eb, false, what);
    check::grid_dependency_access(src, (hi - lo) * eb, false, what);
    fill(m, dst, lo);
    std::memcpy(dst + lo * eb, src, (hi - lo) * eb);
    fill(m, dst + hi * eb, m.box[0] - hi);
  });
}

// The range [a, a + bytes) of a peer's window, inside its allocation.
void check_peer_range(detail::Block* cta, uint32_t a, std::size_t bytes, const char* what) {
  if (a < detail::kReservedSmem || a + bytes > detail::cta_window_end(cta))
    refuse(cudaErrorLaunchFailure, what,
           "shared memory out of range: %zu bytes at shared address 0x%05x %s of %s", bytes, a,
           a < detail::kReservedSmem ? "lie in the 1024 bytes the platform reserves ahead of the allocation"
                                     : "lie outside the block's shared allocation",
           detail::cta_name(cta).c_str());
}

// One destination CTA's transfer: its chunks checked and held, its bytes owed to its barrier (the
// one at the same CTA-relative offset in that CTA).
void issue_to(detail::Block* dest, bool own, uint32_t dst, const TensorMap& m, const std::vector<unsigned char>& image,
              void* bar, uint32_t bar_address, const char* what) {
  TensorCopies& c = copies();
  const uint64_t slot = new_transfer(c);
  Transfer& t = c.slots[slot];
  const unsigned me = detail::running_thread();
  t.issuer = me;
  t.unit = detail::copy_unit(me);
  t.dest = dest;
  t.barrier = bar_address;
  t.what = what;
  t.image = image;
  t.chunks.resize(image.size() / 16);
  const uint32_t end = dst + uint32_t(image.size());
  if (own) check::checked_range(dst, image.size(), what);
  else check_peer_range(dest, dst, image.size(), what);
  BlockState* s = check::t_checks ? &check::cta_state(dest) : nullptr;
  // The shadow's reports name the address alone: a peer's window is named with the instruction.
  thread_local std::string into;
  if (s && !own) into = std::string(what) + " into the shared memory of " + detail::cta_name(dest);
  const char* issue_what = s && !own ? into.c_str() : what;
  for (std::size_t k = 0; k < t.chunks.size(); ++k) {
    // The swizzle moves chunks within their 128-byte line: only the last, partial line can leave
    // the box's own range.
    const uint32_t a = tma_detail::swizzle(m.swizzle, dst + uint32_t(16 * k));
    if (a >= end) {
      if (own) check::checked_range(a, 16, what);
      else check_peer_range(dest, a, 16, what);
    }
    if (s) check::tensor_copy_issue(*s, a, issue_what);
    t.chunks[k] = a;
  }
  t.live = true;
  // Last: the phase may complete (and the copy land) at once.
  const uint64_t id = slot << kRankBits | detail::cta_rank(detail::running_cta());
  if (own) detail::mbarrier_owe_tx(bar, uint32_t(image.size()), id, what);
  else detail::mbarrier_owe_tx_in(dest, bar_address, uint32_t(image.size()), id, what);
}

// The box read once and issued to each destination CTA, at CTA-relative offset `a` with its barrier
// at `bar_address` (`bar`: the running block's pointer to it, for its own window). A peer that has
// exited cannot take a copy.
void issue_box(detail::Block* const* ctas, unsigned n, uint32_t a, const TensorMap& m, const int32_t* coords,
               void* bar, uint32_t bar_address, const char* what) {
  detail::Block* self = detail::running_cta();
  for (unsigned i = 0; i < n; ++i)
    if (ctas[i] != self && detail::cta_exited(ctas[i]))
      refuse(cudaErrorLaunchFailure, what,
             "remote access to an exited CTA's shared memory: the copy to shared address 0x%05x of %s, which has "
             "exited (a CTA must not exit while a tensor copy into its shared memory may still land)",
             a, detail::cta_name(ctas[i]).c_str());
  thread_local std::vector<unsigned char> image;
  read_box(m, coords, image, "cp.async.bulk.tensor source");
  for (unsigned i = 0; i < n; ++i) issue_to(ctas[i], ctas[i] == self, a, m, image, bar, bar_address, what);
}

// The PTX ISA (cp.async.bulk.tensor, .multicast::cluster): bit r of the 16-bit ctaMask names the
// CTA of %cluster_ctarank r; the box lands at dstMem's CTA-relative offset in the shared memory of
// each of them, and the mbarrier signal goes to mbar's offset in each. Without .multicast the
// destination is the issuing CTA's own window here (a generic pointer into it).
void issue(void* dst, const CUtensorMap* map, const int32_t* coords, int rank, void* bar, bool multicast,
           uint16_t cta_mask, const char* what) {
  check::running_block(what);
  const TensorMap m = read_map(map, rank, what);
  const uint32_t a = check::checked_address(dst, 16, what);
  // The PTX ISA's shared-memory alignment of a tensor copy's destination (any swizzle: the pattern
  // is taken on the address bits, so a destination off the pattern's repeat starts inside it).
  if (a % 128 != 0)
    refuse(cudaErrorMisalignedAddress, what,
           "misaligned address: the destination at shared address 0x%05x is not 128-byte aligned", a);
  if (multicast && cta_mask == 0) refuse(cudaErrorLaunchFailure, what, "the CTA mask 0x0000 names no CTA");
  // The destinations, checked before any of them is written.
  detail::Block* self = detail::running_cta();
  detail::Block* ctas[16];
  unsigned n = 0;
  if (!multicast) {
    ctas[n++] = self;
  } else {
    const unsigned size = detail::cluster_size_of(self);
    for (unsigned r = 0; r < 16; ++r) {
      if (!(cta_mask >> r & 1)) continue;
      if (r >= size) {
        if (size == 1 && !is_explicit_cluster())
          refuse(cudaErrorLaunchFailure, what,
                 "multicast to a CTA outside the cluster: the CTA mask 0x%04x names rank %u, and the cluster has 1 "
                 "CTA(s) (the launch has no cluster: each CTA is an implicit cluster of one)",
                 unsigned(cta_mask), r);
        refuse(cudaErrorLaunchFailure, what,
               "multicast to a CTA outside the cluster: the CTA mask 0x%04x names rank %u, and the cluster has %u "
               "CTA(s) (%%cluster_nctarank; ranks 0-%u)",
               unsigned(cta_mask), r, size, size - 1);
      }
      ctas[n++] = detail::cluster_cta(r, what);
    }
  }
  issue_box(ctas, n, a, m, coords, bar, smem_address(bar), what);
}

const char* copy_name(int rank, bool multicast) {
  static const char* const unicast[5] = {
      "cp.async.bulk.tensor.1d.shared::cluster.global.tile.mbarrier::complete_tx::bytes",
      "cp.async.bulk.tensor.2d.shared::cluster.global.tile.mbarrier::complete_tx::bytes",
      "cp.async.bulk.tensor.3d.shared::cluster.global.tile.mbarrier::complete_tx::bytes",
      "cp.async.bulk.tensor.4d.shared::cluster.global.tile.mbarrier::complete_tx::bytes",
      "cp.async.bulk.tensor.5d.shared::cluster.global.tile.mbarrier::complete_tx::bytes"};
  static const char* const multi[5] = {
      "cp.async.bulk.tensor.1d.shared::cluster.global.tile.mbarrier::complete_tx::bytes.multicast::cluster",
      "cp.async.bulk.tensor.2d.shared::cluster.global.tile.mbarrier::complete_tx::bytes.multicast::cluster",
      "cp.async.bulk.tensor.3d.shared::cluster.global.tile.mbarrier::complete_tx::bytes.multicast::cluster",
      "cp.async.bulk.tensor.4d.shared::cluster.global.tile.mbarrier::complete_tx::bytes.multicast::cluster",
      "cp.async.bulk.tensor.5d.shared::cluster.global.tile.mbarrier::complete_tx::bytes.multicast::cluster"};
  if (rank < 1 || rank > 5)
    fail_launch(cudaErrorLaunchFailure, "%s: cp.async.bulk.tensor: .%dd: the ISA has 1d to 5d",
                current_location().c_str(), rank);
  return (multicast ? multi : unicast)[rank - 1];
}

}  // namespace

void tensor_copy_g2s(void* dst, const CUtensorMap* map, const int32_t* coords, int rank, void* bar) {
  issue(dst, map, coords, rank, bar, false, 0, copy_name(rank, false));
}

void tensor_copy_g2s_multicast(void* dst, const CUtensorMap* map, const int32_t* coords, int rank, void* bar,
                               uint16_t cta_mask) {
  issue(dst, map, coords, rank, bar, true, cta_mask, copy_name(rank, true));
}

// The PTX ISA (cp.async.bulk.tensor): with .dst .shared::cluster "the address dstMem can be in the
// shared memory of any of the CTAs within the current cluster", and (.cta_group::1, the default)
// "the mbarrier object mbar ... must be in the shared memory of the same CTA as the shared memory
// destination dstMem". Addresses are shared::cluster ones (mapa's, or shared::cta ones naming the
// issuing CTA).
void tensor_copy_g2s_cluster(uint32_t dst, const CUtensorMap* map, const int32_t* coords, int rank, uint32_t bar) {
  const char* what = copy_name(rank, false);
  check::running_block(what);
  const TensorMap m = read_map(map, rank, what);
  const uint32_t dst_rank = cluster_address_rank(dst), bar_rank = cluster_address_rank(bar);
  const uint32_t a = cluster_address_offset(dst), bar_address = cluster_address_offset(bar);
  detail::Block* dest = detail::cluster_cta(dst_rank, what);
  if (bar_rank != dst_rank)
    refuse(cudaErrorLaunchFailure, what,
           "the mbarrier at shared address 0x%05x of CTA rank %u is not in the CTA of the destination (shared address "
           "0x%05x of CTA rank %u): without .cta_group::2 the barrier must be in the shared memory of the same CTA "
           "as the destination",
           bar_address, bar_rank, a, dst_rank);
  if (a % 128 != 0)
    refuse(cudaErrorMisalignedAddress, what,
           "misaligned address: the destination at shared address 0x%05x of %s is not 128-byte aligned", a,
           detail::cta_name(dest).c_str());
  const bool own = dest == detail::running_cta();
  issue_box(&dest, 1, a, m, coords, own ? smem_pointer(bar_address) : nullptr, bar_address, what);
}

void tensor_prefetch_l2(const CUtensorMap* map, const int32_t* coords, int rank) {
  const char* what = "cp.async.bulk.prefetch.tensor.L2.global.tile";
  check::running_block(what);
  if (rank < 1 || rank > 5) refuse(cudaErrorLaunchFailure, what, ".%dd: the ISA has 1d to 5d", rank);
  const TensorMap m = read_map(map, rank, what);
  for_each_row(m, coords, [&](uint32_t, const unsigned char* src, uint32_t lo, uint32_t hi) {
    if (src) check::global_access(src, std::size_t(hi - lo) * std::size_t(m.element_bytes), false, what);
  });
}

namespace detail {

void tensor_copy_land(uint64_t transfer, uint32_t* join) {
  const char* what = "cp.async.bulk.tensor";
  Block* issuer_cta = cluster_cta(unsigned(transfer & ((1u << kRankBits) - 1)), what);
  TensorCopies& c = issuer_cta == running_cta() ? copies() : *copies_of(issuer_cta);
  const uint64_t slot = transfer >> kRankBits;
  Transfer& t = c.slots[slot];
  unsigned char* window = cta_window(t.dest);
  for (std::size_t k = 0; k < t.chunks.size(); ++k) std::memcpy(window + t.chunks[k], t.image.data() + 16 * k, 16);
  if (check::t_checks) {
    // One event of the issuer's copy unit: the landing, which the completing phase releases. The
    // unit's clock is the issuer's, whichever block's barrier the landing completes.
    check::ThreadState& issuer = check::cta_state(issuer_cta).thread[t.issuer];
    const check::PackedEpoch at = check::pack_epoch(t.unit, ++issuer.copy_unit_clock);
    BlockState& s = check::cta_state(t.dest);
    for (uint32_t a : t.chunks) check::tensor_copy_landed(s, a, at);
    join[t.unit] = std::max(join[t.unit], issuer.copy_unit_clock);
    // A peer's window: the exit rule holds the landing to be ordered before that CTA's exit.
    if (t.dest != issuer_cta) note_remote_write_at(t.dest, t.unit, issuer.copy_unit_clock, t.chunks[0], t.what);
  }
  t.live = false;
  c.free.push_back(slot);
}

bool tensor_copy_pending_at(const unsigned char* window, uint32_t address, unsigned* issuer_entry, uint32_t* barrier) {
  Block* self = running_cta();
  const unsigned n = cluster_size_of(self);
  for (unsigned r = 0; r < n; ++r) {
    TensorCopies* c = copies_of(n == 1 ? self : cluster_cta(r, "cp.async.bulk.tensor"));
    if (!c) continue;
    for (const Transfer& t : c->slots)
      if (t.live && cta_window(t.dest) == window &&
          std::find(t.chunks.begin(), t.chunks.end(), address & ~15u) != t.chunks.end()) {
        *issuer_entry = t.unit - block_threads();
        *barrier = t.barrier;
        return true;
      }
  }
  return false;
}

void tensor_copies_at_exit(Block* cta) {
  const unsigned n = cluster_size_of(cta);
  for (unsigned r = 0; r < n; ++r) {
    TensorCopies* c = copies_of(cluster_cta(r, "thread exit"));
    if (!c) continue;
    for (const Transfer& t : c->slots)
      if (t.live && t.dest == cta)
        fail_launch(cudaErrorLaunchFailure,
                    "%s: the block ends with a tensor copy (%s) issued by %s to its shared address 0x%05x in flight: "
                    "the phase of its mbarrier at shared address 0x%05x that the copy completes has not completed "
                    "(remote access to an exited CTA's shared memory: a CTA must not exit while a tensor copy into it "
                    "may still land)",
                    current_location().c_str(), t.what, entry_name(t.unit - block_threads()).c_str(), t.chunks[0],
                    t.barrier);
  }
}

void enter_cta_tensor_copies() { t_copies = copies_of(running_cta()); }

}  // namespace detail

}  // namespace tarn::sim
