// The forward and scheduling entries fill the kernel records from their arguments; these tests run
// the entries against launchers that keep a copy of the record and stand in for the kernels by
// writing through it, so what a kernel would see and what the caller gets back can be compared. The
// platform (recording_platform.h) records which device was current when the entries read it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include <cutlass/numeric_types.h>
#include <torch/types.h>

#include "tarn_mla/host/platform.h"
#include "tarn_mla/tarn_mla.h"
#include "tarn_mla/host/api.h"

namespace {
std::vector<Tarn_fwd_mla_params> launches;
std::function<void(const Tarn_fwd_mla_params&)> kernels;  // what the stand-in kernels do
std::vector<Mla_metadata_params> metadata_launches;
}  // namespace

template <>
void run_mha_fwd_splitkv_mla<cutlass::bfloat16_t, 576>(Tarn_fwd_mla_params& params, cudaStream_t) {
  launches.push_back(params);
  if (kernels) kernels(params);
}
template <>
void run_mha_fwd_splitkv_mla<cutlass::half_t, 576>(Tarn_fwd_mla_params& params, cudaStream_t) {
  launches.push_back(params);
  if (kernels) kernels(params);
}
void get_mla_metadata_func(Mla_metadata_params& params, cudaStream_t) { metadata_launches.push_back(params); }
void get_mla_units_func(Mla_units_params&, cudaStream_t) {}

