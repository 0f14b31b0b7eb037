// The fixed geometry of the kernels and of the schedule they share: the head sizes the instances are
// built for, the key block every loop and the scheduler count in, and the metadata row between the
// scheduler and the attention kernel. Named once here for the host entry, the kernels' instances and
// the Python package (the build writes tarn_mla/_geometry.py from this header, generators/geometry_py.cpp), so
// the header includes nothing: not CUDA, not torch, not CuTe.
#pragma once

namespace tarn::geometry {

// Query and key vectors: the 512-element latent followed by the 64-element rotary key that all heads
// share. The products and the shared-memory tiles are laid out for exactly this size.
constexpr int kHeadDim = 576;
// Values are the first kHeadDimV columns of a key row (the latent): 4 value columns for each of the
// combine kernel's 128 threads, 256 for each of the attention kernel's two output warpgroups.
constexpr int kHeadDimV = 512;
static_assert(kHeadDimV <= kHeadDim, "values are a prefix of the key row");

// An FP8 cache of scaled rows holds, per token and key head, one row of kScaledRowBytes: the
// kHeadDimV latent values in e4m3 (bytes 0-511), one float32 scale per kScaleGroupColumns of them
// (bytes 512-527, scale g for latent columns 128 g to 128 g + 127), then the rotary part in bfloat16
// (bytes 528-655). Real latent values are e4m3 x their group's scale. Rows are 16-byte multiples, so
// every part of a row is reached in aligned 8- and 16-byte accesses.
constexpr int kScaleGroupColumns = 128;
constexpr int kScaleGroups = kHeadDimV / kScaleGroupColumns;
constexpr int kScaledRowScalesOffset = kHeadDimV;
constexpr int kScaledRowRopeOffset = kScaledRowScalesOffset + 4 * kScaleGroups;
constexpr int kScaledRowBytes = kScaledRowRopeOffset + 2 * (kHeadDim - kHeadDimV);
static_assert(kScaledRowBytes == 656 && kScaledRowBytes % 16 == 0 && kScaledRowRopeOffset % 16 == 0,
              "rows of 656 bytes whose scales and rotary part start on 16-byte boundaries");

// The forms of a key cache, told apart by the key cache's dtype and last dimension: rows of the
// query's 16-bit type (kHeadDim wide), e4m3 rows with one float32 scale for the whole cache
// (kHeadDim wide), and scaled rows (kScaledRowBytes wide, uint8 or e4m3 storage). The attention
// record carries the call's form, and the launcher dispatches on it alone.
enum class CacheForm : int { kQueryType = 0, kE4m3PerTensor = 1, kE4m3ScaledRows = 2 };

// Keys per key block: one iteration of the attention kernel's loop, whatever the page size, and the
// unit in which the scheduler measures a sequence and cuts it (cuts fall on block boundaries).
constexpr int kBlockN = 64;
// Folded query rows per query tile: one attention block of each tile, so each tile claims its own
// share of the multiprocessors when get_mla_metadata sizes the partitions.
constexpr int kBlockM = 64;

// The attention kernel's 64-row tiles in shared memory (the query's and the keys'): a row's kHeadDim
// 16-bit elements are kTileSubTiles sub-tiles of kSubTileColumns columns, each sub-tile row one
// 128-byte swizzled run of 16-byte chunks (8 elements). The values are the first kValueSubTiles.
constexpr int kSubTileColumns = 64;
constexpr int kTileSubTiles = kHeadDim / kSubTileColumns;
constexpr int kValueSubTiles = kHeadDimV / kSubTileColumns;
static_assert(kHeadDim % kSubTileColumns == 0 && kHeadDimV % kSubTileColumns == 0, "whole sub-tiles");
// The output product: warpgroup w computes kWarpgroupValueColumns value columns from column
// w * kWarpgroupValueColumns on, kWarpgroupSubTiles sub-tiles of the key tile.
constexpr int kOutputWarpgroups = 2;
constexpr int kWarpgroupValueColumns = kHeadDimV / kOutputWarpgroups;
constexpr int kWarpgroupSubTiles = kWarpgroupValueColumns / kSubTileColumns;
// The loader's 128 threads move a tile's 64 rows eight threads a row: thread t owns rows t / 8 + 16 g
// for g below kLoaderRowGroups.
constexpr int kLoaderRowGroups = 4;

// The scheduler's cost of one piece of a sequence, in key blocks, beside the blocks themselves: the
// work a piece does once (its query tile and first key tile, which nothing overlaps, and its
// epilogue). A partition's share pays it for every piece, so a cut takes blocks only where the share
// left pays for more than it.
constexpr int kFixedOverheadNumBlocks = 5;

// Int32 words per tile-scheduler metadata row: 32 bytes, so a row is 16-byte aligned and its first
// four words are one vector access. Words 0-5 are written by the scheduler: words 0-4 (partition
// p's range) are read by the attention kernel, word 5 of row p by the combine kernel (the p-th
// sequence the schedule cuts, in batch order, or -1 past the last: a batch cuts fewer sequences
// than it has partitions). Words 6-7 are reserved: written 0, read by nobody.
constexpr int kMetadataWords = 8;
constexpr int kMetadataBeginIdx = 0;          // first sequence (work unit) of the partition
constexpr int kMetadataBeginSeqlen = 1;       // first key of it: a multiple of kBlockN
constexpr int kMetadataEndIdx = 2;            // last sequence of the partition
constexpr int kMetadataEndSeqlen = 3;         // end key of it: its length, or a multiple of kBlockN
constexpr int kMetadataBeginNSplitIdx = 4;    // piece number of the first sequence's piece
constexpr int kMetadataSplitSeq = 5;          // the row's entry of the list of cut sequences
constexpr int kMetadataWordsRead = 6;
static_assert(kMetadataBeginIdx == 0 && kMetadataBeginSeqlen == 1 && kMetadataEndIdx == 2 && kMetadataEndSeqlen == 3,
              "words 0-3 are one int4 in both the scheduler's store and the kernel's load");
static_assert(kMetadataWordsRead <= kMetadataWords && kMetadataWords * 4 % 16 == 0,
              "rows are 16-byte aligned: the metadata is moved in 16-byte accesses");

}  // namespace tarn::geometry
