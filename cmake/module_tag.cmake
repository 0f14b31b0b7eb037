# The build tag of a module: 13 lowercase hex digits of a hash over the sources and the build kind,
# so the two modules of one build differ and a changed source gives a new name.
file(GLOB_RECURSE TARN_TAG_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/tarn_mla/*
  ${CMAKE_SOURCE_DIR}/torch-ext/torch_binding.cpp
  ${CMAKE_SOURCE_DIR}/sim/include/*
  ${CMAKE_SOURCE_DIR}/sim/src/*)
list(SORT TARN_TAG_SOURCES)
set(TARN_TAG_INPUT "")
foreach(f ${TARN_TAG_SOURCES})
  file(SHA256 ${f} h)
  string(APPEND TARN_TAG_INPUT "${h}\n")
endforeach()
# An edited source re-runs the configuration, so the tags follow the sources' contents.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TARN_TAG_SOURCES})

function(tarn_module_tag out kind)
  string(SHA256 h "${kind}\n${TARN_TAG_INPUT}")
  string(SUBSTRING ${h} 0 13 tag)
  set(${out} ${tag} PARENT_SCOPE)
endfunction()