namespace {

struct Call {
  at::Tensor q, kcache, seqlens, block_table, metadata, num_splits;
  std::optional<at::Tensor> vcache;
};

Call make_call(int batch, int seqlen_q, int heads_q, int heads_k, at::ScalarType dtype = at::kHalf) {
  Call c;
  const auto f = torch::TensorOptions().dtype(at::kFloat);
  const auto i32 = torch::TensorOptions().dtype(at::kInt);
  c.q = torch::randn({batch, seqlen_q, heads_q, 576}, f).to(dtype);
  c.kcache = torch::randn({3 * batch, 64, heads_k, 576}, f).to(dtype);
  c.vcache = c.kcache.slice(-1, 0, 512);
  c.seqlens = torch::full({batch}, 100, i32);
  c.block_table = torch::arange(3 * batch, i32).view({batch, 3});
  c.metadata = torch::zeros({4, TileSchedulerMetaDataSize}, i32);
  c.num_splits = torch::zeros({batch + 1}, i32);
  return c;
}

at::Tensor folded_q;  // the query argument after the call: the entry rebinds it to the folded query
const c10::DispatchKeySet kDeviceCall{tarn::host::kDispatchKey};
const c10::DispatchKeySet kTracedCall{c10::DispatchKey::Meta};

std::vector<at::Tensor> run(Call& c, double scale = 0.125, bool causal = true) {
  launches.clear();
  folded_q = c.q;
  return mha_fwd_kvcache_mla(kDeviceCall, folded_q, c.kcache, c.vcache, 512, c.seqlens, c.block_table, scale, causal,
                             c.metadata, c.num_splits);
}

struct Geometry {
  int heads_q, heads_k, seqlen_q;
  bool fold_is_view;
};

void PrintTo(const Geometry& g, std::ostream* os) {
  *os << g.heads_q << " query heads over " << g.heads_k << " key heads, " << g.seqlen_q << " tokens";
}

class FoldGeometry : public ::testing::TestWithParam<Geometry> {};

TEST_P(FoldGeometry, KernelsSeeFoldedRowsAndCallerGetsItsOrder) {
  const Geometry g = GetParam();
  const int batch = 2, ngroups = g.heads_q / g.heads_k, rows = g.seqlen_q * ngroups;
  Call c = make_call(batch, g.seqlen_q, g.heads_q, g.heads_k);

  // Stand-in kernels: read the folded query through the record and write a code of (b, h, r) to
  // every output row and log-sum-exp entry, in the layouts the kernels use.
  std::vector<float> seen_q;  // folded query element (b, r, h, c = r % 576) as the kernels read it
  kernels = [&](const Tarn_fwd_mla_params& p) {
    for (int b = 0; b < p.batch_size; ++b)
      for (int h = 0; h < p.num_heads_k; ++h)
        for (int r = 0; r < p.seqlen_q; ++r) {
          const int64_t row = b * p.q_batch_stride + r * p.q_row_stride + h * p.q_head_stride;
          seen_q.push_back(float(static_cast<const cutlass::half_t*>(p.q_ptr)[row + r % 576]));
          const float code = float(r + 256 * h + 512 * b);  // exact in fp16
          auto* o = static_cast<cutlass::half_t*>(p.o_ptr) + b * p.o_batch_stride + h * p.o_head_stride + r * p.o_row_stride;
          for (int col = 0; col < 512; ++col) o[col] = cutlass::half_t(code + (col % 2));
          static_cast<float*>(p.softmax_lse_ptr)[(int64_t(b) * p.num_heads_k + h) * p.seqlen_q + r] = code;
        }
  };
  const auto result = run(c);
  kernels = nullptr;
  ASSERT_EQ(launches.size(), 1u);
  const Tarn_fwd_mla_params& p = launches[0];

  EXPECT_EQ(p.batch_size, batch);
  EXPECT_EQ(p.seqlen_q, rows);
  EXPECT_EQ(p.num_heads_k, g.heads_k);
  EXPECT_EQ(p.ngroups, ngroups);
  EXPECT_EQ(p.d_v, 512);
  EXPECT_EQ(p.is_causal, g.seqlen_q > 1);  // a single token is never masked
  EXPECT_EQ(p.q_ptr == c.q.data_ptr(), g.fold_is_view);
  EXPECT_EQ(folded_q.sizes(), at::IntArrayRef({batch, rows, g.heads_k, 576}));
  EXPECT_EQ(p.q_ptr, folded_q.data_ptr());

  // Folded row r of key head h is token r / ngroups of query head h * ngroups + r % ngroups.
  size_t i = 0;
  for (int b = 0; b < batch; ++b)
    for (int h = 0; h < g.heads_k; ++h)
      for (int r = 0; r < rows; ++r, ++i)
        ASSERT_EQ(seen_q[i], c.q[b][r / ngroups][h * ngroups + r % ngroups][r % 576].item<float>())
            << "b " << b << " h " << h << " r " << r;

  const at::Tensor& out = result[0];
  const at::Tensor& lse = result[1];
  ASSERT_EQ(out.sizes(), at::IntArrayRef({batch, g.seqlen_q, g.heads_q, 512}));
  ASSERT_EQ(lse.sizes(), at::IntArrayRef({batch, g.heads_q, g.seqlen_q}));
  for (int b = 0; b < batch; ++b)
    for (int t = 0; t < g.seqlen_q; ++t)
      for (int hq = 0; hq < g.heads_q; ++hq) {
        const float code = float(t * ngroups + hq % ngroups + 256 * (hq / ngroups) + 512 * b);
        ASSERT_EQ(out[b][t][hq][0].item<float>(), code);
        ASSERT_EQ(out[b][t][hq][511].item<float>(), code + 1);
        ASSERT_EQ(lse[b][hq][t].item<float>(), code);
      }
}

INSTANTIATE_TEST_SUITE_P(Geometries, FoldGeometry,
                         ::testing::Values(Geometry{128, 1, 2, true},   // one key head: a view
                                           Geometry{16, 2, 1, true},    // one token: a view
                                           Geometry{16, 2, 2, false},   // heads and tokens interleave: a copy
                                           Geometry{8, 2, 2, false}, Geometry{4, 4, 3, true}));

TEST(Record, EveryFieldComesFromItsSource) {
  Call c = make_call(2, 1, 16, 1, at::kBFloat16);
  const auto result = run(c, 0.1, false);
  ASSERT_EQ(launches.size(), 1u);
  const Tarn_fwd_mla_params& p = launches[0];
  EXPECT_EQ(p.k_ptr, c.kcache.data_ptr());
  EXPECT_EQ(p.v_ptr, p.k_ptr);  // the first 512 columns of the key cache
  EXPECT_EQ(p.k_batch_stride, 64 * 576);
  EXPECT_EQ(p.k_row_stride, 576);
  EXPECT_EQ(p.k_head_stride, 576);
  EXPECT_EQ(p.o_batch_stride, 16 * 512);
  EXPECT_EQ(p.o_row_stride, 512);
  EXPECT_EQ(p.o_head_stride, 512);
  EXPECT_EQ(p.seqlens_k_ptr, c.seqlens.data_ptr<int>());
  EXPECT_EQ(p.block_table_ptr, c.block_table.data_ptr<int>());
  EXPECT_EQ(p.block_table_batch_stride, 3);
  EXPECT_EQ(p.page_block_size, 64);
  EXPECT_EQ(p.tile_scheduler_metadata_ptr, c.metadata.data_ptr<int>());
  EXPECT_EQ(p.num_sm_parts, 4);
  EXPECT_EQ(p.num_splits_ptr, c.num_splits.data_ptr<int>());
  EXPECT_EQ(p.o_ptr, result[0].data_ptr());
  EXPECT_EQ(p.softmax_lse_ptr, result[1].data_ptr());
  EXPECT_NE(p.softmax_lse_accum_ptr, nullptr);
  EXPECT_NE(p.o_accum_ptr, nullptr);
  EXPECT_FALSE(p.is_causal);
  EXPECT_EQ(p.cache_form, tarn::geometry::CacheForm::kQueryType);  // a 16-bit cache
  EXPECT_EQ(p.kv_scale_ptr, nullptr);
  EXPECT_EQ(p.lse_batch_stride, 16);  // (batch, key heads, folded rows)
  EXPECT_EQ(p.lse_head_stride, 16);
  EXPECT_EQ(p.cu_seqlens_q_ptr, nullptr);
  EXPECT_EQ(p.unit_rows_ptr, nullptr);
}

// Context parallelism: the record carries the rank and the group, and the global key lengths only
// where the kernels read them (a causal call of several tokens in a group of more than one rank);
// a call without the arguments carries rank 0 of 1 and no lengths.
TEST(Record, ContextParallelCarriesGlobalLengthsWhereTheMaskReadsThem) {
  const at::Tensor global = torch::full({2}, 300, torch::TensorOptions().dtype(at::kInt));
  struct Row {
    int seqlen_q;
    bool causal;
    int64_t rank, world;
    bool reads_global;
  };
  for (const Row r : {Row{2, true, 1, 4, true}, Row{1, true, 1, 4, false}, Row{2, false, 3, 4, false},
                      Row{2, true, 0, 1, false}}) {
    Call c = make_call(2, r.seqlen_q, 16, 1, at::kBFloat16);
    launches.clear();
    folded_q = c.q;
    mha_fwd_kvcache_mla(kDeviceCall, folded_q, c.kcache, c.vcache, 512, c.seqlens, c.block_table, 0.1, r.causal,
                        c.metadata, c.num_splits, std::nullopt, std::nullopt, std::nullopt, r.rank, r.world, global);
    ASSERT_EQ(launches.size(), 1u);
    const Tarn_fwd_mla_params& p = launches[0];
    EXPECT_EQ(p.cp_rank, r.rank);
    EXPECT_EQ(p.cp_world, r.world);
    EXPECT_EQ(p.cp_global_seqlens_ptr, r.reads_global ? global.data_ptr<int>() : nullptr)
        << r.seqlen_q << " tokens, causal " << r.causal << ", rank " << r.rank << " of " << r.world;
  }
  Call c = make_call(2, 2, 16, 1, at::kBFloat16);
  run(c);
  EXPECT_EQ(launches[0].cp_rank, 0);
  EXPECT_EQ(launches[0].cp_world, 1);
  EXPECT_EQ(launches[0].cp_global_seqlens_ptr, nullptr);
}

// Packed queries: the kernels' units are the schedule's query tiles, whose records head num_splits,
// and every row of the one batch entry is found from them (no batch strides); the log-sum-exps are
// (key heads, folded rows of all tokens).
TEST(Record, PackedQueriesCarryTheirUnitsAndRows) {
  Call c = make_call(2, 1, 16, 1, at::kBFloat16);
  c.q = torch::randn({5, 16, 576}).to(at::kBFloat16);
  const at::Tensor cu = torch::tensor({0, 2, 5}, torch::TensorOptions().dtype(at::kInt));
  const int64_t capacity = units_capacity(2, 5, 16);
  c.num_splits = torch::zeros({packed_schedule_words(capacity)}, torch::TensorOptions().dtype(at::kInt));
  launches.clear();
  folded_q = c.q;
  const auto result = mha_fwd_kvcache_mla(kDeviceCall, folded_q, c.kcache, c.vcache, 512, c.seqlens, c.block_table,
                                          0.1, true, c.metadata, c.num_splits, std::nullopt, std::nullopt, cu);
  ASSERT_EQ(launches.size(), 1u);
  const Tarn_fwd_mla_params& p = launches[0];
  EXPECT_EQ(capacity, 3);  // (80 rows + 63 for each of 2 sequences) / 64
  EXPECT_EQ(p.batch_size, capacity);
  EXPECT_EQ(p.seqlen_q, 64);  // one query tile per unit and split slot
  EXPECT_EQ(p.q_batch_stride, 0);
  EXPECT_EQ(p.o_batch_stride, 0);
  EXPECT_EQ(p.lse_batch_stride, 0);
  EXPECT_EQ(p.lse_head_stride, 5 * 16);
  EXPECT_EQ(p.cu_seqlens_q_ptr, cu.data_ptr<int>());
  EXPECT_EQ(p.total_q, 5);
  EXPECT_EQ(p.num_seqs, 2);
  EXPECT_EQ(p.unit_rows_ptr, c.num_splits.data_ptr<int>());
  EXPECT_EQ(p.num_splits_ptr, c.num_splits.data_ptr<int>() + packed_num_splits_word(capacity));
  EXPECT_TRUE(p.is_causal);
  EXPECT_EQ(result[0].sizes(), at::IntArrayRef({5, 16, 512}));
  EXPECT_EQ(result[1].sizes(), at::IntArrayRef({16, 5}));
}

// An e4m3 cache: the record carries the scale's device address (the kernels read it, the host
// never does) and the cache's strides in its one-byte elements.
TEST(Record, E4m3CacheCarriesItsScaleTensor) {
  Call c = make_call(2, 1, 16, 1, at::kBFloat16);
  c.kcache = c.kcache.to(at::kFloat8_e4m3fn);
  c.vcache = c.kcache.slice(-1, 0, 512);
  const at::Tensor scale = torch::full({1}, 0.25f);
  launches.clear();
  folded_q = c.q;
  mha_fwd_kvcache_mla(kDeviceCall, folded_q, c.kcache, c.vcache, 512, c.seqlens, c.block_table, 0.1, false, c.metadata,
                      c.num_splits, std::nullopt, scale);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].cache_form, tarn::geometry::CacheForm::kE4m3PerTensor);
  EXPECT_EQ(launches[0].kv_scale_ptr, scale.data_ptr<float>());
  EXPECT_EQ(launches[0].k_ptr, c.kcache.data_ptr());
  EXPECT_EQ(launches[0].k_batch_stride, 64 * 576);
  EXPECT_EQ(launches[0].k_row_stride, 576);
}

