// The cluster instructions of the emulated SM90 (tarn_sim/sm90_cluster.h): special registers, the
// cluster barrier and fence, mapa, and loads, stores and atomics on distributed shared memory, which
// reach the target block's window under the same bounds, alignment and race checks as the block's
// own shared memory.
#include "tarn_sim/sm90_cluster.h"

#include <cstring>

#include "cluster.h"
#include "shadow_access.h"
#include "tarn_sim/check.h"
#include "tarn_sim/device.h"

namespace tarn::sim {

using detail::Block;
using detail::running;

// ---- special registers ------------------------------------------------------------------------------
namespace {
dim3 shape(const Block& b) { return b.L->options.cluster; }
}  // namespace

unsigned cluster_ctarank() { return running("cluster_ctarank").rank; }
unsigned cluster_nctarank() {
  const dim3 c = shape(running("cluster_nctarank"));
  return c.x * c.y * c.z;
}
uint3 cluster_ctaid() {
  const Block& b = running("cluster_ctaid");
  const dim3 c = shape(b);
  return uint3{b.bidx.x % c.x, b.bidx.y % c.y, b.bidx.z % c.z};
}
dim3 cluster_dim() { return shape(running("cluster_nctaid")); }
uint3 cluster_id() {
  const Block& b = running("clusterid");
  const dim3 c = shape(b);
  return uint3{b.bidx.x / c.x, b.bidx.y / c.y, b.bidx.z / c.z};
}
dim3 cluster_count() {
  const Block& b = running("nclusterid");
  const dim3 c = shape(b);
  return dim3(b.L->grid.x / c.x, b.L->grid.y / c.y, b.L->grid.z / c.z);
}
bool is_explicit_cluster() { return running("is_explicit_cluster").L->options.explicit_cluster; }

// ---- the cluster barrier and fence --------------------------------------------------------------------
void cluster_arrive(bool aligned) {
  Block& b = running("barrier.cluster.arrive");
  detail::cluster_of(b).arrive(b, false, aligned ? "barrier.cluster.arrive.aligned" : "barrier.cluster.arrive");
}
void cluster_arrive_relaxed(bool aligned) {
  Block& b = running("barrier.cluster.arrive.relaxed");
  detail::cluster_of(b).arrive(b, true,
                               aligned ? "barrier.cluster.arrive.relaxed.aligned" : "barrier.cluster.arrive.relaxed");
}
void cluster_wait(bool aligned) {
  Block& b = running("barrier.cluster.wait");
  detail::cluster_of(b).wait(b, aligned ? "barrier.cluster.wait.aligned" : "barrier.cluster.wait");
}
void fence_acq_rel_cluster() {
  Block& b = running("fence.acq_rel.cluster");
  detail::cluster_of(b).fence(b);
}

// ---- mapa and distributed shared memory ----------------------------------------------------------------
uint32_t cluster_address_rank(uint32_t a) {
  const uint32_t bits = cluster_address_rank_bits(a);
  return bits ? bits - 1 : running("shared::cluster address").rank;
}

uint32_t mapa(uint32_t shared_address, unsigned rank) {
  const char* what = "mapa.shared::cluster";
  Block& b = running(what);
  const unsigned n = detail::cluster_size_of(&b);
  if (rank >= n)
    b.misuse(detail::format("%s of shared address 0x%05x to CTA rank %u, outside the cluster (ranks 0-%u)", what,
                            cluster_address_offset(shared_address), rank, n - 1));
  return (rank + 1) << kClusterRankShift | cluster_address_offset(shared_address);
}

namespace {
// The block an access at shared::cluster address `a` reaches and its offset there, checked for
// alignment and bounds in that block's window; a peer's access is recorded for its exit rule.
struct Target {
  Block* cta;
  uint32_t offset;
  bool remote;
};

Target resolve(uint32_t a, std::size_t bytes, const char* what) {
  Block* cta = detail::cluster_cta(cluster_address_rank(a), what);
  const uint32_t off = cluster_address_offset(a);
  const bool remote = cta != detail::running_cta();
  if (off % bytes)
    fail_launch(cudaErrorMisalignedAddress, "%s: misaligned address: %s of %zu bytes at shared address 0x%05x of %s",
                current_location().c_str(), what, bytes, off, detail::cta_name(cta).c_str());
  if (off < detail::kReservedSmem || off + bytes > detail::cta_window_end(cta))
    fail_launch(cudaErrorLaunchFailure,
                "%s: shared memory out of range: %s of %zu bytes at shared address 0x%05x %s of %s",
                current_location().c_str(), what, bytes, off,
                off < detail::kReservedSmem ? "lies in the 1024 bytes the platform reserves ahead of the allocation"
                                            : "lies outside the block's shared allocation",
                detail::cta_name(cta).c_str());
  if (remote) detail::note_remote_access(cta, off, what);
  return Target{cta, off, remote};
}

void check_size(std::size_t bytes, const char* what) {
  if (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8 && bytes != 16)
    fail_launch(cudaErrorLaunchFailure, "%s: %s of %zu bytes: the widths are 1, 2, 4, 8 and 16 bytes",
                current_location().c_str(), what, bytes);
}
}  // namespace

void dsmem_load(uint32_t a, void* out, std::size_t bytes) {
  const char* what = "ld.shared::cluster";
  check_size(bytes, what);
  const Target t = resolve(a, bytes, what);
  if (check::t_checks) check::read_bytes(check::cta_state(t.cta), t.offset, bytes, what);
  std::memcpy(out, detail::cta_window(t.cta) + t.offset, bytes);
}

void dsmem_store(uint32_t a, const void* in, std::size_t bytes) {
  const char* what = "st.shared::cluster";
  check_size(bytes, what);
  const Target t = resolve(a, bytes, what);
  if (check::t_checks) {
    check::BlockState& s = check::cta_state(t.cta);
    // A peer's write is covered by no fence.proxy.async of the target block's threads.
    if (t.remote) check::write_at_epoch(s, t.offset, bytes, check::now(), check::kNoFenceYet, what);
    else check::write_bytes(s, t.offset, bytes, what);
  }
  std::memcpy(detail::cta_window(t.cta) + t.offset, in, bytes);
}

uint32_t dsmem_atomic_add_u32(uint32_t a, uint32_t value) {
  const Target t = resolve(a, 4, "atom.shared::cluster.add.u32");
  auto* p = reinterpret_cast<uint32_t*>(detail::cta_window(t.cta) + t.offset);
  return __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST);
}

void dsmem_red_add_u32(uint32_t a, uint32_t value) {
  const Target t = resolve(a, 4, "red.shared::cluster.add.u32");
  auto* p = reinterpret_cast<uint32_t*>(detail::cta_window(t.cta) + t.offset);
  __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST);
}

}  // namespace tarn::sim
