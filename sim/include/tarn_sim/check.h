// Shared-memory checkers of the emulated GPU. They see every access to the running block's shared
// window: ordinary loads and stores of kernel code through compiler instrumentation (check_tsan.cpp),
// and the emulated instructions (cp.async, stmatrix, tensor-core products) directly. A misuse ends
// the launch through fail_launch with a report naming the thread, the shared address and what the
// access conflicted with:
//   - a race: two threads touch the same byte, at least one writes, and no synchronisation orders
//     them (per-byte last-write and read epochs against the threads' vector clocks);
//   - an access to the destination of a cp.async that its issuer's wait has not completed yet;
//   - an access to the bytes of a live mbarrier (initialised, not invalidated) by anything but the
//     mbarrier instructions;
//   - a tensor-core operand byte written in the generic proxy (store, stmatrix, cp.async) without
//     the writer executing fence.proxy.async after the write and a synchronisation ordering that
//     fence before the product; a write to an operand while the product reading it is in flight;
//   - an access outside the block's allocation (the reserved first 1 KiB of the window, or beyond
//     dynamic + static shared memory).
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::sim::check {

// ---- called by kernel-code instrumentation and by the emulated instructions ----------------------------
// True when p lies in the running block's shared window (the instrumentation's fast filter).
bool in_window(const void* p);
// The window of the blocks this host thread runs (the core keeps one per host thread), or null
// before the thread's first block: addresses outside it are not shared memory.
extern __attribute__((tls_model("initial-exec"))) thread_local unsigned char* t_window;
// False while this host thread runs a block of a results-only launch (TARN_SIM_CHECKS=0, see
// runtime.h): the checkers keep no state and report nothing; the emulated instructions keep only
// what their results need.
extern __attribute__((tls_model("initial-exec"))) thread_local bool t_checks;
// An ordinary (generic-proxy) access by the calling thread.
void on_read(const void* p, std::size_t bytes);
void on_write(const void* p, std::size_t bytes);

}  // namespace tarn::sim::check
