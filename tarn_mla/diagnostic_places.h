// Where the library's diagnostics say they come from. A caller matches a check failure by its
// message, function, file and line, and a launch-path report or a device assertion by its file and
// line, so each of these places is fixed data, named here once, whatever file or line the check
// itself has now. A place is a macro of string and integer literals: the GPU build formats device
// assertions at compile time.
//
// Check failures: TARN_CHECK_AT_* expand to (function, file, line); reports: TARN_REPORT_AT_* to
// (file, line). The parentheses keep a place one macro argument when an enclosing macro passes it on;
// read them with TARN_PLACE_FUNCTION/_CHECK_FILE/_CHECK_LINE and TARN_PLACE_FILE/_LINE.
#pragma once

#define TARN_PLACE_FUNCTION(place) TARN_PLACE_FUNCTION_ place
#define TARN_PLACE_FUNCTION_(function, file, line) function
#define TARN_PLACE_CHECK_FILE(place) TARN_PLACE_CHECK_FILE_ place
#define TARN_PLACE_CHECK_FILE_(function, file, line) file
#define TARN_PLACE_CHECK_LINE(place) TARN_PLACE_CHECK_LINE_ place
#define TARN_PLACE_CHECK_LINE_(function, file, line) line
#define TARN_PLACE_FILE(place) TARN_PLACE_FILE_ place
#define TARN_PLACE_FILE_(file, line) file
#define TARN_PLACE_LINE(place) TARN_PLACE_LINE_ place
#define TARN_PLACE_LINE_(file, line) line

#define TARN_API_FILE_ "tarn_mla/tarn_mla_api.cpp"
#define TARN_METADATA_ "get_mla_metadata", TARN_API_FILE_
#define TARN_FORWARD_ "mha_fwd_kvcache_mla", TARN_API_FILE_

// ---- get_mla_metadata -------------------------------------------------------------------------
#define TARN_CHECK_AT_SEQLENS_ON_DEVICE (TARN_METADATA_, 24)
#define TARN_CHECK_AT_SEQLENS_CONTIGUOUS (TARN_METADATA_, 25)
#define TARN_CHECK_AT_SEQLENS_INT32 (TARN_METADATA_, 26)
#define TARN_CHECK_AT_SEQLENS_SHAPE (TARN_METADATA_, 27)
#define TARN_CHECK_AT_BATCH_LIMIT (TARN_METADATA_, 29)
#define TARN_CHECK_AT_KV_HEADS_POSITIVE (TARN_METADATA_, 31)
#define TARN_CHECK_AT_HEADS_PER_KV_HEAD_POSITIVE (TARN_METADATA_, 33)
#define TARN_CHECK_AT_PARTITIONS_FOR_BATCH (TARN_METADATA_, 37)
#define TARN_CHECK_AT_METADATA_CU_SEQLENS_Q (TARN_METADATA_, 38)  // every check of packed queries' offsets

