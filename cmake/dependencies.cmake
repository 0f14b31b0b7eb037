# torch and the CUTLASS/CuTe headers are found through the Python interpreter of the build.
execute_process(
  COMMAND ${Python_EXECUTABLE} -c "import torch, os; print(os.path.dirname(torch.__file__))"
  OUTPUT_VARIABLE TARN_TORCH_DIR OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
# The release the modules are compiled against, recorded in the package (_build_info.py) and checked
# at import: the modules load only into that torch. A reinstalled torch configures the build again.
execute_process(
  COMMAND ${Python_EXECUTABLE} -c "import torch; print(torch.__version__)"
  OUTPUT_VARIABLE TARN_TORCH_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARN_TORCH_DIR}/version.py)
# The oldest release the sources are tested with (the package's dependency says the same). Refused
# here, before anything is built, so that pip never installs a build it would then upgrade torch for.
string(REGEX MATCH "^[0-9]+(\\.[0-9]+)*" TARN_TORCH_RELEASE "${TARN_TORCH_VERSION}")
if(TARN_TORCH_RELEASE VERSION_LESS 2.14)
  message(FATAL_ERROR "torch ${TARN_TORCH_VERSION} found (${TARN_TORCH_DIR}); the build needs torch 2.14 or newer")
endif()
execute_process(
  COMMAND ${Python_EXECUTABLE} -c "import torch; print(int(torch._C._GLIBCXX_USE_CXX11_ABI))"
  OUTPUT_VARIABLE TARN_TORCH_CXX11_ABI OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND ${Python_EXECUTABLE} -c
    "import importlib.util, os; s = importlib.util.find_spec('cutlass_library'); print(os.path.join(os.path.dirname(s.origin), 'source', 'include'))"
  OUTPUT_VARIABLE TARN_CUTLASS_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
if(NOT EXISTS ${TARN_CUTLASS_INCLUDE}/cute/tensor.hpp)
  message(FATAL_ERROR "CuTe headers not found under ${TARN_CUTLASS_INCLUDE}")
endif()

# The toolkit's headers are needed by both builds: cuda_fp16.h/cuda_bf16.h (through CuTe) and the
# runtime's types (dim3, cudaError_t) are plain host headers.
find_package(CUDAToolkit REQUIRED)

add_library(tarn_torch INTERFACE)
add_library(tarn::torch ALIAS tarn_torch)
target_include_directories(tarn_torch SYSTEM INTERFACE
  ${TARN_TORCH_DIR}/include ${TARN_TORCH_DIR}/include/torch/csrc/api/include)
target_compile_definitions(tarn_torch INTERFACE _GLIBCXX_USE_CXX11_ABI=${TARN_TORCH_CXX11_ABI})
target_link_directories(tarn_torch INTERFACE ${TARN_TORCH_DIR}/lib)
target_link_libraries(tarn_torch INTERFACE c10 torch_cpu torch)
target_link_options(tarn_torch INTERFACE "-Wl,-rpath,${TARN_TORCH_DIR}/lib")

add_library(tarn_cutlass INTERFACE)
add_library(tarn::cutlass ALIAS tarn_cutlass)
target_include_directories(tarn_cutlass SYSTEM INTERFACE ${TARN_CUTLASS_INCLUDE} ${CUDAToolkit_INCLUDE_DIRS})
# CUDA 13 keeps libcu++ (cuda/std/..., which CUTLASS includes) under include/cccl; nvcc adds it by
# itself, a host compile of CuTe needs it on the path.
foreach(dir ${CUDAToolkit_INCLUDE_DIRS})
  if(EXISTS ${dir}/cccl/cuda/std)
    target_include_directories(tarn_cutlass SYSTEM INTERFACE ${dir}/cccl)
  endif()
endforeach()
