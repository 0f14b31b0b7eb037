// Packed queries' offsets as the device code takes them. The host never reads them, so they may hold
// anything: the scheduler makes its units from them clamped into the call's tokens, and the kernels
// clamp a unit's rows and sequence into the call's again (a schedule made for another packing or
// batch), so that a bad packing gives wrong rows, never an access outside the call's tensors.
#pragma once

#include "tarn_mla/hw/hw.h"

TARN_KERNEL_NAMESPACE_BEGIN

// v clamped into [lo, hi]: an offset into [0, total_q], a folded row into [0, total_q * ngroups], a
// sequence into the batch.
TARN_HOST_DEVICE int clamped_into(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

TARN_KERNEL_NAMESPACE_END
