# Runs one libFuzzer program for a while on a fresh copy of its seed corpus (cmake -P, from CTest):
#   -DFUZZER=<program> -DSEEDS=<dir>|<dir>... -DWORK=<scratch dir> -DSECONDS=<n> [-DMAX_LEN=<bytes>]
# The seeds are copied so that what the fuzzer adds never lands in the source tree; a crashing
# input is kept in WORK/artifacts and fails the test.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
string(REPLACE "|" ";" SEEDS "${SEEDS}")
set(_index 0)
foreach(_dir ${SEEDS})
  math(EXPR _index "${_index} + 1")
  if(IS_DIRECTORY ${_dir})
    file(GLOB_RECURSE _files LIST_DIRECTORIES false ${_dir}/*)
    foreach(_file ${_files})
      # Flattened, with the seed folder and relative path in the name, so equal names never collide.
      file(RELATIVE_PATH _rel ${_dir} ${_file})
      string(MAKE_C_IDENTIFIER "${_rel}" _flat)
      file(COPY_FILE ${_file} ${WORK}/corpus/${_index}_${_flat})
    endforeach()
  elseif(EXISTS ${_dir})
    message(FATAL_ERROR "fuzz seed directory is a file: ${_dir}")
  else()
    message(FATAL_ERROR "fuzz seed directory missing: ${_dir}")
  endif()
endforeach()
set(_options)
if(MAX_LEN)
  list(APPEND _options -max_len=${MAX_LEN})
endif()
execute_process(COMMAND ${FUZZER} ${WORK}/corpus ${_options} -max_total_time=${SECONDS} -timeout=25 -rss_limit_mb=2048
                        -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/
                WORKING_DIRECTORY ${WORK}
                RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${_result}); the input is in ${WORK}/artifacts")
endif()
