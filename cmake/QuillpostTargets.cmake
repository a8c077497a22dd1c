# Shared compile settings and helpers for the component targets.

add_library(qp_options INTERFACE)
target_compile_options(qp_options INTERFACE -Wall -Wextra -Wpedantic -fdiagnostics-color=always)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Optimised, GCC 12 sees Asio's coroutine frames allocated by its recycling allocator and released by the
  # frame's own operator delete as a mismatched pair; they are one allocator (asio::detail::thread_info_base).
  target_compile_options(qp_options INTERFACE -Wno-mismatched-new-delete)
endif()
if(QP_WERROR)
  target_compile_options(qp_options INTERFACE -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12's maybe-uninitialized is a guess that follows inlining: optimised, it reports members of
    # std::function, std::regex and std::optional that are set on every path. It stays a warning.
    target_compile_options(qp_options INTERFACE -Wno-error=maybe-uninitialized)
  endif()
endif()
# __FILE__ names a source by its path in the checkout (every GoogleTest assertion holds it): the same
# source compiles to the same object in any clone, and a compiler cache shared between clones reuses it.
target_compile_options(qp_options INTERFACE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(QP_SANITIZE)
  target_compile_options(qp_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                              -fno-sanitize-recover=undefined)
  target_link_options(qp_options INTERFACE -fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A test program's own sources check each memory access with a call into the sanitizer instead of the
    # check written out inline: the same checks, and a test group compiles about 12 % faster (the core's
    # view tests 69.5 s -> 61.4 s alone). The libraries, where the tests spend their time, keep the inline
    # checks: with calls everywhere the whole test run took 7 % longer.
    target_compile_options(qp_options INTERFACE
      $<$<BOOL:$<TARGET_PROPERTY:QP_TEST_PROGRAM>>:--param=asan-instrumentation-with-call-threshold=0>)
  endif()
endif()
if(QP_LINKER)
  target_link_options(qp_options INTERFACE -fuse-ld=${QP_LINKER})
endif()
if(QP_NO_PIE)
  target_link_options(qp_options INTERFACE $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>)
endif()
if(QP_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A source compiled inside a group is not the main file, so GCC would warn about every type of its anonymous
  # namespace that a coroutine frame or a template holds.
  target_compile_options(qp_options INTERFACE -Wno-subobject-linkage)
endif()
# The optimisation of Debug builds: quick to compile but not painfully slow to run by default, and
# optimised enough that a lifetime fault an unoptimised build hides shows (the test configuration's choice,
# scripts/build-configs); a developer may build the libraries with more.
set(QP_DEBUG_OPTIMIZE -Og CACHE STRING "Optimisation flag of Debug builds")
# A test program's own sources (qp_test sets QP_TEST_PROGRAM) stay at -Og whatever the libraries use: the
# optimisation that shows lifetime faults is for the code under test, which the libraries carry.
target_compile_options(qp_options INTERFACE
  $<$<CONFIG:Debug>:$<IF:$<BOOL:$<TARGET_PROPERTY:QP_TEST_PROGRAM>>,-Og,${QP_DEBUG_OPTIMIZE}> -g1>)

# qp_component(NAME <target> [DEPS <targets>...] [PCH <headers>...])
# Declares a component library from include/ and src/ under the current directory.
function(qp_component)
  cmake_parse_arguments(QP "" "NAME" "DEPS;PRIVATE_DEPS;PCH" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${QP_NAME} STATIC ${_sources})
  target_include_directories(${QP_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${QP_NAME} PUBLIC qp_options ${QP_DEPS} PRIVATE ${QP_PRIVATE_DEPS})
  if(QP_PCH)
    target_precompile_headers(${QP_NAME} PRIVATE ${QP_PCH})
    qp_cache_precompiled(${QP_NAME} OWN)
  endif()
endfunction()

# qp_cache_precompiled(<target> [OWN])
# ccache reuses the objects of sources compiled after a precompiled header only when told that it may (it
# cannot see the macros and time macros inside the compiled header; the header's text is in its hash): the
# target's compile steps run ccache with that sloppiness. Without it every such step would compile again in
# each build, a warm cache or not.
#
# A header of the target's own sources (OWN) is compiled with the absolute paths of this checkout's headers
# in it, and a source that includes one of those headers again by its own path meets every definition twice.
# The cache's base directory makes the compile of such a header look alike in every checkout of the same
# text, so that another checkout's compiled header (naming that checkout's files) would be handed out here
# and the build fail on redefinitions: its steps run without the base directory, and are shared only by
# builds of the same checkout.
function(qp_cache_precompiled target)
  cmake_parse_arguments(QP "OWN" "" "" ${ARGN})
  if(QP_CCACHE)
    set(_unset "")
    if(QP_OWN)
      set(_unset "--unset=CCACHE_BASEDIR;")
    endif()
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
                          "${CMAKE_COMMAND};-E;env;${_unset}CCACHE_SLOPPINESS=pch_defines,time_macros;${QP_CCACHE}")
  endif()
endfunction()

# Shared precompiled headers (QP_SHARED_PCH, the test tree's choice in scripts/build-configs). Every target of
# the tree parses the same standard, Asio, JSON and fmt headers again in each unity group: a few seconds of
# every step at -Og with the sanitizers. Two targets compile them once, cmake/pch/library_pch.hpp for the
# libraries and the helper programs and cmake/pch/test_pch.hpp (with GoogleTest and GoogleMock) for the test
# programs, and every other target loads the one that fits (REUSE_FROM). GCC loads a precompiled header only
# when the macros it depends on are defined alike, so the targets that load one get the definitions and the
# -pthread of the one that built it (they change nothing for a source that does not use them); -Winvalid-pch
# and -Werror turn a header GCC would skip into a failed build. Targets with a precompiled header of their own
# keep it. The set-up build compiles every source without, so a missing include still shows there.
set(QP_SHARED_PCH_DEFINITIONS BOOST_ASIO_NO_DEPRECATED FMT_SHARED _LARGEFILE64_SOURCE)

function(qp_shared_pch_hub target header test_program)
  add_library(${target} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/pch_anchor.cpp)
  target_link_libraries(${target} PRIVATE qp_options ${ARGN})
  target_compile_definitions(${target} PRIVATE ${QP_SHARED_PCH_DEFINITIONS})
  target_compile_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/${header})
  set_target_properties(${target} PROPERTIES QP_TEST_PROGRAM ${test_program} QP_SHARED_PCH_HUB ON)
  qp_cache_precompiled(${target})
endfunction()

function(qp_shared_pch_target target)
  get_target_property(_type ${target} TYPE)
  get_target_property(_imported ${target} IMPORTED)
  get_target_property(_hub ${target} QP_SHARED_PCH_HUB)
  if(NOT _type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$" OR _imported OR _hub)
    return()
  endif()
  get_target_property(_own ${target} PRECOMPILE_HEADERS)
  get_target_property(_reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
  if(_own OR _reused)
    return()
  endif()
  # Only targets of C++ sources alone: the shared headers are C++ ones.
  get_target_property(_sources ${target} SOURCES)
  set(_any_cxx OFF)
  foreach(_source ${_sources})
    if(_source MATCHES "\\.(c|m|cu|S|s|f90|f)$")
      return()
    elseif(_source MATCHES "\\.cpp$")
      set(_any_cxx ON)
    endif()
  endforeach()
  if(NOT _any_cxx)
    return()
  endif()
  # A target whose macros name files of the checkout or the build tree (qp_build_paths_target) keeps to its
  # own includes: loaded together with its generated declarations, the shared header made every object of such
  # a target miss the compiler cache in another clone.
  get_target_property(_definitions ${target} COMPILE_DEFINITIONS)
  foreach(_definition ${_definitions})
    if(_definition MATCHES "^[A-Za-z_][A-Za-z0-9_]*=\".*\"$")
      string(FIND "${_definition}" "${PROJECT_SOURCE_DIR}" _in_source)
      string(FIND "${_definition}" "${CMAKE_BINARY_DIR}" _in_build)
      string(FIND "${_definition}" "$<TARGET_FILE" _target_file)
      if(_in_source GREATER_EQUAL 0 OR _in_build GREATER_EQUAL 0 OR _target_file GREATER_EQUAL 0)
        return()
      endif()
    endif()
  endforeach()
  get_target_property(_libraries ${target} LINK_LIBRARIES)
  if(TARGET qp_pch_test AND _type STREQUAL "EXECUTABLE" AND "${_libraries}" MATCHES "GTest::(gtest|gmock)")
    set(_from qp_pch_test)
  else()
    set(_from qp_pch_library)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${_from})
  target_compile_definitions(${target} PRIVATE ${QP_SHARED_PCH_DEFINITIONS})
  target_compile_options(${target} PRIVATE -pthread)
  qp_cache_precompiled(${target})
endfunction()

function(qp_shared_pch_directory dir)
  get_directory_property(_targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  foreach(_target ${_targets})
    qp_shared_pch_target(${_target})
  endforeach()
  get_directory_property(_subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(_subdir ${_subdirs})
    qp_shared_pch_directory(${_subdir})
  endforeach()
endfunction()

# Called once every target is declared, before the unity groups and the build paths are settled.
function(qp_shared_precompiled_headers)
  if(NOT QP_SHARED_PCH)
    return()
  endif()
  find_package(Threads REQUIRED)
  find_package(Boost 1.81 REQUIRED)
  find_package(fmt REQUIRED)
  find_package(nlohmann_json 3.11 REQUIRED)
  qp_shared_pch_hub(qp_pch_library library_pch.hpp OFF Boost::headers fmt::fmt nlohmann_json::nlohmann_json)
  if(QP_TESTS)
    qp_shared_pch_hub(qp_pch_test test_pch.hpp ON Boost::headers fmt::fmt nlohmann_json::nlohmann_json
                      GTest::gtest GTest::gmock)
  endif()
  qp_shared_pch_directory(${PROJECT_SOURCE_DIR})
endfunction()

# Time limits, in seconds: a GoogleTest program (all its cases, or one shard of them), and any other CTest
# test that names none of its own. A hung test then fails with its name instead of stalling the run; tests
# that need longer name their TIMEOUT.
set(QP_TEST_PROGRAM_TIMEOUT 900)
set(QP_TEST_DEFAULT_TIMEOUT 900)

# qp_gtest_run(NAME <test> COMMAND <command>... [SHARDS <n>] [TIMEOUT <seconds>] [LABELS <labels>...]
#              [ENVIRONMENT <var=value>...])
# Registers a GoogleTest program as one CTest test that runs all its cases in one process, or, given SHARDS,
# as <test>_0 … <test>_<n-1>, each running its share of the cases (GoogleTest's GTEST_SHARD_INDEX). A process
# per case would start (and leak-check at exit) a sanitizer-built program thousands of times: that cost more
# than the cases themselves. The output lists only the failed cases (GTEST_BRIEF); run the program with
# --gtest_filter to run one case.
function(qp_gtest_run)
  cmake_parse_arguments(QP "" "NAME;SHARDS;TIMEOUT" "COMMAND;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT QP_TIMEOUT)
    set(QP_TIMEOUT ${QP_TEST_PROGRAM_TIMEOUT})
  endif()
  if(NOT QP_LABELS)
    set(QP_LABELS unit)
  endif()
  set(_env GTEST_BRIEF=1 ${QP_ENVIRONMENT})
  if(NOT QP_SHARDS OR QP_SHARDS LESS 2)
    add_test(NAME ${QP_NAME} COMMAND ${QP_COMMAND})
    set_tests_properties(${QP_NAME} PROPERTIES LABELS "${QP_LABELS}" TIMEOUT ${QP_TIMEOUT} ENVIRONMENT "${_env}")
    return()
  endif()
  math(EXPR _last "${QP_SHARDS} - 1")
  foreach(_shard RANGE ${_last})
    add_test(NAME ${QP_NAME}_${_shard} COMMAND ${QP_COMMAND})
    set_tests_properties(${QP_NAME}_${_shard} PROPERTIES LABELS "${QP_LABELS}" TIMEOUT ${QP_TIMEOUT}
                         ENVIRONMENT "${_env};GTEST_TOTAL_SHARDS=${QP_SHARDS};GTEST_SHARD_INDEX=${_shard}")
  endforeach()
endfunction()

# qp_test(NAME <target> SOURCES <files>... DEPS <targets>... [LABELS <labels>...] [TIMEOUT <seconds>]
#         [SHARDS <n>] [SEPARATE] [RUNNER <command>...])
# One GoogleTest executable, registered by qp_gtest_run with the labels (unit unless named), the time limit
# (QP_TEST_PROGRAM_TIMEOUT unless named) and the shards; given RUNNER, the test runs that command with the
# program's path after it. Its sources are compiled in unity groups like any
# target's, unless SEPARATE says that two of them define the same name (helpers of the same name in
# anonymous namespaces). The test program's own sources are compiled -Og in the Debug configurations (see
# qp_options).
function(qp_test)
  cmake_parse_arguments(QP "SEPARATE" "NAME;TIMEOUT;SHARDS" "SOURCES;DEPS;LABELS;PCH;RUNNER" ${ARGN})
  if(NOT QP_TESTS)
    return()
  endif()
  add_executable(${QP_NAME} ${QP_SOURCES})
  if(QP_SEPARATE)
    set_target_properties(${QP_NAME} PROPERTIES QP_SEPARATE_SOURCES ON)
  endif()
  set_target_properties(${QP_NAME} PROPERTIES QP_TEST_PROGRAM ON)
  target_link_libraries(${QP_NAME} PRIVATE qp_options ${QP_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  # The resources its code runs (the picture checker) are the build tree's (components/quillpost-platform).
  target_link_libraries(${QP_NAME} PRIVATE qp_test_resources)
  if(QP_PCH)
    target_precompile_headers(${QP_NAME} PRIVATE ${QP_PCH})
    qp_cache_precompiled(${QP_NAME} OWN)
  endif()
  qp_gtest_run(NAME ${QP_NAME} COMMAND ${QP_RUNNER} $<TARGET_FILE:${QP_NAME}> SHARDS ${QP_SHARDS}
               TIMEOUT ${QP_TIMEOUT} LABELS ${QP_LABELS})
endfunction()

# qp_long_test(<test> <seconds>)
# Tells CTest that a test, or each shard of it, runs about that long on a two-core machine: it starts the
# dearest tests first, and a fresh build tree has no record of earlier runs to go by, so a long test left to
# its place in the list would start late and hold up the end of the run alone.
function(qp_long_test name seconds)
  get_directory_property(_tests TESTS)
  foreach(_test ${_tests})
    if(_test STREQUAL name OR _test MATCHES "^${name}_[0-9]+$")
      set_tests_properties(${_test} PROPERTIES COST ${seconds})
    endif()
  endforeach()
endfunction()

# Every other test that names no TIMEOUT of its own gets QP_TEST_DEFAULT_TIMEOUT: CTest reads its default
# time limit from this file in the build directory (what include(CTest) would write, without the
# dashboard targets).
function(qp_default_test_timeout)
  file(WRITE ${CMAKE_BINARY_DIR}/DartConfiguration.tcl
       "# Written by CMake: CTest's default time limit for tests that name none.\nTimeOut: ${QP_TEST_DEFAULT_TIMEOUT}\n")
endfunction()

# qp_mail_server_test(NAME <test> COMMAND <command>... [TIMEOUT <seconds>] [SHARDS <n>]
#                     [ENVIRONMENT <var=value>...] [LABELS <labels>...])
# A test against the real mail servers of tests/servers (Dovecot, Postfix, Cyrus). Where this machine lets
# the runner make a network namespace (a chroot as well), the test starts servers of its own in one
# (tests/servers/with_private_servers.sh, which names their directory and CA to the program through
# QP_MAILSERVERS_DIR and SSL_CERT_FILE) and runs beside the other tests; a GoogleTest program given SHARDS
# is that many tests, each running its share of the cases (GTEST_SHARD_INDEX) against servers of its own.
# Elsewhere it uses the shared servers of the `mailservers` fixture (<build>/mailservers, where the tests
# were built to look), one such test at a time.
execute_process(COMMAND unshare --net -- ip link set lo up RESULT_VARIABLE _qp_namespaces OUTPUT_QUIET ERROR_QUIET)
if(_qp_namespaces EQUAL 0)
  set(QP_PRIVATE_MAIL_SERVERS ON)
else()
  set(QP_PRIVATE_MAIL_SERVERS OFF)
endif()
function(qp_mail_server_test)
  cmake_parse_arguments(QP "" "NAME;TIMEOUT;SHARDS" "COMMAND;ENVIRONMENT;LABELS" ${ARGN})
  if(NOT QP_LABELS)
    set(QP_LABELS integration)
  endif()
  set(_state ${CMAKE_BINARY_DIR}/mailservers)
  set(_env "SSL_CERT_FILE=${_state}/certs/ca.pem" ${QP_ENVIRONMENT})
  if(NOT QP_PRIVATE_MAIL_SERVERS)
    qp_gtest_run(NAME ${QP_NAME} COMMAND ${QP_COMMAND} TIMEOUT ${QP_TIMEOUT} LABELS ${QP_LABELS}
                 ENVIRONMENT ${_env})
    set_tests_properties(${QP_NAME} PROPERTIES FIXTURES_REQUIRED mailservers RESOURCE_LOCK mailservers)
    return()
  endif()
  qp_gtest_run(NAME ${QP_NAME} COMMAND ${PROJECT_SOURCE_DIR}/tests/servers/with_private_servers.sh ${QP_COMMAND}
               SHARDS ${QP_SHARDS} TIMEOUT ${QP_TIMEOUT} LABELS ${QP_LABELS} ENVIRONMENT ${_env})
endfunction()

# qp_bench(NAME <target> SOURCES <files>... DEPS <targets>...)
function(qp_bench)
  cmake_parse_arguments(QP "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT QP_BENCH)
    return()
  endif()
  add_executable(${QP_NAME} ${QP_SOURCES})
  target_link_libraries(${QP_NAME} PRIVATE qp_options ${QP_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# qp_account_kind(FUNCTION <namespace>::<function> SOURCE <file>)
# Adds one account kind's behaviour record, written by the component that serves the kind, to the program's
# registry of kinds. The record file includes only the contracts and is compiled into the contracts library,
# so every layer can ask about the kind without linking its provider.
function(qp_account_kind)
  cmake_parse_arguments(QP "" "FUNCTION;SOURCE" "" ${ARGN})
  get_filename_component(_source ${QP_SOURCE} ABSOLUTE)
  set_property(GLOBAL APPEND PROPERTY QP_ACCOUNT_KIND_FUNCTIONS ${QP_FUNCTION})
  set_property(GLOBAL APPEND PROPERTY QP_ACCOUNT_KIND_SOURCES ${_source})
endfunction()

# Writes the list of registered kinds and adds it, with the record files, to the contracts library. Runs once,
# after every component has registered its kinds.
function(qp_finish_account_kinds)
  get_property(_functions GLOBAL PROPERTY QP_ACCOUNT_KIND_FUNCTIONS)
  get_property(_sources GLOBAL PROPERTY QP_ACCOUNT_KIND_SOURCES)
  set(_declarations "")
  set(_calls "")
  foreach(_function ${_functions})
    if(NOT _function MATCHES "^(.+)::([A-Za-z0-9_]+)$")
      message(FATAL_ERROR "qp_account_kind: FUNCTION ${_function} needs a namespace")
    endif()
    string(APPEND _declarations
           "namespace ${CMAKE_MATCH_1} {\nquillpost_contracts::provider::AccountKindBehaviour ${CMAKE_MATCH_2}();\n}\n")
    string(APPEND _calls "  records.push_back(${_function}());\n")
  endforeach()
  set(_file ${CMAKE_BINARY_DIR}/generated/account_kinds.cpp)
  file(CONFIGURE OUTPUT ${_file} @ONLY CONTENT
"// Generated by qp_finish_account_kinds from the components' qp_account_kind registrations.
#include \"quillpost_contracts/provider/account_kind_registry.hpp\"

@_declarations@
namespace quillpost_contracts::provider {

std::vector<AccountKindBehaviour> compiled_account_kinds() {
  std::vector<AccountKindBehaviour> records;
@_calls@  return records;
}

}  // namespace quillpost_contracts::provider
")
  target_sources(quillpost_contracts PRIVATE ${_file} ${_sources})
endfunction()

# Unity build: the sources of each target are compiled in groups, so that the headers every source includes
# (the standard library, Asio, JSON, the store) are parsed and their templates instantiated once a group
# instead of once a source. cmake/compile-costs.txt holds what each source costs to compile alone (seconds,
# written by `bench/build/run.sh --write-costs`); a group takes neighbouring sources of one target, in the order
# of their paths, until their costs add up to QP_UNITY_BUDGET, and a source that costs QP_UNITY_ALONE or more
# is compiled on its own. A source the table does not know counts as QP_UNITY_DEFAULT_COST. A group costs less
# than the sum of its sources (their headers are parsed once), so a budget above the limit of one step
# (15 s, bench/build) still keeps groups under it; a smaller budget makes more steps and a dearer build.
set(QP_UNITY_BUDGET 20 CACHE STRING "Seconds of separate compile time that one unity group may hold")
set(QP_UNITY_ALONE 10 CACHE STRING "Compile seconds from which a source is compiled on its own")
# A test program's sources are compiled for the test run only, where the sum of the steps is what a small
# machine waits for and no step limit applies: their groups are larger (a group of 19 store test sources took
# 60 s where seven groups of at most three took 95 s together; six of the largest test programs took 17 % less
# in groups of 150 s than of 60 s).
set(QP_TEST_UNITY_BUDGET 150 CACHE STRING "Seconds of separate compile time that one unity group of a test program may hold")
set(QP_UNITY_DEFAULT_COST 6 CACHE STRING "Compile seconds assumed for a source missing from cmake/compile-costs.txt")

function(qp_read_compile_costs)
  file(STRINGS ${PROJECT_SOURCE_DIR}/cmake/compile-costs.txt _lines REGEX "^[0-9]")
  foreach(_line ${_lines})
    if(_line MATCHES "^([0-9]+)\\.([0-9]) (.+)$")
      set_property(GLOBAL PROPERTY "QP_COST:${CMAKE_MATCH_3}" "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
    endif()
  endforeach()
endfunction()

function(qp_unity_target target)
  get_target_property(_type ${target} TYPE)
  get_target_property(_separate ${target} QP_SEPARATE_SOURCES)
  if(NOT _type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$" OR _separate)
    return()
  endif()
  get_target_property(_dir ${target} SOURCE_DIR)
  get_target_property(_sources ${target} SOURCES)
  get_target_property(_test_program ${target} QP_TEST_PROGRAM)
  if(_test_program)
    math(EXPR _budget "${QP_TEST_UNITY_BUDGET} * 10")
  else()
    math(EXPR _budget "${QP_UNITY_BUDGET} * 10")
  endif()
  math(EXPR _alone "${QP_UNITY_ALONE} * 10")
  math(EXPR _default "${QP_UNITY_DEFAULT_COST} * 10")
  set(_group 0)
  set(_any_named OFF)
  set(_names "")
  set(_members 0)
  set(_sum 0)
  foreach(_source ${_sources})
    if(NOT _source MATCHES "\\.cpp$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH _source BASE_DIRECTORY ${_dir} NORMALIZE OUTPUT_VARIABLE _path)
    cmake_path(RELATIVE_PATH _path BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _rel)
    # Source properties are looked up and set by the full path: a relative one would be read against the
    # directory this function is called from (the top one), not the target's, and name another file.
    # A source marked QP_OWN_UNIT stays out of every group, and one given a QP_UNIT_GROUP name goes into
    # that group alone with the others of the name: a program that needs something of its neighbours would
    # otherwise link all they need (a library, its start-up cost).
    get_source_file_property(_own ${_path} TARGET_DIRECTORY ${target} QP_OWN_UNIT)
    if(_own)
      continue()
    endif()
    get_property(_cost GLOBAL PROPERTY "QP_COST:${_rel}")
    if(NOT _cost)
      set(_cost ${_default})
    endif()
    get_source_file_property(_named ${_path} TARGET_DIRECTORY ${target} QP_UNIT_GROUP)
    if(_named)
      # A named group is cut by the same budget as the others: its sources stay among themselves.
      if(NOT DEFINED _named_at_${_named})
        list(APPEND _names ${_named})
        set(_named_at_${_named} 0)
        set(_named_sum_${_named} 0)
      endif()
      math(EXPR _next "${_named_sum_${_named}} + ${_cost}")
      if(_named_list_${_named}_${_named_at_${_named}} AND _next GREATER _budget)
        math(EXPR _named_at_${_named} "${_named_at_${_named}} + 1")
        set(_next ${_cost})
      endif()
      set(_named_sum_${_named} ${_next})
      list(APPEND _named_list_${_named}_${_named_at_${_named}} ${_path})
      continue()
    endif()
    if(_cost GREATER_EQUAL _alone OR _rel MATCHES "^generated/|^\\.\\./")
      continue()
    endif()
    math(EXPR _next "${_sum} + ${_cost}")
    if(_members GREATER 0 AND _next GREATER _budget)
      math(EXPR _group "${_group} + 1")
      set(_members 0)
      set(_next ${_cost})
    endif()
    set(_sum ${_next})
    math(EXPR _members "${_members} + 1")
    list(APPEND _group_${_group} ${_path})
  endforeach()
  # A group of one source gains nothing: that source compiles on its own.
  set(_any OFF)
  foreach(_index RANGE ${_group})
    list(LENGTH _group_${_index} _count)
    if(_count GREATER 1)
      set(_any ON)
      set_source_files_properties(${_group_${_index}} TARGET_DIRECTORY ${target}
                                  PROPERTIES UNITY_GROUP "${target}_${_index}")
    endif()
  endforeach()
  foreach(_name ${_names})
    foreach(_index RANGE ${_named_at_${_name}})
      list(LENGTH _named_list_${_name}_${_index} _count)
      if(_count GREATER 1)
        set(_any_named ON)
        set_source_files_properties(${_named_list_${_name}_${_index}} TARGET_DIRECTORY ${target}
                                    PROPERTIES UNITY_GROUP "${target}_${_name}_${_index}")
      endif()
    endforeach()
  endforeach()
  if(_any OR _any_named)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endif()
endfunction()

# Applies qp_unity_target to every target defined in DIR and the directories below it.
function(qp_unity_directory dir)
  get_directory_property(_targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  foreach(_target ${_targets})
    qp_unity_target(${_target})
  endforeach()
  get_directory_property(_subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(_subdir ${_subdirs})
    qp_unity_directory(${_subdir})
  endforeach()
endfunction()

# qp_build_paths_out_of_command_lines()
# A macro that names a file of this checkout or of the build tree (QP_MAILSERVERS_DIR="<build>/mailservers",
# QP_FIXTURES="<source>/…", "$<TARGET_FILE:…>") would put that absolute path in the compile command of every
# source of its target, so a compiler cache could never reuse those objects in another clone (every CI run
# is one). Called once every target is declared: each such macro becomes the name of a constant that one
# generated source of the target defines (build_paths/<target>.cpp), declared by a generated header that the
# target's sources include first. The macro still reads as a C string (it is a `const char[]`), but two
# string literals no longer join: write `std::string(QP_X) + "/file"`. Targets with a precompiled header
# keep their macros (a forced include ahead of it would disable it); such targets load no shared one
# (qp_shared_pch_target).
function(qp_build_paths_target target)
  get_target_property(_type ${target} TYPE)
  if(NOT _type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY|EXECUTABLE)$")
    return()
  endif()
  get_target_property(_pch ${target} PRECOMPILE_HEADERS)
  get_target_property(_definitions ${target} COMPILE_DEFINITIONS)
  if(_pch OR NOT _definitions)
    return()
  endif()
  string(MAKE_C_IDENTIFIER "qp_build_paths_${target}" _namespace)
  set(_kept "")
  set(_declarations "")
  set(_values "")
  foreach(_definition ${_definitions})
    if(_definition MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=\"(.*)\"$")
      set(_name ${CMAKE_MATCH_1})
      set(_value ${CMAKE_MATCH_2})
      string(FIND "${_value}" "${PROJECT_SOURCE_DIR}" _in_source)
      string(FIND "${_value}" "${CMAKE_BINARY_DIR}" _in_build)
      string(FIND "${_value}" "$<TARGET_FILE" _target_file)
      if(_in_source EQUAL 0 OR _in_build EQUAL 0 OR _target_file EQUAL 0)
        list(APPEND _kept "${_name}=${_namespace}::k_${_name}")
        string(APPEND _declarations "extern const char k_${_name}[];\n")
        string(APPEND _values "extern const char k_${_name}[] = \"${_value}\";\n")
        continue()
      endif()
    endif()
    list(APPEND _kept "${_definition}")
  endforeach()
  if(NOT _values)
    return()
  endif()
  set(_dir ${CMAKE_BINARY_DIR}/build_paths)
  set(_header_name ${_namespace}.hpp)
  file(GENERATE OUTPUT ${_dir}/${_header_name}
       CONTENT "#pragma once\n// Written by CMake: the files of this build that ${target} names.\nnamespace ${_namespace} {\n${_declarations}}\n")
  file(GENERATE OUTPUT ${_dir}/${_namespace}.cpp
       CONTENT "// Written by CMake: the files of this build that ${target} names.\nnamespace ${_namespace} {\n${_values}}\n")
  set_source_files_properties(${_dir}/${_namespace}.cpp TARGET_DIRECTORY ${target} PROPERTIES
                              GENERATED ON SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE ${_dir}/${_namespace}.cpp)
  set_target_properties(${target} PROPERTIES COMPILE_DEFINITIONS "${_kept}")
  target_include_directories(${target} PRIVATE ${_dir})
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-include> $<$<COMPILE_LANGUAGE:CXX>:${_header_name}>)
endfunction()

function(qp_build_paths_out_of_command_lines dir)
  get_directory_property(_targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  foreach(_target ${_targets})
    qp_build_paths_target(${_target})
  endforeach()
  get_directory_property(_subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(_subdir ${_subdirs})
    qp_build_paths_out_of_command_lines(${_subdir})
  endforeach()
endfunction()
