// Happens-before between the threads of a block, and per-block state, for the emulator's checkers.
//
// Every emulated thread carries a vector clock over the threads of its block. Each synchronisation
// orders memory between its participants: at a barrier every arriving warp releases (its lanes'
// clocks join the barrier's) and every waiting thread acquires the joined clock when the barrier
// completes (arrive-only threads release but do not acquire); sync_warp joins and acquires over its
// participants; an mbarrier arrival releases into its phase and a wait that sees the phase complete
// acquires it (sm90.h). Shuffles and collectives (tensor-core products, matrix stores) order no memory, as
// on the hardware, so they leave the clocks alone. A checker records the epoch of an access and later asks
// whether that access happens before the calling thread's current point.
//
// Besides the threads, a clock has one entry per thread for its copy unit: the cp.async copies that
// thread's cp.async.mbarrier.arrive hands to an mbarrier are written at the copy unit's epochs, not
// the thread's. That arrive-on releases only the copy unit's entry (the copies it tracks), so a
// waiter learns of those copies and of none of the thread's own accesses; the issuer itself learns
// of them by waiting, as anyone else does (or by cp.async.wait_group).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn::sim {

// Total shared window of one block: the 1024 reserved bytes plus the 227 KiB a block may address.
constexpr std::size_t kSharedWindowBytes = 1024 + 232448;

// A point in one thread's execution: `thread` is the linear thread index in the block, `clock` that
// thread's own clock at the point (it advances at every synchronisation the thread takes part in).
// For a copy unit's point, `thread` is the block's thread count plus the issuer's index. In a
// cluster of more than one block the clocks span the cluster: the entries of the block of rank r
// start at r * 2 * (threads per block), laid as a block's.
struct Epoch {
  uint16_t thread;
  uint32_t clock;
};

// Epoch of the calling thread's current point.
Epoch current_epoch();
// True when the point `e` happens before the calling thread's current point (program order for the
// calling thread's own epochs, synchronisation otherwise).
bool ordered_before(Epoch e);
// The calling thread's vector clock: clock[u] is the latest clock of entry u (a thread, or a copy
// unit) that happens before the calling thread's current point (clock[self] is its own). Valid until
// the calling thread's next synchronisation, so a checker may take it once per access: ordered(e) is
// then e.thread == self || (e.thread < entries && e.clock <= clock[e.thread]), as ordered_before.
struct ClockView {
  unsigned self;
  unsigned entries;  // twice the block's threads (times the cluster's blocks in a cluster)
  const uint32_t* clock;
};
ClockView current_clock();
namespace detail {
// The running thread's clock view and the end of the block's shared allocation (a shared address),
// kept by the executor for its host thread while a block runs: the checkers read them at every
// access without a call.
extern __attribute__((tls_model("initial-exec"))) thread_local ClockView t_clock;
extern __attribute__((tls_model("initial-exec"))) thread_local uint32_t t_smem_end;
}  // namespace detail
// Linear index of the calling thread in its block (linear_thread_idx()).
unsigned current_thread();
// True when called from an emulated thread (inside a running kernel): asked at every shared-memory
// access of kernel code, so one load of a flag the executor keeps for its host thread.
namespace detail {
extern __attribute__((tls_model("initial-exec"))) thread_local bool t_in_kernel;
}  // namespace detail
inline bool in_kernel() { return detail::t_in_kernel; }
// "block (x,y,z), thread t (warp w, lane l)" of the calling thread, for reports.
std::string current_location();

// State a checker keeps per running block. Created on first use in a block, destroyed when the block
// ends. thread_exited runs on the exiting thread, block_finished after all threads of a block that
// completed normally; both may call fail_launch().
class BlockLocal {
 public:
  virtual ~BlockLocal();
  virtual void thread_exited(unsigned /*thread*/) {}
  virtual void block_finished() {}
};

BlockLocal* block_local(const void* key, BlockLocal* (*create)());

// The key of block_local<T>(), for looking the state up in another block of a cluster.
template <class T>
inline const void* block_local_key() {
  static const char key = 0;
  return &key;
}

template <class T>
inline T& block_local() {
  return *static_cast<T*>(block_local(block_local_key<T>(), []() -> BlockLocal* { return new T(); }));
}

}  // namespace tarn::sim
