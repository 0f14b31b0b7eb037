// How a failure leaves a block: the report is recorded for the launch (the lowest failing block's is
// kept), and the failing fiber is abandoned, or the block runner unwinds when the failure comes from
// the worker's own stack; trap() and fail_launch() are the device functions that fail a block. With
// it the formatting of every report's text (locations, ranges of threads and lanes).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "block.h"

namespace tarn::sim {
namespace detail {

// ---- helpers -----------------------------------------------------------------------------------
std::string vformat(const char* fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string(fmt);
  if (std::size_t(n) < sizeof small) return std::string(small, std::size_t(n));
  std::string out(std::size_t(n) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), fmt, ap);
  out.resize(std::size_t(n));
  return out;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformat(fmt, ap);
  va_end(ap);
  return s;
}

// "0-3, 7, 9-10" from ascending integers.
std::string ranges(const std::vector<unsigned>& xs) {
  std::string out;
  for (std::size_t i = 0; i < xs.size();) {
    std::size_t j = i;
    while (j + 1 < xs.size() && xs[j + 1] == xs[j] + 1) ++j;
    if (!out.empty()) out += ", ";
    out += j == i ? format("%u", xs[i]) : format("%u-%u", xs[i], xs[j]);
    i = j + 1;
  }
  return out;
}

std::vector<unsigned> bits(uint32_t mask) {
  std::vector<unsigned> v;
  for (unsigned i = 0; i < 32; ++i)
    if (mask >> i & 1u) v.push_back(i);
  return v;
}

[[noreturn]] void outside_kernel(const char* what) {
  std::fprintf(stderr, "tarn_sim: %s called outside a running kernel\n", what);
  std::abort();
}

// ---- failures ---------------------------------------------------------------------------------
// In a launch with clusters of more than one block the block's rank in its cluster too.
std::string Block::block_name() const {
  if (L && L->cluster_size > 1) return format("block (%u,%u,%u) (CTA rank %u)", bidx.x, bidx.y, bidx.z, rank);
  return format("block (%u,%u,%u)", bidx.x, bidx.y, bidx.z);
}
std::string Block::where() const {
  return format("%s, thread %u (warp %u, lane %u)", block_name().c_str(), cur, cur / kWarpSize, cur % kWarpSize);
}

// Ends the block (and the launch). On a fiber the fiber is abandoned; on the worker's own stack
// (block_finished hooks) the block runner unwinds.
void Block::fail(cudaError_t err, bool sticky, bool to_stderr, std::string msg) {
  L->record_failure(unit, err, sticky, to_stderr, std::move(msg));
  stopped = true;
  if (on_fiber) stop_fiber();
  throw BlockStopped{};
}
void Block::misuse(std::string msg) { fail(cudaErrorLaunchFailure, true, true, where() + ": " + msg); }

}  // namespace detail

using detail::running;

void trap() {
  auto& b = running("trap");
  b.fail(cudaErrorIllegalInstruction, true, false, "trap in " + b.where());
}

void fail_launch(cudaError_t error, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = detail::vformat(format, ap);
  va_end(ap);
  detail::Block* b = detail::tl_block;
  if (!b) {
    std::fprintf(stderr, "tarn_sim: fail_launch outside a running kernel: %s\n", msg.c_str());
    std::abort();
  }
  b->fail(error, true, true, std::move(msg));
}

std::string current_location() { return running("current_location").where(); }

}  // namespace tarn::sim
