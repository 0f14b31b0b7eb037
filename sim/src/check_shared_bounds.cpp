// The check that every shared-memory access of the emulated instructions and of kernel code lies in
// the block's allocation: not in the 1 KiB the platform reserves at the start of the window, nor
// beyond the dynamic and static shared memory. The fast test (inside the allocation) is inline at
// each caller; this is the look-up, and the report, for everything else.
#include "internal.h"
#include "tarn_sim/check_state.h"
#include "tarn_sim/device.h"
#include "tarn_sim/sync_order.h"

namespace tarn::sim::check {

uint32_t checked_range(uint32_t a, std::size_t bytes, const char* what) {
  // Inside the allocation of the running block (every operand chunk of every product): no look-up.
  if (__builtin_expect(in_kernel() && a >= detail::kReservedSmem && uint64_t(a) + bytes <= detail::t_smem_end, 1))
    return a;
  BlockState& b = running_block(what);
  if (uint64_t(a) + bytes > kSharedWindowBytes || !in_smem(b.window + a, bytes)) {
    const char* where = a < 1024 ? "lies in the 1024 bytes the platform reserves ahead of the allocation"
                                 : "lies outside the block's shared allocation (dynamic and static shared memory)";
    fail_launch(cudaErrorLaunchFailure, "%s: shared memory out of range: %s of %zu bytes at shared address 0x%05x %s",
                current_location().c_str(), what, bytes, a, where);
  }
  return a;
}

uint32_t checked_address(const void* p, std::size_t bytes, const char* what) {
  BlockState& b = running_block(what);
  const auto* c = static_cast<const unsigned char*>(p);
  if (c < b.window || c + bytes > b.window + kSharedWindowBytes)
    fail_launch(cudaErrorLaunchFailure, "%s: %s of %zu bytes at %p: not an address in the block's shared memory",
                current_location().c_str(), what, bytes, p);
  return checked_range(uint32_t(c - b.window), bytes, what);
}

}  // namespace tarn::sim::check