// ---- mha_fwd_kvcache_mla, in the order the checks are made ----------------------------------------
#define TARN_CHECK_AT_SM90 (TARN_FORWARD_, 73)
#define TARN_CHECK_AT_QUERY_AND_CACHE_DTYPE (TARN_FORWARD_, 77)
#define TARN_CHECK_AT_FP8_CACHE_DTYPES (TARN_FORWARD_, 78)  // e4m3 storage, 16-bit queries over it
#define TARN_CHECK_AT_INPUTS_ON_DEVICE (TARN_FORWARD_, 79)  // q, kcache, vcache
#define TARN_CHECK_AT_KCACHE_FORM (TARN_FORWARD_, 80)  // an 8-bit cache's last dimension: its form
#define TARN_CHECK_AT_QUERY_LAST_DIM_DENSE (TARN_FORWARD_, 81)
#define TARN_CHECK_AT_KCACHE_LAST_DIM_DENSE (TARN_FORWARD_, 82)
#define TARN_CHECK_AT_VCACHE_LAST_DIM_DENSE (TARN_FORWARD_, 83)
#define TARN_CHECK_AT_BLOCK_TABLE_ON_DEVICE (TARN_FORWARD_, 85)
#define TARN_CHECK_AT_BLOCK_TABLE_INT32 (TARN_FORWARD_, 86)
#define TARN_CHECK_AT_BLOCK_TABLE_LAST_DIM_DENSE (TARN_FORWARD_, 87)
#define TARN_CHECK_AT_QUERY_RANK (TARN_FORWARD_, 88)
#define TARN_CHECK_AT_HEAD_SIZE_MULTIPLE_OF_8 (TARN_FORWARD_, 94)
#define TARN_CHECK_AT_HEAD_SIZE_V_MULTIPLE_OF_32 (TARN_FORWARD_, 95)
#define TARN_CHECK_AT_KV_HEADS_PRESENT (TARN_FORWARD_, 100)
#define TARN_CHECK_AT_BATCH_POSITIVE (TARN_FORWARD_, 101)
#define TARN_CHECK_AT_HEADS_DIVIDE (TARN_FORWARD_, 102)
#define TARN_CHECK_AT_INDICES (TARN_FORWARD_, 105)  // every check of the index sets
#define TARN_CHECK_AT_CU_SEQLENS_Q (TARN_FORWARD_, 106)  // every check of packed queries' offsets
#define TARN_CHECK_AT_QUERY_ALIGNED (TARN_FORWARD_, 107)
#define TARN_CHECK_AT_FOLDED_QUERY_SHAPE (TARN_FORWARD_, 113)
#define TARN_CHECK_AT_KCACHE_SHAPE (TARN_FORWARD_, 114)
#define TARN_CHECK_AT_KV_HEADS_IN_GRID (TARN_FORWARD_, 117)
#define TARN_CHECK_AT_VCACHE_SHAPE (TARN_FORWARD_, 118)
#define TARN_CHECK_AT_KV_SCALE (TARN_FORWARD_, 119)  // every check of the dequantisation scale
#define TARN_CHECK_AT_BLOCK_TABLE_SHAPE (TARN_FORWARD_, 120)
#define TARN_CHECK_AT_PAGE_SIZE_POSITIVE (TARN_FORWARD_, 121)
#define TARN_CHECK_AT_KCACHE_ALIGNED (TARN_FORWARD_, 122)
#define TARN_CHECK_AT_KEY_LENGTHS_INT32 (TARN_FORWARD_, 123)
#define TARN_CHECK_AT_KEY_LENGTHS_ON_DEVICE (TARN_FORWARD_, 124)
#define TARN_CHECK_AT_KEY_LENGTHS_CONTIGUOUS (TARN_FORWARD_, 125)
#define TARN_CHECK_AT_KEY_LENGTHS_SHAPE (TARN_FORWARD_, 126)
#define TARN_CHECK_AT_KEY_POSITIONS_32_BIT (TARN_FORWARD_, 127)
#define TARN_CHECK_AT_QUERY_ROWS_32_BIT (TARN_FORWARD_, 128)
#define TARN_CHECK_AT_VALUES_IN_KEY_CACHE (TARN_FORWARD_, 129)
#define TARN_CHECK_AT_SOFTMAX_SCALE (TARN_FORWARD_, 130)
#define TARN_CHECK_AT_CP_GROUP (TARN_FORWARD_, 131)  // cp_world >= 1, cp_rank in [0, cp_world)
#define TARN_CHECK_AT_CP_GLOBAL_SEQLENS (TARN_FORWARD_, 132)  // every check of the global key lengths
#define TARN_CHECK_AT_LSE_BASE (TARN_FORWARD_, 133)
#define TARN_CHECK_AT_SINK_ON_DEVICE (TARN_FORWARD_, 134)
#define TARN_CHECK_AT_SINK (TARN_FORWARD_, 135)  // the sink's dtype and shape
#define TARN_CHECK_AT_METADATA_INT32 (TARN_FORWARD_, 171)
#define TARN_CHECK_AT_METADATA_ROW_WORDS (TARN_FORWARD_, 172)
#define TARN_CHECK_AT_METADATA_ON_DEVICE (TARN_FORWARD_, 173)
#define TARN_CHECK_AT_METADATA_LAYOUT (TARN_FORWARD_, 174)  // contiguous, 16-byte aligned
#define TARN_CHECK_AT_METADATA_ROWS (TARN_FORWARD_, 176)
#define TARN_CHECK_AT_NUM_SPLITS_INT32 (TARN_FORWARD_, 177)
#define TARN_CHECK_AT_NUM_SPLITS_ON_DEVICE (TARN_FORWARD_, 178)
#define TARN_CHECK_AT_NUM_SPLITS_CONTIGUOUS (TARN_FORWARD_, 179)
#define TARN_CHECK_AT_NUM_SPLITS_LENGTH (TARN_FORWARD_, 181)
#define TARN_CHECK_AT_HEAD_SIZE_576 (TARN_FORWARD_, 188)
#define TARN_CHECK_AT_QUERY_DTYPE (TARN_FORWARD_, 199)

