# Runs clang-tidy with the repository's .clang-tidy over coroutine_faults.cpp and checks that every line
# marked "FINDING: <check>" is reported with that check, so the lint cannot lose one of its checks.
#   cmake -DTIDY=clang-tidy-19 -DROOT=<repository> -DWORK=<scratch folder> -P tidy_catches_test.cmake
set(_source ${ROOT}/tests/lint/coroutine_faults.cpp)
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/compile_commands.json
     "[{\"directory\": \"${WORK}\", \"file\": \"${_source}\", \"command\": \"c++ -std=c++20 -c ${_source}\"}]\n")
execute_process(COMMAND ${TIDY} -p ${WORK} --config-file=${ROOT}/.clang-tidy --quiet ${_source}
                OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
file(STRINGS ${_source} _lines)
set(_number 0)
set(_missing "")
foreach(_line IN LISTS _lines)
  math(EXPR _number "${_number} + 1")
  if(_line MATCHES "FINDING: ([a-z-]+)")
    set(_check ${CMAKE_MATCH_1})
    string(FIND "${_out}" "coroutine_faults.cpp:${_number}:" _at)
    string(FIND "${_out}" "[${_check}]" _named)
    if(_at EQUAL -1 OR _named EQUAL -1)
      string(APPEND _missing "  line ${_number}: ${_check}\n")
    endif()
  endif()
endforeach()
if(_missing)
  message(FATAL_ERROR "clang-tidy did not report:\n${_missing}Its output:\n${_out}${_err}")
endif()