// A cache of scaled rows, of either storage type: the record names the form and no scale, and its
// strides count the rows' bytes (656 per token and key head).
TEST(Record, ScaledRowsCarryTheirFormAndByteStrides) {
  for (const at::ScalarType storage : {at::kByte, at::kFloat8_e4m3fn}) {
    Call c = make_call(2, 1, 16, 2, at::kBFloat16);
    c.kcache = torch::zeros({6, 64, 2, 656}, torch::TensorOptions().dtype(at::kByte)).view(storage);
    c.vcache = c.kcache.slice(-1, 0, 512);
    launches.clear();
    folded_q = c.q;
    mha_fwd_kvcache_mla(kDeviceCall, folded_q, c.kcache, c.vcache, 512, c.seqlens, c.block_table, 0.1, false,
                        c.metadata, c.num_splits, std::nullopt, std::nullopt);
    ASSERT_EQ(launches.size(), 1u) << storage;
    EXPECT_EQ(launches[0].cache_form, tarn::geometry::CacheForm::kE4m3ScaledRows) << storage;
    EXPECT_EQ(launches[0].kv_scale_ptr, nullptr) << storage;
    EXPECT_EQ(launches[0].k_ptr, c.kcache.data_ptr()) << storage;
    EXPECT_EQ(launches[0].k_batch_stride, 64 * 2 * 656) << storage;
    EXPECT_EQ(launches[0].k_row_stride, 2 * 656) << storage;
    EXPECT_EQ(launches[0].k_head_stride, 656) << storage;
  }
}