// ---- launch-path reports of the attention call's launcher -------------------------------------------
#define TARN_KERNEL_FILE_ "tarn_mla/tarn_fwd_mla_kernel.h"
#define TARN_REPORT_AT_ATTENTION_SMEM_ATTRIBUTE (TARN_KERNEL_FILE_, 582)
#define TARN_REPORT_AT_ATTENTION_LAUNCH (TARN_KERNEL_FILE_, 585)
#define TARN_REPORT_AT_COMBINE_SPLITS (TARN_KERNEL_FILE_, 588)  // more partitions than any combine takes
#define TARN_REPORT_AT_COMBINE_LAUNCH (TARN_KERNEL_FILE_, 593)
#define TARN_REPORT_AT_VALUE_COLUMNS (TARN_KERNEL_FILE_, 599)
#define TARN_REPORT_AT_VALUES_IN_KEY_CACHE (TARN_KERNEL_FILE_, 600)
#define TARN_REPORT_AT_CACHE_FORM (TARN_KERNEL_FILE_, 601)  // a record of no known cache form

// ---- device assertions ----------------------------------------------------------------------------
#define TARN_REPORT_AT_COMBINE_PIECES (TARN_KERNEL_FILE_, 497)

// ---- the scheduler ---------------------------------------------------------------------------------
#define TARN_METADATA_FILE_ "tarn_mla/tarn_fwd_mla_metadata.cu"
#define TARN_REPORT_AT_SCHEDULER_WALK_END (TARN_METADATA_FILE_, 64)  // device assertion
#define TARN_REPORT_AT_SCHEDULER_SMEM_ATTRIBUTE (TARN_METADATA_FILE_, 74)
#define TARN_REPORT_AT_SCHEDULER_LAUNCH (TARN_METADATA_FILE_, 76)

// ---- merge_attention_states, in the order the checks are made ------------------------------------
#define TARN_MERGE_ "merge_attention_states", "tarn_mla/host/merge.cpp"
#define TARN_CHECK_AT_MERGE_STATES_PRESENT (TARN_MERGE_, 40)  // N >= 1
#define TARN_CHECK_AT_MERGE_SM90 (TARN_MERGE_, 41)
#define TARN_CHECK_AT_MERGE_STATES_LIMIT (TARN_MERGE_, 42)    // N <= 32
#define TARN_CHECK_AT_MERGE_LSE_COUNT (TARN_MERGE_, 43)       // one lse per out
#define TARN_CHECK_AT_MERGE_LSE_BASE (TARN_MERGE_, 44)
#define TARN_CHECK_AT_MERGE_ON_DEVICE (TARN_MERGE_, 45)       // every out, lse and the sink, on one device
#define TARN_CHECK_AT_MERGE_OUT_DTYPE (TARN_MERGE_, 46)       // the states' outs and the requested out dtype
#define TARN_CHECK_AT_MERGE_LSE_DTYPE (TARN_MERGE_, 47)
#define TARN_CHECK_AT_MERGE_OUT_SHAPE (TARN_MERGE_, 48)
#define TARN_CHECK_AT_MERGE_LSE_SHAPE (TARN_MERGE_, 49)
#define TARN_CHECK_AT_MERGE_SIZES_32_BIT (TARN_MERGE_, 50)
#define TARN_CHECK_AT_MERGE_SAME_STRIDES (TARN_MERGE_, 51)
#define TARN_CHECK_AT_MERGE_OUT_LAST_DIM_DENSE (TARN_MERGE_, 52)
#define TARN_CHECK_AT_MERGE_OUT_ALIGNED (TARN_MERGE_, 53)
#define TARN_CHECK_AT_MERGE_SINK (TARN_MERGE_, 54)

// ---- launch-path reports of the merge's launcher ---------------------------------------------------
#define TARN_MERGE_LAUNCH_FILE_ "tarn_mla/instances/merge_sm90.cu"
#define TARN_REPORT_AT_MERGE_ELEMENT_TYPES (TARN_MERGE_LAUNCH_FILE_, 11)  // a record of no known element types
#define TARN_REPORT_AT_MERGE_LAUNCH (TARN_MERGE_LAUNCH_FILE_, 20)

// ---- the operator library's registration ----------------------------------------------------------
#define TARN_REPORT_AT_LIBRARY ("torch-ext/torch_binding.cpp", 6)
