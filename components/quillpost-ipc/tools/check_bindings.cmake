# Fails when the committed bindings differ from what the generator prints.
# Usage: cmake -DGENERATOR=<program> -DEXPECTED=<web/src/bindings.ts> -P check_bindings.cmake
execute_process(COMMAND ${GENERATOR} OUTPUT_VARIABLE generated RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the bindings generator failed (${status})")
endif()
if(NOT EXISTS ${EXPECTED})
  message(FATAL_ERROR "${EXPECTED} is missing; run scripts/gen-bindings")
endif()
file(READ ${EXPECTED} committed)
if(NOT generated STREQUAL committed)
  message(FATAL_ERROR "${EXPECTED} is stale; run scripts/gen-bindings and commit the result")
endif()
