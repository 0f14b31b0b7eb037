// Programmatic dependent launch (PTX ISA "griddepcontrol"; CUDA programming guide "Programmatic
// Dependent Launch and Synchronization"). A kernel launched with
// cudaLaunchAttributeProgrammaticStreamSerialization after another kernel (its primary) may start
// once every block of the primary has issued griddepcontrol.launch_dependents or exited, so it may
// run beside the primary; only its griddepcontrol.wait orders it after the primary's completion and
// makes the primary's memory visible.
//
// The emulator runs launches one after another, which is one legal schedule. What makes a kernel
// that relies on that schedule fail is the check: every checked launch records the bytes of global
// memory its kernel code writes (kept until the next launch that runs), and a programmatic launch
// fails with cudaErrorLaunchFailure (sticky) at the first global access of a thread, before that
// thread is ordered after a griddepcontrol.wait, to bytes its primary wrote: a read of the
// primary's output or a write over it. While the primary was itself launched programmatically, the
// grids before it are still in flight too, and their writes count alike. A thread is ordered after
// a wait by its own wait or by a synchronisation after another thread's wait (happens-before, as for
// shared memory), so every schedule of the block reports the same access.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tarn_sim/global_memory.h"

namespace tarn::sim {

// griddepcontrol.launch_dependents (cudaTriggerProgrammaticLaunchCompletion): the block lets a
// dependent start. Repeated invocations have no effect past the first, and in a grid without a
// dependent it does nothing; the emulator's dependent starts after the primary's end anyway.
void grid_launch_dependents();
// griddepcontrol.wait (cudaGridDependencySynchronize): the calling thread waits for the completion
// of the prerequisite grids and the flush of their memory. Immediate in the emulator (they have
// completed); from here on the thread, and every thread a synchronisation orders after it, may touch
// what they wrote. Outside a programmatic launch it has nothing to wait for.
void grid_dependency_wait();

namespace check {

// What the running launch does with global accesses of kernel code (0 outside a checked launch).
enum : unsigned {
  kRecordGridWrites = 1,     // every checked launch: its writes, for a programmatic launch after it
  kCheckBeforeGridWait = 2,  // a programmatic launch whose prerequisite grids wrote something
};
extern std::atomic<unsigned> g_grid_watch;

void grid_dependency_access_slow(const void* p, std::size_t bytes, bool write, const char* what);

// A global access of the calling emulated thread, for the dependent-launch check: every emulated
// instruction that reads or writes global memory calls it beside global_access (`what` names the
// instruction in a report). Off the fiber's own stack, a write costs a call only in a checked launch
// and a read only in a programmatic one.
inline void grid_dependency_access(const void* p, std::size_t bytes, bool write, const char* what) {
  const unsigned need = write ? (kRecordGridWrites | kCheckBeforeGridWait) : kCheckBeforeGridWait;
  if (__builtin_expect((g_grid_watch.load(std::memory_order_relaxed) & need) != 0, 0) && t_stack_bytes != 0 &&
      uintptr_t(p) - t_stack_lo >= t_stack_bytes)
    grid_dependency_access_slow(p, bytes, write, what);
}

}  // namespace check
}  // namespace tarn::sim
