# What the benchmark drivers that their run.sh builds on their own (an optimised build of just the components
# a driver needs) share: the language level, ccache, the project's target helpers, and the components, each
# named as its folder components/quillpost-<name> ends. Include it right after project(); `_root` is then the
# top of the tree, as it is when bench/CMakeLists.txt adds the driver's folder to a tree build.
#
#   include(${CMAKE_CURRENT_SOURCE_DIR}/../standalone.cmake)
#   qp_bench_components(platform contracts connection mime imap)
set(CMAKE_CXX_STANDARD 23)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
option(QP_TESTS "" OFF)
find_program(QP_CCACHE ccache)
if(QP_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${QP_CCACHE})
endif()
get_filename_component(_root ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)
include(${_root}/cmake/QuillpostTargets.cmake)
include(${_root}/cmake/QuillpostFuzz.cmake)

macro(qp_bench_components)
  foreach(_component ${ARGN})
    add_subdirectory(${_root}/components/quillpost-${_component} ${_component})
  endforeach()
endmacro()
