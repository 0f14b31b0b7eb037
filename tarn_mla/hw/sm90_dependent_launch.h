// Programmatic dependent launch, device side (included at the end of tarn_mla/hw/hw.h): a kernel
// launched with cudaLaunchAttributeProgrammaticStreamSerialization (TARN_LAUNCH_EX) after another
// may start before that primary ends, once every block of the primary has called
// launch_dependents() or exited; it sees the primary's memory only after wait_for_prerequisite_grids().
// Without the attribute both are harmless: the launch waits for its predecessor and the wait returns
// at once. (PTX ISA, griddepcontrol.)
//
// CUTLASS's launch_dependent_grids / wait_on_dependent_grids (cutlass/arch/grid_dependency_control.h)
// compile to nothing unless CUTLASS_ENABLE_GDC_FOR_SM90 is defined, and their asm has no memory
// clobber, so the compiler could move a load of the primary's output above the wait: the wrappers
// issue the instructions themselves.
#pragma once

#if defined(TARN_EMULATED)
#include "tarn_sim/dependent_launch.h"
#endif

TARN_KERNEL_NAMESPACE_BEGIN
namespace hw {

// griddepcontrol.launch_dependents (cudaTriggerProgrammaticLaunchCompletion): this block lets the
// dependent grid start. Only the first call of a block counts; it orders no memory.
TARN_DEVICE void launch_dependents() {
#if defined(TARN_EMULATED)
  sim::grid_launch_dependents();
#else
  asm volatile("griddepcontrol.launch_dependents;" ::: "memory");
#endif
}

// griddepcontrol.wait (cudaGridDependencySynchronize): the calling thread waits until the
// prerequisite grids have completed and their memory is visible. Every global access of the primary's
// memory (reads of its output, writes over it) must come after it in the thread, or after a
// synchronisation with a thread that waited.
TARN_DEVICE void wait_for_prerequisite_grids() {
#if defined(TARN_EMULATED)
  sim::grid_dependency_wait();
#else
  asm volatile("griddepcontrol.wait;" ::: "memory");
#endif
}

}  // namespace hw
TARN_KERNEL_NAMESPACE_END
