// Tensor maps of the emulated driver: cuTensorMapEncodeTiled with the requirements the driver API
// documents, the emulator's own format inside the opaque 128 bytes, and the driver entry points the
// runtime's cudaGetDriverEntryPoint{,ByVersion} hand out.
#include <cstring>

#include "tarn_sim/tma.h"

namespace tarn::sim {

namespace {

// The map's 16 words: a tag, the fields, and a check word over them, so that bytes no encoder
// wrote (a zeroed map, a copy changed by hand) are not taken for a map.
constexpr uint64_t kTag = 0x54524e5f544d4150ull;  // "TRN_TMAP"
enum Word { kTagWord = 0, kAddress = 1, kDims = 2, kStrides = 7, kBoxes = 11, kModes = 12, kCheck = 13 };

uint64_t check_word(const uint64_t* q) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (int i = 0; i < kCheck; ++i) {
    h ^= q[i];
    h *= 0x100000001b3ull;
    h ^= h >> 29;
  }
  return h;
}

int element_bytes(CUtensorMapDataType t) {
  switch (t) {
    case CU_TENSOR_MAP_DATA_TYPE_UINT8: return 1;
    case CU_TENSOR_MAP_DATA_TYPE_UINT16:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT16:
    case CU_TENSOR_MAP_DATA_TYPE_BFLOAT16: return 2;
    case CU_TENSOR_MAP_DATA_TYPE_UINT32:
    case CU_TENSOR_MAP_DATA_TYPE_INT32:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32_FTZ:
    case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32:
    case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32_FTZ: return 4;
    case CU_TENSOR_MAP_DATA_TYPE_UINT64:
    case CU_TENSOR_MAP_DATA_TYPE_INT64:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT64: return 8;
    default: return 0;  // the packed 4- and 6-bit types are not SM90's
  }
}

bool floating(CUtensorMapDataType t) {
  switch (t) {
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT16:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT64:
    case CU_TENSOR_MAP_DATA_TYPE_BFLOAT16:
    case CU_TENSOR_MAP_DATA_TYPE_FLOAT32_FTZ:
    case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32:
    case CU_TENSOR_MAP_DATA_TYPE_TFLOAT32_FTZ: return true;
    default: return false;
  }
}

uint32_t swizzle_span(CUtensorMapSwizzle s) {
  switch (s) {
    case CU_TENSOR_MAP_SWIZZLE_32B: return 32;
    case CU_TENSOR_MAP_SWIZZLE_64B: return 64;
    case CU_TENSOR_MAP_SWIZZLE_128B: return 128;
    default: return 0;
  }
}

// The bits a caller passed for an enum parameter. The driver's callers are C programs as often as
// not, and any int may arrive: reading the parameter as the enum would let the compiler assume it is
// one of the enumerators (and drop the range checks below), so the checks read its representation.
template <class Enum>
int raw(const Enum& e) {
  static_assert(sizeof(Enum) == sizeof(int), "the driver's enums are passed as int");
  int v;
  std::memcpy(&v, &e, sizeof v);
  return v;
}

CUresult encode_tiled(CUtensorMap* map, int type_raw, cuuint32_t rank, void* global_address,
                      const cuuint64_t* global_dim, const cuuint64_t* global_strides, const cuuint32_t* box_dim,
                      const cuuint32_t* element_strides, int interleave_raw, int swizzle_raw, int l2_promotion,
                      int oob_fill) {
  // Values none of the enumerators name are refused before they become enums.
  if (type_raw < CU_TENSOR_MAP_DATA_TYPE_UINT8 || type_raw > CU_TENSOR_MAP_DATA_TYPE_16U6_ALIGN16B ||
      interleave_raw < CU_TENSOR_MAP_INTERLEAVE_NONE || interleave_raw > CU_TENSOR_MAP_INTERLEAVE_32B ||
      swizzle_raw < CU_TENSOR_MAP_SWIZZLE_NONE || swizzle_raw > CU_TENSOR_MAP_SWIZZLE_128B_ATOM_64B)
    return CUDA_ERROR_INVALID_VALUE;
  const auto type = CUtensorMapDataType(type_raw);
  const auto interleave = CUtensorMapInterleave(interleave_raw);
  const auto swizzle = CUtensorMapSwizzle(swizzle_raw);
  constexpr CUresult bad = CUDA_ERROR_INVALID_VALUE;
  if (!map || reinterpret_cast<uintptr_t>(map) % 64 != 0) return bad;
  const int esize = element_bytes(type);
  if (esize == 0) return bad;
  if (interleave != CU_TENSOR_MAP_INTERLEAVE_NONE && interleave != CU_TENSOR_MAP_INTERLEAVE_16B &&
      interleave != CU_TENSOR_MAP_INTERLEAVE_32B)
    return bad;
  const bool interleaved = interleave != CU_TENSOR_MAP_INTERLEAVE_NONE;
  if (rank < 1 || rank > 5 || (interleaved && rank < 3)) return bad;
  const uintptr_t address = reinterpret_cast<uintptr_t>(global_address);
  if (!global_address || address % (interleave == CU_TENSOR_MAP_INTERLEAVE_32B ? 32 : 16) != 0) return bad;
  if (!global_dim || !box_dim || !element_strides || (rank > 1 && !global_strides)) return bad;
  for (cuuint32_t d = 0; d < rank; ++d)
    if (global_dim[d] == 0 || global_dim[d] > (uint64_t(1) << 32)) return bad;
  const uint64_t stride_unit = interleave == CU_TENSOR_MAP_INTERLEAVE_32B ? 32 : 16;
  for (cuuint32_t d = 0; d + 1 < rank; ++d)
    if (global_strides[d] % stride_unit != 0 || global_strides[d] >= (uint64_t(1) << 40)) return bad;
  for (cuuint32_t d = 0; d < rank; ++d) {
    if (box_dim[d] == 0 || box_dim[d] > 256) return bad;
    if (element_strides[d] == 0 || element_strides[d] > 8) return bad;
  }
  const uint64_t inner_bytes = uint64_t(box_dim[0]) * uint64_t(esize);
  if (!interleaved && inner_bytes % 16 != 0) return bad;
  const uint32_t span = swizzle_span(swizzle);
  if (swizzle != CU_TENSOR_MAP_SWIZZLE_NONE && span == 0) return bad;  // not an SM90 swizzle
  if (!interleaved && span != 0 && inner_bytes > span) return bad;
  if (interleave == CU_TENSOR_MAP_INTERLEAVE_32B && swizzle != CU_TENSOR_MAP_SWIZZLE_32B) return bad;
  if (l2_promotion < CU_TENSOR_MAP_L2_PROMOTION_NONE || l2_promotion > CU_TENSOR_MAP_L2_PROMOTION_L2_256B) return bad;
  if (oob_fill != CU_TENSOR_MAP_FLOAT_OOB_FILL_NONE && oob_fill != CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA)
    return bad;
  if (oob_fill == CU_TENSOR_MAP_FLOAT_OOB_FILL_NAN_REQUEST_ZERO_FMA && !floating(type)) return bad;

  uint64_t q[CU_TENSOR_MAP_NUM_QWORDS] = {};
  q[kTagWord] = kTag;
  q[kAddress] = address;
  for (cuuint32_t d = 0; d < rank; ++d) q[kDims + d] = global_dim[d];
  for (cuuint32_t d = 0; d + 1 < rank; ++d) q[kStrides + d] = global_strides[d];
  for (cuuint32_t d = 0; d < rank; ++d)
    q[kBoxes] |= uint64_t(box_dim[d] - 1) << (8 * d) | uint64_t(element_strides[d] - 1) << (40 + 3 * d);
  q[kModes] = uint64_t(type) | uint64_t(rank) << 8 | uint64_t(interleave) << 12 | uint64_t(swizzle) << 16 |
              uint64_t(l2_promotion) << 20 | uint64_t(oob_fill) << 24;
  q[kCheck] = check_word(q);
  std::memcpy(map->opaque, q, sizeof q);
  return CUDA_SUCCESS;
}

}  // namespace

