// Between the tensor copies (sm90_tma.cpp) and the mbarriers (sm90_mbarrier.cpp): a copy hands its
// barrier the bytes its complete_tx owes, and the barrier lands the copy when the phase those
// bytes complete completes (as late as the hardware may, so that early readers see stale bytes).
// A copy's destination may be a peer's window (a multicast, or a shared::cluster destination in
// another CTA of the cluster): its barrier is then the peer's, at the same CTA-relative offset.
#pragma once

#include <cstdint>

namespace tarn::sim::detail {
#pragma GCC visibility push(hidden)

class Block;  // block.h

// The copy `transfer` of the running block owes `bytes` of complete_tx to the barrier at `bar` (a
// generic pointer into the running block's shared window). The barrier is checked as every
// mbarrier operation checks its operand; `what` names the instruction in reports.
void mbarrier_owe_tx(void* bar, uint32_t bytes, uint64_t transfer, const char* what);
// The same for the barrier at shared address `address` of `cta`, a peer of the running block: its
// initialisation must be visible to the cluster (fence.mbarrier_init, then a cluster barrier), as
// for a remote arrival.
void mbarrier_owe_tx_in(Block* cta, uint32_t address, uint32_t bytes, uint64_t transfer, const char* what);

// Lands `transfer` (its bytes are written into its destination CTA's window and no longer pending)
// as the phase it completes completes; `join` is that phase's releases (clock_entries() long), into
// which the landing releases the issuer's copy unit's write. The running block may be any block of
// the cluster (whichever completed the phase). Defined by sm90_tma.cpp.
void tensor_copy_land(uint64_t transfer, uint32_t* join);

// For reports about the pending chunk at `address` of the window at `window`: the clock entry of
// the thread that issued the tensor copy writing it and the barrier (in the destination CTA) it
// completes. False when no copy in flight writes it.
bool tensor_copy_pending_at(const unsigned char* window, uint32_t address, unsigned* issuer_entry, uint32_t* barrier);

// The last thread of `cta`, a block of a cluster of more than one, exits: a tensor copy into its
// window still in flight (its phase has not completed) is reported, whoever issued it.
void tensor_copies_at_exit(Block* cta);

#pragma GCC visibility pop
}  // namespace tarn::sim::detail
