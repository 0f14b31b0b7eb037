// A block's life on a worker: its state set up for the launch (threads, warps, barriers, clocks,
// the shared window), its threads' exits, and its end (printf output, the checkers' end-of-block
// hooks); with it the device functions that tell a thread who it is. Kept apart from the scheduling
// of the threads in between, which this only starts.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>

#include "block.h"
#include "cluster.h"
#include "tarn_sim/check.h"

namespace tarn::sim {

BlockLocal::~BlockLocal() = default;

namespace detail {

Block::Block() {
  smem_raw = static_cast<unsigned char*>(std::aligned_alloc(4096, (kSharedWindowBytes + 4095) / 4096 * 4096));
  smem = smem_raw;
}
Block::~Block() { std::free(smem_raw); }

// ---- block start and end ----------------------------------------------------------------------
void Block::setup(Launch& launch, unsigned long long blk, unsigned long long unit_index, unsigned cta_rank) {
  L = &launch;
  index = blk;
  unit = unit_index;
  rank = cta_rank;
  if (own_cluster) own_cluster.reset();
  checks = launch.checks;
  check::t_checks = checks;
  const unsigned long long gx = launch.grid.x, gy = launch.grid.y;
  bidx = uint3{unsigned(blk % gx), unsigned(blk / gx % gy), unsigned(blk / (gx * gy))};
  bdim = launch.block;
  T = launch.threads_per_block;
  nwarps = (T + kWarpSize - 1) / kWarpSize;
  clock_base = rank * 2 * T;
  clock_width = launch.cluster_size * 2 * T;
  all_warps = nwarps == 32 ? ~0u : ((1u << nwarps) - 1);
  exited_warps = 0;
  finished = 0;
  if (stopped) unpoison_abandoned_stacks();
  stopped = false;
  on_fiber = false;
  threads.assign(T, Thread{});
  ready.assign(T, 0);
  progress = 0;
  warps.assign(nwarps, Warp{});
  for (unsigned w = 0; w < nwarps; ++w) {
    unsigned lanes = std::min(kWarpSize, T - w * kWarpSize);
    warps[w].live = lanes == 32 ? ~0u : ((1u << lanes) - 1);
  }
  for (auto& b : bars) {
    b.count = 0;
    b.all = false;
    b.arrived_threads = 0;
    b.arrived_warps = 0;
    b.arrive_only_warps = 0;
    b.waiters.clear();
    b.join.assign(clock_words_per_thread(), 0);
    b.last_count = 0;
    b.last_all = false;
    b.last_join.assign(clock_words_per_thread(), 0);
    b.must_know = 0;
    b.arrived_in.resize(nwarps);
  }
  if (const uint64_t seed = schedule_seed()) {
    schedule = seed ^ (blk * 0xd1b54a32d192ed03ull);
    if (!schedule) schedule = seed;
  } else {
    schedule = 0;
  }
  collectives.clear();
  const std::size_t clock_words = std::size_t(T) * clock_width;
  if (checks) {
    // Clearing the entries the last block used is enough when it had this block's size (most
    // blocks: the copy units stay untouched, and unwalked, in blocks that never use them).
    if (clocks_T == T && clocks.size() == clock_words) {
      for (unsigned t = 0; t < T; ++t) std::fill(clock(t), clock(t) + clock_live, 0u);
    } else {
      clocks.assign(clock_words, 0);
      clocks_T = T;
    }
    for (unsigned t = 0; t < T; ++t) clock(t)[clock_base + t] = 1;
    // A block alone walks its threads' entries until a copy unit joins them; a cluster's joins
    // walk every entry (its blocks' clocks meet at the cluster's synchronisations).
    clock_live = launch.cluster_size > 1 ? clock_width : T;
  } else if (clocks.size() < clock_words) {
    clocks.resize(clock_words);  // results only: nothing reads them, they need only exist
    clocks_T = 0;
  }
  scratch.assign(clock_width, 0);
  // Shared memory that was never written reads as 0xFF bytes (NaN as floats), in every block.
  dyn_offset = kReservedSmem + align16(launch.known_static_smem);
  dyn_taken = false;
  low_end = layout_end = kReservedSmem;
  static_end = dyn_offset + launch.dynamic_smem;
  t_smem_end = uint32_t(std::min(static_end, kSharedWindowBytes));
  std::memset(smem, 0xFF, std::min(static_end, kSharedWindowBytes));
  static_bytes = 0;
  statics.clear();
  extensions.clear();
  out.clear();
}

void Block::finish() {
  if (!out.empty()) {
    std::lock_guard<std::mutex> lock(L->mu);
    L->printf_output.emplace_back(index, std::move(out));
    out.clear();
  }
  {
    std::lock_guard<std::mutex> lock(L->mu);
    L->static_smem_used = std::max(L->static_smem_used, static_bytes);
  }
  if (!stopped) {
    try {
      for (auto& e : extensions) e.state->block_finished();
    } catch (BlockStopped&) {
    }
  }
  extensions.clear();
}

// ---- thread exit ------------------------------------------------------------------------------
void Block::thread_exit() {
  const unsigned t = cur, w = t / kWarpSize, lane = t % kWarpSize;
  for (std::size_t i = 0; i < extensions.size(); ++i) extensions[i].state->thread_exited(t);
  if (cluster) cluster->thread_exiting(*this, t);
  Warp& warp = warps[w];
  for (std::size_t i = 0; i < warp.gathers.size(); ++i) {
    Gather& g = warp.gathers[i];
    if (!(g.mask >> lane & 1u)) continue;
    if (g.op == Op::BarSync || g.op == Op::BarArrive) {
      // The barrier waits only for the warp's non-exited threads.
      g.mask &= ~(1u << lane);
      if (g.arrived == g.mask) {
        Gather done = g;
        warp.gathers.erase(warp.gathers.begin() + long(i));
        warp_arrives(w, done);
        --i;
      }
    } else {
      misuse(format("exits while lanes %s of warp %u wait for it at %s (mask 0x%08x)", ranges(bits(g.arrived)).c_str(), w,
                    op_name(g.op), g.mask));
    }
  }
  for (auto& c : collectives)
    if (t >= c.first && t < c.first + c.count)
      misuse(format("exits while collective %s (threads %u-%u) waits for it", c.what, c.first, c.first + c.count - 1));
  threads[t].state = State::Finished;
  ++finished;
  ++progress;
  if (cluster) cluster->thread_exited(*this, t);
  warp.live &= ~(1u << lane);
  if (warp.live == 0) {
    exited_warps |= 1u << w;
    for (unsigned id = 0; id < kBarrierCount; ++id)
      if (bars[id].count && bars[id].all) maybe_complete(id);
  }
}

// Read on every emulator call from kernel code: the initial-exec model makes that one load from the
// thread pointer instead of a call into the dynamic loader (the module is usually dlopen'd).
__attribute__((tls_model("initial-exec"))) thread_local Block* tl_block = nullptr;

namespace {
thread_local std::unique_ptr<Block> tl_worker_block;
}  // namespace

bool inside_block() { return tl_block != nullptr; }

__attribute__((tls_model("initial-exec"))) thread_local bool t_in_kernel = false;
__attribute__((tls_model("initial-exec"))) thread_local ClockView t_clock{};
__attribute__((tls_model("initial-exec"))) thread_local uint32_t t_smem_end = 0;
__attribute__((tls_model("initial-exec"))) thread_local unsigned t_thread = 0;

void run_block(Launch& launch, unsigned long long blk) {
  if (!tl_worker_block) tl_worker_block = std::make_unique<Block>();
  Block& b = *tl_worker_block;
  b.cluster = nullptr;
  b.setup(launch, blk, blk, 0);
  tl_block = &b;
  b.on_fiber = true;  // set for the fibers; the scheduler loop itself never calls device functions
  t_in_kernel = true;
  b.run();
  b.on_fiber = false;
  t_in_kernel = false;
  b.finish();
  tl_block = nullptr;
}

}  // namespace detail

using detail::running;

uint3 thread_idx() {
  auto& b = running("thread_idx");
  const unsigned t = b.cur;
  if (b.bdim.y == 1 && b.bdim.z == 1) return uint3{t, 0, 0};  // no divisions for a one-dimensional block
  return uint3{t % b.bdim.x, t / b.bdim.x % b.bdim.y, t / (b.bdim.x * b.bdim.y)};
}
uint3 block_idx() { return running("block_idx").bidx; }
dim3 block_dim() { return running("block_dim").bdim; }
dim3 grid_dim() { return running("grid_dim").L->grid; }
unsigned linear_thread_idx() { return running("linear_thread_idx").cur; }
unsigned block_thread_count() { return running("block_thread_count").T; }

int device_printf(const char* format, ...) {
  auto& b = running("device_printf");
  b.check_abort();
  va_list ap;
  va_start(ap, format);
  std::string s = detail::vformat(format, ap);
  va_end(ap);
  b.out += s;
  return int(s.size());
}

namespace detail {
BlockLocal* find_block_local(Block* cta, const void* key) {
  for (auto& e : cta->extensions)
    if (e.key == key) return e.state.get();
  return nullptr;
}
}  // namespace detail

BlockLocal* block_local(const void* key, BlockLocal* (*create)()) {
  detail::Block* b = detail::tl_block;
  if (!b) detail::outside_kernel("block_local");
  for (auto& e : b->extensions)
    if (e.key == key) return e.state.get();
  b->extensions.push_back(detail::Extension{key, std::unique_ptr<BlockLocal>(create())});
  return b->extensions.back().state.get();
}

}  // namespace tarn::sim
