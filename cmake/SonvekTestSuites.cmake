# Registers a GoogleTest executable with ctest one test suite per process rather than one case per
# process. A sanitized test program costs a fraction of a CPU-second to start and to leave, and the
# suites hold about four cases each: run a case at a time, the starts alone would be a third of the
# suite's CPU. The cases of a suite share their fixture's code and run one after another in any case;
# each still gets a fresh fixture. The cases are listed when ctest starts (as gtest_discover_tests'
# PRE_TEST mode does), so a case added to a source needs no edit here.
#
# The long cases named in tests/ctest-cost-hints.txt (at least SV_ALONE_SECONDS of a 2-core run) stay
# ctest tests of their own, scheduled first by their cost; the rest of their suite runs as one.
include_guard(GLOBAL)

set(SV_ALONE_SECONDS 8 CACHE STRING "Test cases at least this long (by tests/ctest-cost-hints.txt) run alone")

function(sv_add_gtest_suites target)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT;CASE_TIMEOUT" "" ${ARGN})
  set(_list "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(_include "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(GENERATE OUTPUT "${_include}" CONTENT
"set(_exe \"$<TARGET_FILE:${target}>\")
set(_list \"${_list}\")
if(NOT EXISTS \"\${_exe}\")
  add_test(${target}_NOT_BUILT \"${target}_NOT_BUILT\")
elseif(NOT EXISTS \"\${_list}\" OR \"\${_exe}\" IS_NEWER_THAN \"\${_list}\")
  execute_process(COMMAND \"${CMAKE_COMMAND}\" -D \"EXE=\${_exe}\" -D \"OUT=\${_list}\"
                          -D \"LABEL=${A_LABEL}\" -D \"TIMEOUT=${A_TIMEOUT}\" -D \"CASE_TIMEOUT=${A_CASE_TIMEOUT}\"
                          -D \"HINTS=${PROJECT_SOURCE_DIR}/tests/ctest-cost-hints.txt\" -D \"ALONE_SECONDS=${SV_ALONE_SECONDS}\"
                          -P \"${PROJECT_SOURCE_DIR}/cmake/SonvekTestSuitesList.cmake\"
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    file(REMOVE \"\${_list}\")
    add_test(${target}_NOT_LISTED \"${target}_NOT_LISTED\")
  endif()
endif()
if(EXISTS \"\${_list}\")
  include(\"\${_list}\")
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_include}")
endfunction()