// log2(e) is applied to the double scale and the product rounded once; rounding the scale to float
// first and multiplying in float differs in the last bit for some scales.
TEST(Record, SoftmaxScaleLog2IsRoundedOnce) {
  constexpr double kLog2e = 1.4426950408889634;
  std::vector<double> scales = {1.0 / 24.0, 0.1, 1.0 / 3.0, 0.125};
  int differing = 0;
  for (int k = 1; k < 2000 && differing < 3; ++k) {
    const double s = 1.0 / std::sqrt(double(k));
    if (float(s * kLog2e) != float(s) * float(kLog2e)) scales.push_back(s), ++differing;
  }
  ASSERT_EQ(differing, 3) << "expected scales where the two roundings differ";
  for (const double s : scales) {
    Call c = make_call(1, 1, 1, 1);
    run(c, s);
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].softmax_scale, float(s));
    EXPECT_EQ(launches[0].softmax_scale_log2, float(s * kLog2e)) << "scale " << s;
  }
}

TEST(Record, EmptyQueryLaunchesNothing) {
  Call c = make_call(2, 0, 16, 1);
  const auto result = run(c);
  EXPECT_TRUE(launches.empty());
  EXPECT_EQ(result[0].sizes(), at::IntArrayRef({2, 0, 16, 512}));
  EXPECT_EQ(result[1].sizes(), at::IntArrayRef({2, 16, 0}));
}

