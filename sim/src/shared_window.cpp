// The block's shared-memory window as the hardware lays it: the 1 KiB reserve, the static arrays
// (declared as the kernel runs), the dynamic region; and the conversions between generic pointers and
// shared addresses. Unwritten shared memory reads as 0xFF bytes.
#include <algorithm>
#include <cstring>

#include "block.h"

namespace tarn::sim {
namespace detail {

// ---- shared memory ----------------------------------------------------------------------------
void* Block::static_array(const char* key, std::size_t bytes, std::size_t align) {
  check_abort();
  for (const StaticArray& a : statics) {
    if (a.key == key) {
      if (a.bytes != bytes)
        misuse(format("static shared array %s declared with %zu bytes, earlier with %zu", key, bytes, a.bytes));
      return smem + a.offset;
    }
  }
  if (align == 0 || (align & (align - 1))) misuse(format("static shared array %s: alignment %zu is not a power of two", key, align));
  align = std::max<std::size_t>(align, 16);
  auto up = [align](std::size_t x) { return (x + align - 1) / align * align; };
  layout_end = up(layout_end) + bytes;
  static_bytes = layout_end - kReservedSmem;  // known to the runtime for the next launches, even when too big
  std::size_t offset = up(low_end), end = offset + bytes, new_end = static_end;
  if (end <= dyn_offset) {
    low_end = end;
  } else if (!dyn_taken) {
    low_end = end;
    new_end = kReservedSmem + align16(end - kReservedSmem) + L->dynamic_smem;
  } else {
    offset = up(static_end);
    end = offset + bytes;
    new_end = end;
  }
  if (new_end > kSharedWindowBytes) {
    // On hardware the launch would have been refused: more shared memory than a block may have.
    L->record_failure(unit, cudaErrorInvalidValue, false, true,
                      format("%s: static shared array %s (%zu bytes) takes the block's shared memory to %zu bytes "
                             "(%zu dynamic), above the limit of %zu",
                             block_name().c_str(), key, bytes, new_end - kReservedSmem, L->dynamic_smem, kMaxBlockSmem));
    stop_fiber();
  }
  if (new_end > static_end) {
    std::memset(smem + static_end, 0xFF, new_end - static_end);
    static_end = new_end;
    t_smem_end = uint32_t(std::min(static_end, kSharedWindowBytes));
    if (!dyn_taken) dyn_offset = static_end - L->dynamic_smem;
  }
  statics.push_back(StaticArray{key, offset, bytes});
  return smem + offset;
}

}  // namespace detail

using detail::running;

void* dynamic_smem() { return running("dynamic_smem").dynamic_base(); }
std::size_t dynamic_smem_size() { return running("dynamic_smem_size").L->dynamic_smem; }
void* static_smem(const char* key, std::size_t bytes, std::size_t align) {
  return running("static_smem").static_array(key, bytes, align);
}

uint32_t smem_address(const void* generic) {
  auto& b = running("smem_address");
  const auto* p = static_cast<const unsigned char*>(generic);
  if (p < b.smem || p > b.smem + kSharedWindowBytes)
    b.misuse(detail::format("shared address of %p, which is not in the block's shared memory", generic));
  return uint32_t(p - b.smem);
}

void* smem_pointer(uint32_t shared_address) {
  auto& b = running("smem_pointer");
  if (shared_address > kSharedWindowBytes)
    b.misuse(detail::format("shared address 0x%x is outside the block's shared window", shared_address));
  return b.smem + shared_address;
}

bool in_smem(const void* p, std::size_t bytes) {
  detail::Block* b = detail::tl_block;
  return b && b->on_fiber && b->contains(p, bytes);
}

}  // namespace tarn::sim
