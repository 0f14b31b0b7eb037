# GPU module: device code for sm_90a only (the wgmma instructions need the arch-specific target).
enable_language(CUDA)
if(CMAKE_CUDA_COMPILER_VERSION VERSION_LESS 12.3)
  message(FATAL_ERROR "the GPU build needs CUDA 12.3 or newer")
endif()
set(CMAKE_CUDA_STANDARD 17)
set(CMAKE_CUDA_STANDARD_REQUIRED ON)
set(CMAKE_CUDA_RUNTIME_LIBRARY Shared)

add_library(tarn_gpu_device OBJECT ${TARN_DEVICE_SOURCES})
set_target_properties(tarn_gpu_device PROPERTIES CUDA_ARCHITECTURES OFF)
target_include_directories(tarn_gpu_device PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tarn_mla)
target_link_libraries(tarn_gpu_device PRIVATE tarn::cutlass)
target_compile_options(tarn_gpu_device PRIVATE
  $<$<COMPILE_LANGUAGE:CUDA>:-gencode=arch=compute_90a,code=sm_90a --expt-relaxed-constexpr
   -Xcompiler=${TARN_PREFIX_MAP} -Xptxas=-v -lineinfo>)

tarn_python_module(tarn_mla_gpu GPU ${TARN_HOST_SOURCES})
target_link_libraries(tarn_mla_gpu PRIVATE tarn_gpu_device CUDA::cudart c10_cuda torch_cuda)
set_target_properties(tarn_mla_gpu PROPERTIES CUDA_ARCHITECTURES OFF CUDA_RESOLVE_DEVICE_SYMBOLS OFF)

# The dynamic shared memory the launcher gives each attention instance, recorded beside the module
# for the device-code test (the device code holds only the static part). The recorder is compiled
# like the device sources and makes no CUDA call, so it runs on a machine without a GPU.
add_executable(tarn_attention_smem_py ${CMAKE_SOURCE_DIR}/tarn_mla/generators/attention_smem_py.cu)
set_target_properties(tarn_attention_smem_py PROPERTIES CUDA_ARCHITECTURES OFF CUDA_RUNTIME_LIBRARY Static)
target_include_directories(tarn_attention_smem_py PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(tarn_attention_smem_py PRIVATE tarn::cutlass)
target_compile_options(tarn_attention_smem_py PRIVATE
  $<$<COMPILE_LANGUAGE:CUDA>:-gencode=arch=compute_90a,code=sm_90a --expt-relaxed-constexpr>)
tarn_generated_python(tarn_attention_smem tarn_attention_smem_py ${TARN_OUTPUT_DIR}/_attention_smem.py
                      "Recording the attention instances' dynamic shared memory")

# sm_90a probes of single hardware features (devtools/sm90_probes/<feature>_probe.cu): host programs
# that use the feature through the hw wrappers, compiled and linked only (there is no GPU to run
# them on); tests/test_sm90_probes.py reads their SASS.
function(tarn_sm90_probe feature)
  add_executable(tarn_probe_${feature} ${CMAKE_SOURCE_DIR}/devtools/sm90_probes/${feature}_probe.cu)
  set_target_properties(tarn_probe_${feature} PROPERTIES CUDA_ARCHITECTURES OFF
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sm90_probes)
  target_include_directories(tarn_probe_${feature} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(tarn_probe_${feature} PRIVATE tarn::cutlass CUDA::cudart)
  target_compile_options(tarn_probe_${feature} PRIVATE
    $<$<COMPILE_LANGUAGE:CUDA>:-gencode=arch=compute_90a,code=sm_90a --expt-relaxed-constexpr>)
endfunction()
tarn_sm90_probe(tma)
tarn_sm90_probe(cluster)
tarn_sm90_probe(dependent_launch)
