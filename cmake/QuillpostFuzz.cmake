# libFuzzer targets, built in a configuration of their own with clang:
#   CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DQP_FUZZ=ON -DQP_TESTS=OFF -DQP_BENCH=OFF
#   cmake --build build/fuzz --target fuzz_targets
#   ctest --test-dir build/fuzz -L fuzz
# In that configuration every component is compiled with ASan, UBSan and libFuzzer's coverage
# instrumentation. Each target is also a CTest test (label `fuzz`) that fuzzes a fresh copy of its
# seed corpus for QP_FUZZ_SECONDS. Without QP_FUZZ, a test configuration builds each target as a program
# that runs the entry point once on every seed (CTest test `fuzz_replay_<name>`, labels unit and fuzz_replay).
# Seeds at a reader's size limits (LIMIT_CORPUS folders and qp_fuzz_large_seed) are for that replay only: a
# reader is slow on them, and the fuzz runs reach more from the small seeds in the same time.

set(QP_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz test runs its target")

if(QP_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QP_FUZZ needs clang (libFuzzer): configure with CC=clang-14 CXX=clang++-14")
  endif()
  # clang 14 cannot compile libstdc++ 12's <expected>; the stand-in comes before the standard headers.
  target_include_directories(qp_options SYSTEM BEFORE INTERFACE ${PROJECT_SOURCE_DIR}/tests/fuzz/compat)
  # UBSan's `function` check is left out: clang 14 cannot emit it for coroutines ("Cannot represent a
  # difference across sections"), and the platform and connection code are coroutines throughout.
  target_compile_options(qp_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                              -fno-sanitize=function -fno-sanitize-recover=undefined
                                              -fno-omit-frame-pointer)
  target_link_options(qp_options INTERFACE -fsanitize=address,undefined -fno-sanitize=function)
  add_custom_target(fuzz_targets)
  enable_testing()
endif()

# qp_fuzz_large_seed(<target> <file> <head> <piece> <count> <tail>)
# A seed near a reader's size limit, kept out of the source tree: written into the test configuration's build
# tree (fuzz-seeds/<target>/<file>) when the target's seed replay is built, as <head>, <count> copies of <piece>
# (each with "@N@" replaced by its index from 1) and <tail>. Call it before the target's qp_fuzz_target. The
# seed replay runs it; the libFuzzer runs do not start from it.
function(qp_fuzz_large_seed NAME FILE HEAD PIECE COUNT TAIL)
  if(QP_FUZZ OR NOT QP_TESTS)
    return()
  endif()
  # The parts are written at configure time (only when they change, so that the seed is not written again
  # at every configure); the seed itself, several MiB, at build time.
  set(_parts ${CMAKE_BINARY_DIR}/fuzz-seed-parts/${NAME}/${FILE})
  foreach(_part HEAD PIECE COUNT TAIL)
    string(TOLOWER ${_part} _suffix)
    file(WRITE ${_parts}.${_suffix}.new "${${_part}}")
    file(COPY_FILE ${_parts}.${_suffix}.new ${_parts}.${_suffix} ONLY_IF_DIFFERENT)
    file(REMOVE ${_parts}.${_suffix}.new)
  endforeach()
  set(_seed ${CMAKE_BINARY_DIR}/fuzz-seeds/${NAME}/${FILE})
  add_custom_command(OUTPUT ${_seed}
                     COMMAND ${CMAKE_COMMAND} -DPARTS=${_parts} -DSEED=${_seed}
                             -P ${PROJECT_SOURCE_DIR}/cmake/QuillpostFuzzSeed.cmake
                     DEPENDS ${_parts}.head ${_parts}.piece ${_parts}.count ${_parts}.tail
                             ${PROJECT_SOURCE_DIR}/cmake/QuillpostFuzzSeed.cmake
                     COMMENT "Writing the fuzz seed ${NAME}/${FILE}" VERBATIM)
  set_property(GLOBAL APPEND PROPERTY QP_FUZZ_LARGE_SEEDS_${NAME} ${_seed})
endfunction()

# qp_fuzz_target(NAME <name> SOURCES <files>... [DEPS <targets>...] [CORPUS <dirs>...]
#                [LIMIT_CORPUS <dirs>...] [LIBRARY <target>] [MAX_LEN <bytes>])
# One libFuzzer program `<name>_fuzz` from SOURCES (relative to the calling directory, whose include/
# and src/ are on the include path), linked with DEPS. CORPUS directories are its seed inputs; LIMIT_CORPUS
# directories hold seeds at the reader's size limits, which only the seed replay runs (with the seeds of
# qp_fuzz_large_seed).
# LIBRARY names the component whose sources SOURCES lists after the entry point (the first): the seed replay
# of the test configuration links it instead of compiling those sources a second time.
# MAX_LEN: the longest input the fuzzer makes (libFuzzer's -max_len). Without it libFuzzer makes none longer
# than 4,096 bytes or the largest seed, whichever is longer (1 MiB at the most), and a limit of the reader above
# that is never reached: a target whose reader has one names a length past its largest limit.
function(qp_fuzz_target)
  cmake_parse_arguments(QP "" "NAME;LIBRARY;MAX_LEN" "SOURCES;DEPS;CORPUS;LIMIT_CORPUS" ${ARGN})
  set(_seeds)
  foreach(_dir ${QP_CORPUS})
    cmake_path(ABSOLUTE_PATH _dir BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND _seeds ${_dir})
  endforeach()
  set(_limit_seeds)
  foreach(_dir ${QP_LIMIT_CORPUS})
    cmake_path(ABSOLUTE_PATH _dir BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND _limit_seeds ${_dir})
  endforeach()
  if(NOT QP_FUZZ)
    # In the test configuration the target's entry point runs once on each of its seeds, under that
    # configuration's compiler and sanitizers (tests/fuzz/replay_main.cpp); fuzzing itself needs clang.
    if(QP_TESTS)
      set(_replay ${QP_NAME}_fuzz_replay)
      set(_replay_sources ${QP_SOURCES})
      if(QP_LIBRARY)
        list(GET QP_SOURCES 0 _replay_sources)
        list(APPEND QP_DEPS ${QP_LIBRARY})
      endif()
      # The runner's main compiles once for every replay program.
      if(NOT TARGET qp_fuzz_replay_main)
        add_library(qp_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
        target_link_libraries(qp_fuzz_replay_main PRIVATE qp_options)
      endif()
      add_executable(${_replay} ${_replay_sources})
      # Its sources are often the component's own, which the component's unity groups already claim.
      set_target_properties(${_replay} PROPERTIES QP_SEPARATE_SOURCES ON)
      target_include_directories(${_replay} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src)
      target_link_libraries(${_replay} PRIVATE qp_options qp_fuzz_replay_main ${QP_DEPS})
      get_property(_large GLOBAL PROPERTY QP_FUZZ_LARGE_SEEDS_${QP_NAME})
      if(_large)
        add_custom_target(${_replay}_seeds DEPENDS ${_large})
        add_dependencies(${_replay} ${_replay}_seeds)
      endif()
      add_test(NAME fuzz_replay_${QP_NAME} COMMAND ${_replay} ${_seeds} ${_limit_seeds} ${_large})
      set_tests_properties(fuzz_replay_${QP_NAME} PROPERTIES LABELS "unit;fuzz_replay" TIMEOUT 300)
    endif()
    return()
  endif()
  set(_target ${QP_NAME}_fuzz)
  add_executable(${_target} ${QP_SOURCES})
  target_include_directories(${_target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${_target} PRIVATE qp_options ${QP_DEPS})
  target_link_options(${_target} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${_target})

  # scripts/fuzz reads the program, its seed folders and its options from here for long runs.
  string(REPLACE ";" "\n" _manifest "${_seeds}")
  if(QP_MAX_LEN)
    string(APPEND _manifest "\n-max_len=${QP_MAX_LEN}")
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets/${QP_NAME}.txt
       CONTENT "$<TARGET_FILE:${_target}>\n${_manifest}\n")
  string(REPLACE ";" "|" _seeds "${_seeds}")
  add_test(NAME fuzz_${QP_NAME}
           COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${_target}> "-DSEEDS=${_seeds}"
                   -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${_target}.run -DSECONDS=${QP_FUZZ_SECONDS}
                   -DMAX_LEN=${QP_MAX_LEN}
                   -P ${PROJECT_SOURCE_DIR}/cmake/QuillpostFuzzRun.cmake)
  math(EXPR _timeout "${QP_FUZZ_SECONDS} * 3 + 60")
  set_tests_properties(fuzz_${QP_NAME} PROPERTIES LABELS fuzz TIMEOUT ${_timeout})
endfunction()