CUresult tensor_map_encode_tiled(CUtensorMap* map, CUtensorMapDataType type, cuuint32_t rank, void* global_address,
                                 const cuuint64_t* global_dim, const cuuint64_t* global_strides,
                                 const cuuint32_t* box_dim, const cuuint32_t* element_strides,
                                 CUtensorMapInterleave interleave, CUtensorMapSwizzle swizzle,
                                 CUtensorMapL2promotion l2_promotion, CUtensorMapFloatOOBfill oob_fill) {
  return encode_tiled(map, raw(type), rank, global_address, global_dim, global_strides, box_dim, element_strides,
                      raw(interleave), raw(swizzle), raw(l2_promotion), raw(oob_fill));
}

namespace tma_detail {

bool decode(const CUtensorMap& map, TensorMap* out) {
  uint64_t q[CU_TENSOR_MAP_NUM_QWORDS];
  std::memcpy(q, map.opaque, sizeof q);
  if (q[kTagWord] != kTag || q[kCheck] != check_word(q)) return false;
  TensorMap& m = *out;
  m.global = reinterpret_cast<const unsigned char*>(uintptr_t(q[kAddress]));
  m.type = CUtensorMapDataType(q[kModes] & 0xff);
  m.rank = int((q[kModes] >> 8) & 0xf);
  m.interleave = CUtensorMapInterleave((q[kModes] >> 12) & 0xf);
  m.swizzle = CUtensorMapSwizzle((q[kModes] >> 16) & 0xf);
  m.l2_promotion = CUtensorMapL2promotion((q[kModes] >> 20) & 0xf);
  m.oob_fill = CUtensorMapFloatOOBfill((q[kModes] >> 24) & 0xf);
  m.element_bytes = element_bytes(m.type);
  for (int d = 0; d < 5; ++d) {
    const bool used = d < m.rank;
    m.dim[d] = used ? q[kDims + d] : 1;
    m.stride[d] = d == 0 ? uint64_t(m.element_bytes) : used ? q[kStrides + d - 1] : 0;
    m.box[d] = used ? uint32_t((q[kBoxes] >> (8 * d)) & 0xff) + 1 : 1;
    m.element_stride[d] = used ? uint32_t((q[kBoxes] >> (40 + 3 * d)) & 7) + 1 : 1;
  }
  // Without interleave the driver ignores the first element stride (dimension 0 is contiguous).
  if (m.interleave == CU_TENSOR_MAP_INTERLEAVE_NONE) m.element_stride[0] = 1;
  return true;
}

uint32_t box_bytes(const TensorMap& m) {
  uint32_t n = uint32_t(m.element_bytes);
  for (int d = 0; d < m.rank; ++d) n *= box_elements(m, d);
  return n;
}

void* driver_entry_point(const char* symbol) {
  if (std::strcmp(symbol, "cuTensorMapEncodeTiled") == 0)
    return reinterpret_cast<void*>(&tensor_map_encode_tiled);
  return nullptr;
}

}  // namespace tma_detail

}  // namespace tarn::sim