TEST(Record, SchedulerRecord) {
  metadata_launches.clear();
  at::Tensor seqlens = torch::full({7}, 300, torch::TensorOptions().dtype(at::kInt));
  const auto result = get_mla_metadata(kDeviceCall, seqlens, 128, 2);  // 132 SMs / 2 heads / 2 tiles
  ASSERT_EQ(metadata_launches.size(), 1u);
  const Mla_metadata_params& p = metadata_launches[0];
  EXPECT_EQ(p.seqlens_k_ptr, seqlens.data_ptr<int>());
  EXPECT_EQ(p.tile_scheduler_metadata_ptr, result[0].data_ptr<int>());
  EXPECT_EQ(p.num_splits_ptr, result[1].data_ptr<int>());
  EXPECT_EQ(p.batch_size, 7);
  EXPECT_EQ(p.block_size_n, 64);
  EXPECT_EQ(p.fixed_overhead_num_blocks, 5);
  EXPECT_EQ(p.num_sm_parts, 33);
  EXPECT_EQ(result[0].sizes(), at::IntArrayRef({33, 8}));
  EXPECT_EQ(result[1].sizes(), at::IntArrayRef({8}));
}

// A traced call (the Meta key, meta tensors) fills no record and launches nothing, and its outputs
// have the device call's layouts.
TEST(Record, TracedCallsLaunchNothing) {
  Call c = make_call(2, 2, 16, 2);
  const auto device = run(c);
  launches.clear();
  metadata_launches.clear();
  const auto meta = [](const at::Tensor& t) { return t.to(at::kMeta); };
  at::Tensor q = meta(c.q);
  const auto traced = mha_fwd_kvcache_mla(kTracedCall, q, meta(c.kcache), meta(c.kcache).slice(-1, 0, 512), 512,
                                          meta(c.seqlens), meta(c.block_table), 0.125, true, meta(c.metadata),
                                          meta(c.num_splits));
  at::Tensor seqlens = meta(c.seqlens);
  const auto schedule = get_mla_metadata(kTracedCall, seqlens, 32, 2);
  EXPECT_TRUE(launches.empty());
  EXPECT_TRUE(metadata_launches.empty());
  ASSERT_EQ(traced.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(traced[i].is_meta());
    EXPECT_EQ(traced[i].sizes(), device[i].sizes());
    EXPECT_EQ(traced[i].strides(), device[i].strides());
    EXPECT_EQ(traced[i].dtype(), device[i].dtype());
  }
  EXPECT_EQ(q.sizes(), folded_q.sizes());  // rebound to the folded query as well
  EXPECT_EQ(schedule[0].sizes(), at::IntArrayRef({66, 8}));  // 132 SMs / 2 heads / 1 tile
  EXPECT_EQ(schedule[1].sizes(), at::IntArrayRef({3}));
}

// The caller's current device is another one (recording_platform.h): the architecture check, the
// partition count and the stream must all be those of the tensors' device, and the caller's device
// is current again afterwards.
TEST(DeviceGuard, EntriesReadTheTensorsDevice) {
  namespace rec = tarn::host::recording;
  const std::vector<std::optional<c10::Device>> tensors_device = {c10::Device(c10::DeviceType::CPU)};
  rec::property_reads.clear();
  rec::stream_reads.clear();
  at::Tensor seqlens = torch::full({2}, 300, torch::TensorOptions().dtype(at::kInt));
  get_mla_metadata(kDeviceCall, seqlens, 64, 1);
  EXPECT_EQ(rec::property_reads, tensors_device);
  EXPECT_EQ(rec::stream_reads, tensors_device);
  EXPECT_FALSE(rec::current.has_value());

  rec::property_reads.clear();
  rec::stream_reads.clear();
  Call c = make_call(2, 1, 16, 1);
  run(c);  // the other device would fail the architecture check
  EXPECT_EQ(launches.size(), 1u);
  EXPECT_EQ(rec::property_reads, tensors_device);
  EXPECT_EQ(rec::stream_reads, tensors_device);
  EXPECT_FALSE(rec::current.has_value());
}

}  // namespace
