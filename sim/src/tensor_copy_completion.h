// Between the tensor copies (sm90_tma.cpp) and the mbarriers (sm90_mbarrier.cpp): a copy hands its
// barrier the bytes its complete_tx owes, and the barrier lands the copy when the phase those
// bytes complete completes (as late as the hardware may, so that early readers see stale bytes).
#pragma once

#include <cstdint>

namespace tarn::sim::detail {
#pragma GCC visibility push(hidden)

// The copy `transfer` of the running block owes `bytes` of complete_tx to the barrier at `bar` (a
// generic pointer into the running block's shared window). The barrier is checked as every
// mbarrier operation checks its operand; `what` names the instruction in reports.
void mbarrier_owe_tx(void* bar, uint32_t bytes, uint64_t transfer, const char* what);

// Lands `transfer` (its bytes are written and no longer pending) as the phase it completes
// completes; `join` is that phase's releases (clock_entries() long), into which the landing
// releases the copy unit's write. Defined by sm90_tma.cpp.
void tensor_copy_land(uint64_t transfer, uint32_t* join);

// The shared address of the barrier that the pending tensor copy writing the chunk at `address`
// completes, for reports.
uint32_t tensor_copy_barrier_of(uint32_t address);

#pragma GCC visibility pop
}  // namespace tarn::sim::detail
