// Tile scheduler: divides the key blocks of a batch among num_sm_parts partitions so that each gets
// about the same cost (key blocks, plus a fixed overhead per piece), cutting sequences where a
// partition's share runs out. Writes one metadata row per partition, the list of cut sequences
// (word 5 of the rows) and the prefix sums of the pieces per sequence (num_splits[b] is the split
// slot of sequence b's first piece). torch-ext/tarn_mla/schedule_walk.py is the walk both kernels
// give, one partition after the other.
#include "tarn_mla/hw/device_runtime.h"
#include "tarn_mla/hw/hw.h"
#include "tarn_mla/hw/launch_check.h"
#include "tarn_mla/packed_offsets.h"
#include "tarn_mla/tarn_mla.h"

TARN_KERNEL_NAMESPACE_BEGIN

namespace schedule_scan {
// Inclusive prefix sum over the lanes of a warp.
template <class T>
TARN_DEVICE T warp_inclusive_sum(T x, int lane) {
  for (int d = 1; d < hw::kWarpSize; d *= 2) {
    const T y = hw::shfl_sync(hw::kFullWarpMask, x, lane >= d ? lane - d : lane);
    if (lane >= d) x += y;
  }
  return x;
}

// One tile of a prefix sum over a 1024-thread block: each thread's exclusive prefix of the threads'
// sums in thread order, and the tile's total. warp_sums is 32 words of shared memory, free again on
// return.
struct TileSums {
  int64_t before, total;
};
TARN_DEVICE TileSums block_exclusive_sum(int64_t sum, int64_t* warp_sums, int lane, int warp) {
  const int64_t inclusive = warp_inclusive_sum(sum, lane);
  if (lane == hw::kWarpSize - 1) warp_sums[warp] = inclusive;
  hw::sync_threads();
  if (warp == 0) warp_sums[lane] = warp_inclusive_sum(warp_sums[lane], lane);
  hw::sync_threads();
  const TileSums sums = {(warp > 0 ? warp_sums[warp - 1] : 0) + inclusive - sum, warp_sums[hw::kWarpSize - 1]};
  hw::sync_threads();  // the next tile rewrites warp_sums
  return sums;
}
}  // namespace schedule_scan

// The walk as positions. With P[e] the cost of sequences 0 .. e-1 (key blocks plus one overhead O
// each, so P strictly increases), T = P[batch], the share S = ceil(T / parts) and the payload
// L = S + O, the walk's position X = P[now_idx] + now_block after partition i is pos[i + 1], and
//   pos[i + 1] = P[e]    if a boundary P[e] lies in (pos[i] + S, pos[i] + L]  (the partition ends
//                        with sequence e - 1, maybe cutting nothing of e: a "snap" to boundary e),
//              = T       if pos[i] + L >= T (the batch is done; later partitions are idle),
//              = pos[i] + S  otherwise (a cut, unless that is a boundary itself).
// So between snaps the positions step by S, and the level y = pos[i] - i S is constant. A boundary e
// snapped to at column (partition) j gives the level y = P[e] - (j + 1) S in (0, (j + 1) O]; from
// there the next snap depends only on e: the first column c > j whose window
// (y + (c + 1) S, y + (c + 1) S + O] holds a boundary, or where the batch ends. The kernel
//  1. sums the costs (P, T, S);
//  2. places each boundary into the slots of the columns it can be snapped at: slot (k, c) holds the
//     boundary at level (k O, (k + 1) O] of column c, at most one since boundaries are >= O apart;
//     the bits of the non-empty slots of each row make the next snap from any level a few word
//     scans instead of a walk over the columns;
//  3. finds each boundary's next snap (boundary, columns ahead) from its first column, and the
//     start's (boundary 0, level 0);
//  4. composes that step with itself three times, follows the composite from the start (one load per
//     eight snaps), then expands each eighth into its snaps and the positions between them, in
//     parallel;
//  5. turns the positions into rows by binary searches (a row's sequences, its first piece's number,
//     the cuts before each sequence).
// The dependent chain is a few dozen instructions per pass plus one load per eight snaps, instead of
// one step per sequence and per partition.
namespace fast_schedule {
constexpr int kThreads = 1024;
constexpr int kPerThread = 4;  // consecutive sequences (and boundaries) per thread
static_assert(kThreads * kPerThread >= MaxBatchSize, "every sequence and boundary below MaxBatchSize has a thread");
constexpr int kMaxOverhead = 15;  // a slot is (boundary << 4) | offset, offset in [1, O]
static_assert(MaxBatchSize <= 4096, "a slot holds the boundary in 12 bits");
constexpr int kJumpLevels = 3;  // the chase follows 2^3 snaps per load
constexpr int kJump = 1 << kJumpLevels;
// A step: (boundary << 16) | columns ahead. Columns ahead of 2^3 steps stay below 2^3 x 161.
static_assert(kJump * (MaxFastSchedulerParts + 1) < (1 << 16), "columns ahead fit 16 bits");

TARN_HOST_DEVICE constexpr int round_up(int x, int m) { return (x + m - 1) / m * m; }

// Byte offsets into the dynamic shared memory of one launch (every array 16-byte aligned).
struct Layout {
  int prefix, pos, slots, rowmask, canon, steps, checkpoints, cut_seq, cut_before, scalars, bytes;
  int slot_stride, mask_words;  // slots per row (a multiple of 32), 32-bit mask words per row

