// The hand-overs between the block's warpgroups: the two key buffers, a two-stage producer/consumer
// pipeline on mbarriers, and the named barriers that pass the probabilities and the row statistics
// from warpgroup 0 to warpgroup 1.
#pragma once

#include <cstdint>

#include "tarn_mla/attention/piece.h"
#include "tarn_mla/attention/smem.h"
#include "tarn_mla/hw/hw.h"

TARN_KERNEL_NAMESPACE_BEGIN
namespace attention {

// Key buffer n % 2 holds the tile of key block n. The producer, the loader warpgroup, fills it and
// commits it "full"; the consumers, both warpgroups (the loader computes output columns too), wait
// for it and release it "empty" once their products are done with it, so that the producer may
// fill it with the tile two blocks on. A piece's blocks run down from n_block_max - 1: its first
// two tiles find their buffers free (the block barrier between pieces follows every product of the
// piece before), so only the later ones are acquired, and only the tiles a later one refills are
// released. Each thread keeps the phase parity it waits for next, per buffer; the phases run on
// across the pieces of the block.
class KeyPipeline {
 public:
  static constexpr uint32_t kProducerArrivals = 128;  // the loader's threads: a tile is full
  static constexpr uint32_t kConsumerArrivals = 256;  // every thread of the block: a buffer is free

  TARN_DEVICE explicit KeyPipeline(char* smem) : bars_(reinterpret_cast<uint64_t*>(smem + AttentionSmem::kBarriers)) {}

  // By one thread, before any other use; a block barrier must follow.
  TARN_DEVICE void init() {
    hw::mbarrier_init(full(0), kProducerArrivals);
    hw::mbarrier_init(full(1), kProducerArrivals);
    hw::mbarrier_init(empty(0), kConsumerArrivals);
    hw::mbarrier_init(empty(1), kConsumerArrivals);
  }
  // Producer: wait until the buffer of the piece's block n_block may be filled (its last readers
  // released it); the first two find theirs free.
  TARN_DEVICE void producer_acquire(const Piece& piece, int n_block) {
    if (n_block + 2 > piece.n_block_max - 1) return;
    hw::mbarrier_wait_parity(empty(n_block), (empty_parity_ >> (n_block & 1)) & 1);
    empty_parity_ ^= 1u << (n_block & 1);
  }
  // Producer: this thread's part of the tile of n_block is in shared memory and fenced for the
  // tensor cores.
  TARN_DEVICE void producer_commit(int n_block) { hw::mbarrier_arrive(full(n_block)); }
  // Consumer: wait until the tile of n_block is in its buffer (every loader thread committed it).
  TARN_DEVICE void consumer_wait(int n_block) {
    hw::mbarrier_wait_parity(full(n_block), (full_parity_ >> (n_block & 1)) & 1);
    full_parity_ ^= 1u << (n_block & 1);
  }
  // Consumer: this thread's products are done with the buffer of the piece's block n_block, which
  // block n_block - 2 refills, if the piece has it.
  TARN_DEVICE void consumer_release(const Piece& piece, int n_block) {
    if (n_block - 2 >= piece.n_block_min) hw::mbarrier_arrive(empty(n_block));
  }

 private:
  TARN_DEVICE uint64_t* full(int n_block) { return bars_ + (n_block & 1); }
  TARN_DEVICE uint64_t* empty(int n_block) { return bars_ + 2 + (n_block & 1); }

  uint64_t* bars_;
  uint32_t full_parity_ = 0;
  uint32_t empty_parity_ = 0;
};

// Named barriers of the block (barrier 0 is the block barrier): warpgroup 0 arrives, warpgroup 1
// waits, and each counts all of the block's threads.
enum class NamedBarrier : int {
  kProbabilitiesReady = 7,  // a block's probabilities and rescale factors are in shared memory
  kRowStatisticsReady = 8,  // the final row maxima and sums are in shared memory
};
constexpr int kNamedBarrierThreads = 256;

TARN_DEVICE void arrive(NamedBarrier barrier) { hw::named_barrier_arrive(int(barrier), kNamedBarrierThreads); }
TARN_DEVICE void wait(NamedBarrier barrier) { hw::named_barrier_sync(int(barrier), kNamedBarrierThreads); }

}  // namespace attention
TARN_KERNEL_NAMESPACE_END
