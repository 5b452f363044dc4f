# Run by ctest (through cmake/SonvekTestSuites.cmake) when a test program is newer than its list:
#   cmake -D EXE=<program> -D OUT=<list.cmake> -D LABEL=<label> -D TIMEOUT=<s> -D CASE_TIMEOUT=<s>
#         -D HINTS=<ctest-cost-hints.txt> -D ALONE_SECONDS=<s> -P SonvekTestSuitesList.cmake
# Writes the ctest tests of the program: "<Suite>.*" for the cases of each suite, "<Suite>.<Case>" for
# each long case named in the hints, and each disabled case as a disabled test, as ctest shows them.

cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND "${EXE}" --gtest_list_tests OUTPUT_VARIABLE _out ERROR_VARIABLE _err
                RESULT_VARIABLE _rc TIMEOUT 120)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${_rc}):\n${_out}${_err}")
endif()

# A hint ending in "serial" names a case that measures its own timing: it runs alone and with no
# other test beside it.
set(_alone "")
set(_serial "")
if(EXISTS "${HINTS}")
  file(STRINGS "${HINTS}" _hints)
  foreach(_h IN LISTS _hints)
    if(_h MATCHES "^([^ ]+\\.[^ ]+) [0-9]+ ([0-9.]+)( serial)?$")
      set(_name "${CMAKE_MATCH_1}")
      if(CMAKE_MATCH_3)
        list(APPEND _serial "${_name}")
        list(APPEND _alone "${_name}")
      elseif(CMAKE_MATCH_2 GREATER_EQUAL ALONE_SECONDS)
        list(APPEND _alone "${_name}")
      endif()
    endif()
  endforeach()
endif()

# Characters of a test name that a CMake quoted argument would read otherwise.
function(_sv_quote out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "$" "\\$" text "${text}")
  string(REPLACE ";" "\\;" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

set(_script "")
set(_suite "")
set(_suite_cases "")
set(_suite_alone "")
macro(_sv_close_suite)
  if(_suite AND _suite_cases)
    set(_filter "${_suite}.*")
    if(_suite_alone)
      list(JOIN _suite_alone ":" _except)
      set(_filter "${_filter}-${_except}")
    endif()
    _sv_quote(_qn "${_suite}.*")
    _sv_quote(_qf "--gtest_filter=${_filter}")
    string(APPEND _script "add_test(${_qn} \"${EXE}\" ${_qf})\n"
      "set_tests_properties(${_qn} PROPERTIES LABELS \"${LABEL}\" TIMEOUT ${TIMEOUT})\n")
  endif()
  set(_suite_cases "")
  set(_suite_alone "")
endmacro()

string(REPLACE ";" "\\;" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")
foreach(_line IN LISTS _lines)
  # "  # GetParam() = ..." and "  # TypeParam = ..." follow parameterised names.
  string(REGEX REPLACE "  #.*$" "" _line "${_line}")
  if(_line MATCHES "^([^ ].*)\\.$")
    _sv_close_suite()
    set(_suite "${CMAKE_MATCH_1}")
  elseif(_suite AND _line MATCHES "^  ([^ ]+)$")
    set(_name "${_suite}.${CMAKE_MATCH_1}")
    _sv_quote(_qn "${_name}")
    if(_name MATCHES "(^|\\.|/)DISABLED_")
      string(APPEND _script "add_test(${_qn} \"${EXE}\" \"--gtest_filter=${_name}\")\n"
        "set_tests_properties(${_qn} PROPERTIES DISABLED TRUE LABELS \"${LABEL}\")\n")
    elseif(_name IN_LIST _alone)
      list(APPEND _suite_alone "${_name}")
      set(_run_serial "")
      if(_name IN_LIST _serial)
        set(_run_serial " RUN_SERIAL TRUE")
      endif()
      string(APPEND _script "add_test(${_qn} \"${EXE}\" \"--gtest_filter=${_name}\")\n"
        "set_tests_properties(${_qn} PROPERTIES LABELS \"${LABEL}\" TIMEOUT ${CASE_TIMEOUT}${_run_serial}"
        " SKIP_REGULAR_EXPRESSION \"\\\\[  SKIPPED \\\\]\")\n")
    else()
      list(APPEND _suite_cases "${_name}")
    endif()
  endif()
endforeach()
_sv_close_suite()

file(WRITE "${OUT}.tmp" "${_script}")
file(RENAME "${OUT}.tmp" "${OUT}")