  TARN_HOST_DEVICE static constexpr Layout of(int batch_size, int num_sm_parts) {
    Layout l{};
    const int parts = num_sm_parts > 0 ? num_sm_parts : 0, nodes = batch_size + 1;
    l.slot_stride = round_up(parts > 0 ? parts : 1, 32);
    l.mask_words = l.slot_stride / 32;
    int at = 0;
    const auto take = [&at](int bytes) {
      const int here = at;
      at += round_up(bytes, 16);
      return here;
    };
    l.prefix = take(8 * nodes);                                // P[0 .. batch]
    l.pos = take(8 * (parts + 1));                             // pos[0 .. parts]
    l.slots = take(2 * parts * l.slot_stride);                 // slot (k, c), row-major
    l.rowmask = take(4 * (parts + 2) * l.mask_words);          // rows 0 .. parts + 1
    l.canon = take(2 * nodes);                                 // first column of each boundary, or -1
    l.steps = take(4 * 3 * nodes);                             // one step, and two buffers of composites
    l.checkpoints = take(4 * (parts / kJump + 2));             // every eighth snap of the chase
    l.cut_seq = take(4 * (parts > 0 ? parts : 1));             // per partition: the cut sequence, or -1
    l.cut_before = take(4 * (parts + 1));                      // cuts among partitions before
    l.scalars = take(8 * 40);                                  // warp sums, totals, inverses, chase length
    l.bytes = at;
    return l;
  }
};

// floor(a / d) for 0 <= a < 2^50 and d >= 1, from d_inv = 1.0 / d: the float quotient is within
// one of the exact one, and one correction each way makes it exact.
TARN_DEVICE int64_t floor_div(int64_t a, int64_t d, double d_inv) {
  int64_t q = int64_t(double(a) * d_inv);
  if (q * d > a)
    --q;
  else if ((q + 1) * d <= a)
    ++q;
  return q;
}

// First index in [lo, hi) whose entry is greater than x (or at least x: lower_bound), hi if none;
// the entries are non-decreasing.
template <bool kOrEqual>
TARN_DEVICE int first_above(const int64_t* a, int lo, int hi, int64_t x) {
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (kOrEqual ? a[mid] >= x : a[mid] > x)
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

TARN_DEVICE void check_walk_end(int end_column, int num_sm_parts) {
  TARN_DEVICE_ASSERT_AT(TARN_REPORT_AT_SCHEDULER_WALK_END, end_column < num_sm_parts);
}
}  // namespace fast_schedule

// The reserved words of a metadata row, written so that a schedule is the same bytes every time.
TARN_DEVICE void clear_reserved_words(int* row) {
  for (int w = geometry::kMetadataWordsRead; w < TileSchedulerMetaDataSize; ++w) row[w] = 0;
}

TARN_KERNEL void TARN_LAUNCH_BOUNDS(1024, 1) get_mla_metadata_kernel(const Mla_metadata_params params) {
  using namespace fast_schedule;
  const int tid = int(hw::thread_idx()), lane = hw::lane_idx(), warp = hw::warp_idx();
  // The layout is sized by the capacity; the walk covers the units there are.
  const int capacity = params.batch_size;
  const int batch = params.batch_size_ptr != nullptr ? *params.batch_size_ptr : capacity;
  const int block_size_n = params.block_size_n;
  const int overhead = params.fixed_overhead_num_blocks, parts = params.num_sm_parts;
  const int* seqlens_k_ptr = params.seqlens_k_ptr;
  int* metadata = params.tile_scheduler_metadata_ptr;
  const auto write_row = [&](int i, int begin_idx, int begin_seqlen, int end_idx, int end_seqlen, int begin_split) {
    const int4 row = {begin_idx, begin_seqlen, end_idx, end_seqlen};  // words 0-3
    *reinterpret_cast<int4*>(metadata + i * TileSchedulerMetaDataSize) = row;
    metadata[i * TileSchedulerMetaDataSize + geometry::kMetadataBeginNSplitIdx] = begin_split;
    clear_reserved_words(metadata + i * TileSchedulerMetaDataSize);
  };
  if (batch == 0) {  // every row idle (begin_idx 0 >= batch_size 0), no sequence to end with or cut
    for (int i = tid; i < parts; i += kThreads) {
      write_row(i, 0, 0, -1, 0, 0);
      metadata[i * TileSchedulerMetaDataSize + geometry::kMetadataSplitSeq] = -1;
    }
    if (tid == 0) params.num_splits_ptr[0] = 0;
    return;
  }
  TARN_DEVICE_ASSERT(1 <= overhead && overhead <= kMaxOverhead);
  if (parts < 1) {  // no partition to place the batch in: the walk cannot end
    if (tid == 0) check_walk_end(0, parts);
    return;
  }
  const Layout lay = Layout::of(capacity, parts);
  unsigned char* smem = hw::dynamic_smem<unsigned char>();
  int64_t* prefix = reinterpret_cast<int64_t*>(smem + lay.prefix);
  int64_t* pos = reinterpret_cast<int64_t*>(smem + lay.pos);
  uint16_t* slots = reinterpret_cast<uint16_t*>(smem + lay.slots);
  uint32_t* rowmask = reinterpret_cast<uint32_t*>(smem + lay.rowmask);
  int16_t* canon = reinterpret_cast<int16_t*>(smem + lay.canon);
  uint32_t* step = reinterpret_cast<uint32_t*>(smem + lay.steps);
  uint32_t* composite[2] = {step + (capacity + 1), step + 2 * (capacity + 1)};
  uint32_t* checkpoints = reinterpret_cast<uint32_t*>(smem + lay.checkpoints);
  int* cut_seq = reinterpret_cast<int*>(smem + lay.cut_seq);
  int* cut_before = reinterpret_cast<int*>(smem + lay.cut_before);
  int64_t* warp_sums = reinterpret_cast<int64_t*>(smem + lay.scalars);       // 32 entries
  int64_t* totals = warp_sums + hw::kWarpSize;                               // T, S, S / O
  double* inverses = reinterpret_cast<double*>(totals + 3);                   // 1 / S, 1 / L
  int* chase_length = reinterpret_cast<int*>(inverses + 2);
  const int stride = lay.slot_stride, words = lay.mask_words;
  const int first = kPerThread * tid;  // this thread's sequences and boundaries: first .. first + 3

  // 1. Costs and their prefix sums. A positive length's ceiling as (n - 1) / b + 1 cannot overflow
  // near 2^31; a length of 0 or less is an empty sequence.
  for (int i = tid; i < parts * stride / 8; i += kThreads) reinterpret_cast<uint4*>(slots)[i] = uint4{0, 0, 0, 0};
  int64_t before[kPerThread + 1];  // P[first .. first + 4]
  {
    int64_t cost[kPerThread], sum = 0;
#pragma unroll
    for (int k = 0; k < kPerThread; ++k) {
      const int b = first + k;
      const int n = b < batch ? seqlens_k_ptr[b] : 0;
      cost[k] = b < batch ? int64_t(n > 0 ? (n - 1) / block_size_n + 1 : 0) + overhead : 0;
      sum += cost[k];
    }
    const int64_t inclusive = schedule_scan::warp_inclusive_sum(sum, lane);
    if (lane == hw::kWarpSize - 1) warp_sums[warp] = inclusive;
    hw::sync_threads();
    if (warp == 0) {
      const int64_t all = schedule_scan::warp_inclusive_sum(warp_sums[lane], lane);
      warp_sums[lane] = all;
      if (lane == hw::kWarpSize - 1) {
        // S and L from T exactly; their inverses serve the many divisions by them below.
        const int64_t share = (all + parts - 1) / parts;
        totals[0] = all, totals[1] = share, totals[2] = share / overhead;
        inverses[0] = 1.0 / double(share), inverses[1] = 1.0 / double(share + overhead);
      }
    }
    hw::sync_threads();
    before[0] = (warp > 0 ? warp_sums[warp - 1] : 0) + inclusive - sum;
#pragma unroll
    for (int k = 0; k < kPerThread; ++k) before[k + 1] = before[k] + cost[k];
    if (tid == 0) prefix[0] = 0;
#pragma unroll
    for (int k = 1; k <= kPerThread; ++k)
      if (first + k <= batch) prefix[first + k] = before[k];
  }
  const int64_t total = totals[0], share = totals[1], share_rows = totals[2], payload = share + overhead;
  const int share_rest = int(share - share_rows * overhead);  // S = share_rows O + share_rest
  const double share_inv = inverses[0], payload_inv = inverses[1];

  // 2. Slots. Boundary e (1 <= e < batch) can be snapped at column m - 1 when
  // m S < P[e] <= m L, at level z = P[e] - m S in (0, m O]; boundary 0 is the start, boundary
  // `batch` the end, which the walk reaches by its own test.
#pragma unroll
  for (int k = 0; k < kPerThread; ++k) {
    const int e = first + k;
    if (e > batch) break;
    canon[e] = -1;
    if (e == 0 || e == batch) continue;
    const int64_t p = before[k];
    const int64_t m_lo = floor_div(p + payload - 1, payload, payload_inv);
    const int64_t m_last = floor_div(p - 1, share, share_inv);
    const int m_hi = int(m_last < parts ? m_last : parts);
    if (m_lo > m_hi) continue;
    canon[e] = int16_t(m_lo - 1);
    // z - 1 = row O + rest; each next column lowers z by S = share_rows O + share_rest.
    const int z = int(p - m_lo * share);
    int64_t row = (z - 1) / overhead;
    int rest = z - 1 - int(row) * overhead;
    for (int m = int(m_lo); m <= m_hi; ++m) {
      slots[row * stride + m - 1] = uint16_t((e << 4) | (rest + 1));
      row -= share_rows, rest -= share_rest;
      if (rest < 0) rest += overhead, --row;
    }
  }
  hw::sync_threads();
  for (int w = tid; w < (parts + 2) * words; w += kThreads) {
    const int row = w / words, c0 = (w % words) * 32;
    uint32_t bits = 0;
    if (row < parts) {
      const uint4* q = reinterpret_cast<const uint4*>(slots + row * stride + c0);
#pragma unroll
      for (int v = 0; v < 4; ++v) {
        const uint4 x = q[v];
        const uint32_t halves[4] = {x.x, x.y, x.z, x.w};
#pragma unroll
        for (int h = 0; h < 4; ++h) {
          bits |= uint32_t((halves[h] & 0xffffu) != 0) << (8 * v + 2 * h);
          bits |= uint32_t((halves[h] >> 16) != 0) << (8 * v + 2 * h + 1);
        }
      }
    }
    rowmask[w] = bits;
  }
  hw::sync_threads();

  // 3. Each boundary's next snap, from its first column j (the start: column -1, level 0).
#pragma unroll
  for (int k = 0; k < kPerThread; ++k) {
    const int e = first + k;
    if (e > batch) break;
    uint32_t next = uint32_t(e) << 16;  // the end, and boundaries no partition can end at, stay put
    if (e < batch && (e == 0 || canon[e] >= 0)) {
      const int j = e == 0 ? -1 : canon[e];
      const int y = e == 0 ? 0 : int(before[k] - int64_t(j + 1) * share);
      const int kq = y / overhead, s = y - kq * overhead;  // the window (y, y + O] spans rows kq, kq + 1
      // The first column where the batch ends: y + (c + 1) S + O >= T.
      const int64_t need = total - overhead - y;
      int end_column = j + 1;
      if (need > 0) {
        const int c = int(floor_div(need + share - 1, share, share_inv)) - 1;
        if (c > end_column) end_column = c;
      }
      if (end_column > parts - 1) end_column = parts - 1;
      // Candidates: the columns in [j + 1, end_column) whose slot in row kq or kq + 1 is taken.
      const int c_lo = j + 1, c_hi = end_column;
      int hit = batch, hit_column = end_column;
      for (int w = c_lo >> 5; hit == batch && 32 * w < c_hi; ++w) {
        uint32_t bits = rowmask[kq * words + w] | (s > 0 ? rowmask[(kq + 1) * words + w] : 0u);
        if (32 * w < c_lo) bits &= ~0u << (c_lo - 32 * w);
        if (c_hi - 32 * w < 32) bits &= (1u << (c_hi - 32 * w)) - 1;
        while (bits != 0) {
          const int c = 32 * w + hw::lowest_set_bit(bits);
          bits &= bits - 1;
          const uint32_t below = kq < parts ? slots[kq * stride + c] : 0u;
          const uint32_t above = s > 0 && kq + 1 < parts ? slots[(kq + 1) * stride + c] : 0u;
          if (below != 0 && int(below & 15) > s) {
            hit = int(below >> 4), hit_column = c;
            break;
          }
          if (above != 0 && int(above & 15) <= s) {
            hit = int(above >> 4), hit_column = c;
            break;
          }
        }
      }
      next = (uint32_t(hit) << 16) | uint32_t(hit_column - j);
    }
    step[e] = next;
  }
  hw::sync_threads();

  // 4. Composites of 2, 4 and 8 steps, the chase over them, and its expansion into positions.
  for (int level = 0; level < kJumpLevels; ++level) {
    const uint32_t* from = level == 0 ? step : composite[(level - 1) & 1];
    uint32_t* to = composite[level & 1];
#pragma unroll
    for (int k = 0; k < kPerThread; ++k) {
      const int e = first + k;
      if (e > batch) break;
      const uint32_t a = from[e], b = from[a >> 16];
      to[e] = (b & 0xffff0000u) | ((a & 0xffffu) + (b & 0xffffu));
    }
    hw::sync_threads();
  }
  if (tid == 0) {
    const uint32_t* jump = composite[(kJumpLevels - 1) & 1];
    int node = 0, column = -1, n = 0;
    checkpoints[n++] = uint32_t(column + 1);
    while (node != batch && n < parts / kJump + 2) {  // every step moves at least one column
      const uint32_t x = jump[node];
      node = int(x >> 16), column += int(x & 0xffffu);
      checkpoints[n++] = (uint32_t(node) << 16) | uint32_t(column + 1);
    }
    check_walk_end(node == batch ? column : parts, parts);
    chase_length[0] = n;
    pos[0] = 0;
  }
  hw::sync_threads();
  for (int k = tid; k < chase_length[0]; k += kThreads) {
    int node = int(checkpoints[k] >> 16), column = int(checkpoints[k] & 0xffffu) - 1;
    for (int h = 0; h < kJump && node != batch; ++h) {
      const uint32_t x = step[node];
      const int to = int(x >> 16), to_column = column + int(x & 0xffffu);
      const int64_t from_pos = prefix[node];
      for (int c = column + 1; c < to_column; ++c) pos[c + 1] = from_pos + int64_t(c - column) * share;
      if (to == batch) {
        for (int c = to_column; c < parts; ++c) pos[c + 1] = total;
      } else {
        pos[to_column + 1] = prefix[to];
      }
      node = to, column = to_column;
    }
  }
  hw::sync_threads();

  // 5. Rows: partition i runs from pos[i] to pos[i + 1].
  for (int i = tid; i < parts; i += kThreads) {
    const int64_t from = pos[i], to = pos[i + 1];
    int begin_idx = batch, begin_seqlen = 0, begin_split = 0;  // idle: past the batch
    if (from < total) {
      begin_idx = first_above<false>(prefix, 0, batch, from) - 1;
      const int64_t start = prefix[begin_idx];
      begin_seqlen = int(from - start) * block_size_n;
      // Partitions from the one that covers the sequence's start to this one each cut it once.
      if (from != start) begin_split = i - (first_above<false>(pos, 1, parts + 1, start) - 1);
    }
    const int end_idx = first_above<true>(prefix, 0, batch + 1, to) - 1;  // to > 0: the batch is not empty
    const bool cut = to != prefix[end_idx + 1];
    const int end_seqlen = cut ? int(to - prefix[end_idx]) * block_size_n : seqlens_k_ptr[end_idx];
    write_row(i, begin_idx, begin_seqlen, end_idx, end_seqlen, begin_split);
    cut_seq[i] = cut ? end_idx : -1;
  }
  hw::sync_threads();
  // The cuts before each partition, and the list of cut sequences (a sequence's cuts end
  // consecutive partitions): one warp, ceil(parts / 32) partitions per lane.
  if (warp == 0) {
    const int per_lane = (parts + hw::kWarpSize - 1) / hw::kWarpSize, lo = lane * per_lane;
    const int hi = lo + per_lane < parts ? lo + per_lane : parts;
    int cuts = 0, firsts = 0;
    for (int i = lo; i < hi; ++i) {
      cuts += cut_seq[i] >= 0;
      firsts += cut_seq[i] >= 0 && (i == 0 || cut_seq[i - 1] != cut_seq[i]);
    }
    const int cuts_incl = schedule_scan::warp_inclusive_sum(cuts, lane);
    const int firsts_incl = schedule_scan::warp_inclusive_sum(firsts, lane);
    int cuts_before = cuts_incl - cuts, rank = firsts_incl - firsts;
    for (int i = lo; i < hi; ++i) {
      cut_before[i] = cuts_before;
      if (cut_seq[i] >= 0) {
        ++cuts_before;
        if (i == 0 || cut_seq[i - 1] != cut_seq[i])
          metadata[rank++ * TileSchedulerMetaDataSize + geometry::kMetadataSplitSeq] = cut_seq[i];
      }
    }
    const int all_cuts = hw::shfl_sync(hw::kFullWarpMask, cuts_incl, hw::kWarpSize - 1);
    const int all_firsts = hw::shfl_sync(hw::kFullWarpMask, firsts_incl, hw::kWarpSize - 1);
    if (lane == 0) cut_before[parts] = all_cuts;
    for (int i = all_firsts + lane; i < parts; i += hw::kWarpSize)
      metadata[i * TileSchedulerMetaDataSize + geometry::kMetadataSplitSeq] = -1;
  }
  hw::sync_threads();
  // num_splits[b] = b + the cuts of the partitions that end before sequence b begins.
#pragma unroll
  for (int k = 0; k < kPerThread; ++k) {
    const int b = first + k;
    if (b > batch) break;
    params.num_splits_ptr[b] = b + cut_before[first_above<true>(pos + 1, 0, parts, before[k])];
  }
}

// The same schedule for any batch, without per-sequence state in shared memory. With P[j] the cost
// of sequences 0 .. j-1 (key blocks plus one overhead each) and X = P[now_idx] + now_block the walk's
// position, a partition finishes every sequence e with P[e] <= X + payload (costs are positive, so
// a walk in batch order stops at the first that does not fit), then cuts the next one where the
// share runs out. So the walk takes one search of P per partition instead of one step per sequence, and
// a sequence's prefix entry is j + (cuts in sequences before j). The scratch holds P (int64: a large
// batch of long sequences outgrows 32 bits) and the list of cut sequences.
namespace large_schedule {
constexpr int kThreads = 1024;
constexpr int kPerThread = 4;  // consecutive sequences per thread and tile of the prefix sum
constexpr int kTile = kThreads * kPerThread;

TARN_DEVICE int warp_count(bool flag) {
  int n = flag;
  for (int offset = 16; offset >= 1; offset /= 2) n += hw::shfl_xor_sync(hw::kFullWarpMask, n, offset);
  return n;
}
}  // namespace large_schedule

TARN_KERNEL void TARN_LAUNCH_BOUNDS(1024, 1) get_mla_metadata_large_kernel(const Mla_metadata_params params) {
  using namespace large_schedule;
  TARN_STATIC_SHARED(int64_t, warp_sums, hw::kWarpSize);
  TARN_STATIC_SHARED(int, num_cuts_shared, 1);
  const int tid = int(hw::thread_idx()), lane = hw::lane_idx(), warp = hw::warp_idx();
  const int capacity = params.batch_size;  // the scratch layout's; the walk covers the units there are
  const int batch_size = params.batch_size_ptr != nullptr ? *params.batch_size_ptr : capacity;
  const int block_size_n = params.block_size_n;
  const int overhead = params.fixed_overhead_num_blocks, num_sm_parts = params.num_sm_parts;
  const int* seqlens_k_ptr = params.seqlens_k_ptr;
  int64_t* cost_prefix = params.scratch_ptr;             // P[0 .. batch_size]
  int64_t* cut_seq = params.scratch_ptr + capacity + 1;  // at most num_sm_parts - 1 entries

  // 1. P, one tile of kTile sequences at a time. The counts cannot overflow (as the ceiling of a
  // length near 2^31 would) and a negative length counts as an empty sequence, so that every cost
  // is at least the overhead and P strictly increases.
  if (tid == 0) cost_prefix[0] = 0;
  int64_t running = 0;
  for (int base = 0; base < batch_size; base += kTile) {
    int cost[kPerThread];
    int64_t sum = 0;
#pragma unroll
    for (int k = 0; k < kPerThread; ++k) {
      const int b = base + kPerThread * tid + k;
      const int n = b < batch_size ? seqlens_k_ptr[b] : 0;
      cost[k] = b < batch_size ? (n > 0 ? n / block_size_n + (n % block_size_n != 0) : 0) + overhead : 0;
      sum += cost[k];
    }
    const schedule_scan::TileSums sums = schedule_scan::block_exclusive_sum(sum, warp_sums, lane, warp);
    int64_t prefix = running + sums.before;
#pragma unroll
    for (int k = 0; k < kPerThread; ++k) {
      const int b = base + kPerThread * tid + k;
      prefix += cost[k];
      if (b < batch_size) cost_prefix[b + 1] = prefix;
    }
    running += sums.total;
  }
  hw::sync_threads();  // the walk reads every thread's prefix entries

  // 2. The walk, by warp 0 with uniform state: one 32-way search of P per partition.
  if (warp == 0) {
    const int64_t payload = num_sm_parts >= 1 ? (running + num_sm_parts - 1) / num_sm_parts + overhead : 0;
    int now_idx = 0, now_block = 0, now_n_split_idx = 0, num_cuts = 0;
    int64_t pos = 0;  // P[now_idx] + now_block
    for (int i = 0; i < num_sm_parts; ++i) {
      int4 row;  // words 0-3: begin_idx, begin_seqlen, end_idx, end_seqlen
      row.x = now_idx, row.y = now_block * block_size_n;
      const int begin_n_split_idx = now_n_split_idx;
      if (now_idx < batch_size) {
        const int64_t limit = pos + payload;
        // The last e with P[e] <= limit; every finished sequence costs at least the overhead.
        const int64_t most = overhead > 0 ? payload / overhead : int64_t(batch_size);
        int lo = now_idx, hi = most < batch_size - now_idx ? now_idx + int(most) : batch_size;
        while (lo < hi) {
          const int step = (hi - lo + hw::kWarpSize - 1) / hw::kWarpSize;
          const int probe = lo + step * (lane + 1);
          lo += step * warp_count(probe <= hi && cost_prefix[probe] <= limit);
          hi = lo + step - 1 < hi ? lo + step - 1 : hi;
        }
        if (lo > now_idx) now_idx = lo, now_block = 0, now_n_split_idx = 0, pos = cost_prefix[lo];
        // Cut: take what the share still pays for beyond the piece's overhead, if anything.
        const int64_t remain_payload = limit - pos;
        if (now_idx < batch_size && remain_payload - overhead > 0) {
          now_block += int(remain_payload - overhead);
          ++now_n_split_idx;
          pos += remain_payload - overhead;
          if (lane == 0) cut_seq[num_cuts] = now_idx;
          ++num_cuts;
        }
      }
      row.z = now_block > 0 ? now_idx : now_idx - 1;
      row.w = now_block > 0 ? now_block * block_size_n : (now_idx > 0 ? seqlens_k_ptr[now_idx - 1] : 0);
      if (lane == 0) {
        *reinterpret_cast<int4*>(params.tile_scheduler_metadata_ptr + i * TileSchedulerMetaDataSize) = row;
        params.tile_scheduler_metadata_ptr[i * TileSchedulerMetaDataSize + geometry::kMetadataBeginNSplitIdx] =
            begin_n_split_idx;
        clear_reserved_words(params.tile_scheduler_metadata_ptr + i * TileSchedulerMetaDataSize);
      }
    }
    if (lane == 0) num_cuts_shared[0] = num_cuts;
  }
  hw::sync_threads();  // the prefix entries read the cut list

  // 3. The list of cut sequences (each once, in batch order; -1 past the last), and
  // num_splits[j] = j + (cuts in sequences before j); each thread's j ascend, so does its count.
  const int num_cuts = num_cuts_shared[0];
  if (tid == 0) {
    int rank = 0;
    for (int c = 0; c < num_cuts; ++c)
      if (c == 0 || cut_seq[c] != cut_seq[c - 1])
        params.tile_scheduler_metadata_ptr[rank++ * TileSchedulerMetaDataSize + geometry::kMetadataSplitSeq] =
            int(cut_seq[c]);
    for (; rank < num_sm_parts; ++rank)
      params.tile_scheduler_metadata_ptr[rank * TileSchedulerMetaDataSize + geometry::kMetadataSplitSeq] = -1;
  }
  int cuts_before = 0;
  for (int j = tid; j <= batch_size; j += kThreads) {
    while (cuts_before < num_cuts && cut_seq[cuts_before] < j) ++cuts_before;
    params.num_splits_ptr[j] = j + cuts_before;
  }
}

// The work units of packed queries: every 64-row query tile of every sequence, in sequence order,
// each with its sequence's key length, so that the walk above balances key blocks times query tiles.
// The offsets are clamped as the attention kernel clamps them; units past the capacity (only offsets
// that are not a packing of the call's tokens make more) are dropped.
namespace schedule_units {
constexpr int kThreads = 1024;
constexpr int kPerThread = 4;  // consecutive sequences per thread and tile of the prefix sum
constexpr int kTile = kThreads * kPerThread;
}  // namespace schedule_units

TARN_KERNEL void TARN_LAUNCH_BOUNDS(1024, 1) get_mla_units_kernel(const Mla_units_params params) {
  using namespace schedule_units;
  TARN_STATIC_SHARED(int64_t, warp_sums, hw::kWarpSize);
  const int tid = int(hw::thread_idx()), lane = hw::lane_idx(), warp = hw::warp_idx();
  const int* cu = params.cu_seqlens_q_ptr;
  const int total_q = params.total_q, capacity = params.capacity;
  int64_t running = 0;  // units of the tiles before
  for (int base = 0; base < params.num_seqs; base += kTile) {
    int64_t tiles[kPerThread], sum = 0;
    int first_row[kPerThread], rows[kPerThread];  // of the sequence's folded rows
#pragma unroll
    for (int k = 0; k < kPerThread; ++k) {
      const int b = base + kPerThread * tid + k;
      tiles[k] = 0, first_row[k] = rows[k] = 0;
      if (b < params.num_seqs) {
        const int lo = cu[b], hi = cu[b + 1];
        const int begin = clamped_into(lo, 0, total_q);
        const int end = clamped_into(hi, begin, total_q);
        first_row[k] = begin * params.ngroups, rows[k] = (end - begin) * params.ngroups;
        tiles[k] = (rows[k] + geometry::kBlockM - 1) / geometry::kBlockM;
      }
      sum += tiles[k];
    }
    const schedule_scan::TileSums sums = schedule_scan::block_exclusive_sum(sum, warp_sums, lane, warp);
    int64_t first = running + sums.before;
#pragma unroll
    for (int k = 0; k < kPerThread; ++k) {
      const int b = base + kPerThread * tid + k;
      if (tiles[k] > 0) {
        const int seqlen_k = params.seqlens_k_ptr[b];
        for (int64_t tile = 0; tile < tiles[k] && first + tile < capacity; ++tile) {
          const int4 record = {b, first_row[k] + 64 * int(tile), rows[k] - 64 * int(tile), seqlen_k};
          reinterpret_cast<int4*>(params.unit_rows_ptr)[first + tile] = record;
          params.unit_seqlens_k_ptr[first + tile] = seqlen_k;
        }
      }
      first += tiles[k];
    }
    running += sums.total;
  }
  if (tid == 0) params.count_ptr[0] = int(running < capacity ? running : capacity);
}

TARN_KERNEL_NAMESPACE_END

void get_mla_units_func(Mla_units_params& params, cudaStream_t stream) {
  TARN_LAUNCH(tarn::get_mla_units_kernel, dim3(1), dim3(tarn::schedule_units::kThreads), 0, stream, params);
  TARN_CUDA_CHECK(TARN_REPORT_AT_SCHEDULER_LAUNCH, tarn::rt::cudaGetLastError());
}

void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t stream) {
  if (metadata_needs_scratch(params.batch_size, params.num_sm_parts)) {
    TARN_LAUNCH(tarn::get_mla_metadata_large_kernel, dim3(1), dim3(tarn::large_schedule::kThreads), 0, stream, params);
  } else {
    const int smem_size = tarn::fast_schedule::Layout::of(params.batch_size, params.num_sm_parts).bytes;
    // The attribute is the process's, not the call's: every call sets the same value, the layout of
    // the largest batch and partition count this kernel schedules (every array grows with both), so
    // a call on another thread can never lower it between this call's setting and its launch.
    constexpr int kMostSmem = tarn::fast_schedule::Layout::of(MaxBatchSize - 1, MaxFastSchedulerParts).bytes;
    static_assert(kMostSmem <= 227 * 1024, "the largest shared-memory schedule fits one SM90 block");
    TARN_CUDA_CHECK(TARN_REPORT_AT_SCHEDULER_SMEM_ATTRIBUTE,
                    tarn::rt::cudaFuncSetAttribute(&tarn::get_mla_metadata_kernel,
                                                   cudaFuncAttributeMaxDynamicSharedMemorySize, kMostSmem));
    TARN_LAUNCH(tarn::get_mla_metadata_kernel, dim3(1), dim3(tarn::fast_schedule::kThreads), smem_size, stream, params);
  }
  // A refused launch configuration shows up here.
  TARN_CUDA_CHECK(TARN_REPORT_AT_SCHEDULER_LAUNCH, tarn::rt::cudaGetLastError());
}
