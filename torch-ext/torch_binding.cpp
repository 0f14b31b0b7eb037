// Module start-up: the operator library of this build's namespace and an empty Python module.
#include <Python.h>
#include <torch/library.h>
#include "tarn_mla/host/api.h"
#include "tarn_mla/diagnostic_places.h"

// The operator library as TORCH_LIBRARY makes it, registered from its documented source place (the
// dispatcher names it in its registration records); the extra level expands the namespace macro.
#define TARN_TORCH_LIBRARY(place, ns, m) TARN_TORCH_LIBRARY_(place, ns, m)
#define TARN_TORCH_LIBRARY_(place, ns, m)                                                               \
  static void tarn_library_init(torch::Library &);                                                      \
  static const torch::detail::TorchLibraryInit tarn_library_static_init(                                \
      torch::Library::DEF, &tarn_library_init, C10_STRINGIZE(ns), std::nullopt, TARN_PLACE_FILE(place), \
      TARN_PLACE_LINE(place));                                                                          \
  void tarn_library_init(torch::Library &m)

TARN_TORCH_LIBRARY(TARN_REPORT_AT_LIBRARY, TARN_MODULE_NAME, m) {
  // Each operator is implemented for this build's key and for the Meta key, which tracers run.
  m.def(
      "get_mla_metadata(Tensor! seqlens_k, int num_heads_per_head_k, int num_heads_k, Tensor? cu_seqlens_q=None, "
      "int total_q=0) -> Tensor[]");
  m.impl("get_mla_metadata", tarn::host::kDispatchKey, &get_mla_metadata);
  m.impl("get_mla_metadata", c10::DispatchKey::Meta, &get_mla_metadata);
  m.def(
      "mha_fwd_kvcache_mla(Tensor! q, Tensor! kcache, Tensor? vcache_, int head_size_v, Tensor! seqlens_k, "
      "Tensor! block_table, float softmax_scale, bool is_causal_, Tensor! tile_scheduler_metadata, "
      "Tensor! num_splits, Tensor? indices=None, Tensor? kv_scale=None, Tensor? cu_seqlens_q=None, int cp_rank=0, "
      "int cp_world=1, Tensor? cp_global_seqlens=None, float lse_base=2.718281828459045, Tensor? sink=None) "
      "-> Tensor[]");
  m.impl("mha_fwd_kvcache_mla", tarn::host::kDispatchKey, &mha_fwd_kvcache_mla);
  m.impl("mha_fwd_kvcache_mla", c10::DispatchKey::Meta, &mha_fwd_kvcache_mla);
  // A functional schema (no input is marked as written): tracers and compiled graphs take it as it is.
  m.def(
      "merge_attention_states(Tensor[] outs, Tensor[] lses, float lse_base, Tensor? sink=None, "
      "ScalarType? out_dtype=None) -> Tensor[]");
  m.impl("merge_attention_states", tarn::host::kDispatchKey, &merge_attention_states);
  m.impl("merge_attention_states", c10::DispatchKey::Meta, &merge_attention_states);
}

#define TARN_STRINGIFY_NAME_(x) #x
#define TARN_STRINGIFY_NAME(x) TARN_STRINGIFY_NAME_(x)
#define TARN_CONCAT_(a, b) a##b
#define TARN_CONCAT(a, b) TARN_CONCAT_(a, b)

// Callers reach the operators through the dispatcher only; the module itself holds nothing.
PyMODINIT_FUNC TARN_CONCAT(PyInit_, TARN_MODULE_NAME)(void) {
  static struct PyModuleDef module_def = {
      PyModuleDef_HEAD_INIT,
      TARN_STRINGIFY_NAME(TARN_MODULE_NAME), /* m_name */
      nullptr,                               /* m_doc */
      0,                                     /* m_size */
      nullptr,                               /* m_methods */
      nullptr,                               /* m_slots */
      nullptr,                               /* m_traverse */
      nullptr,                               /* m_clear */
      nullptr,                               /* m_free */
  };
  return PyModule_Create2(&module_def, PYTHON_ABI_VERSION);
}
