# How the test, fuzz-replay and benchmark programs are compiled and how ctest schedules the tests.
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/SonvekTestSuites.cmake)

# In the sanitizer builds the programs' own code is compiled without optimisation. Every sanitizer
# check stays (they are made at -O0 as well), the libraries under test keep their -O1, and the
# tests' sources, which expand thousands of assertions each, compile in about half the time.
if(SONVEK_SANITIZE STREQUAL "asan" OR SONVEK_SANITIZE STREQUAL "tsan")
  set(SV_TEST_COMPILE_OPTIONS -O0)
else()
  set(SV_TEST_COMPILE_OPTIONS "")
endif()

# One precompiled header for every test executable: GoogleTest, the JSON library with the
# instantiations of cmake/pch/JsonInstances.h, and the standard headers most tests include. It is
# compiled by a program of its own, so that it is ready before any library is, with the flags of the
# test executables (-fPIE and the test options above), so that each of them reuses it.
function(_sv_make_test_pch)
  add_executable(sv_test_pch ${PROJECT_SOURCE_DIR}/cmake/pch/TestPchMain.cpp)
  target_link_libraries(sv_test_pch PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock Threads::Threads)
  target_compile_options(sv_test_pch PRIVATE ${SV_TEST_COMPILE_OPTIONS})
  target_precompile_headers(sv_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp> ${PROJECT_SOURCE_DIR}/cmake/pch/JsonInstances.h
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <cstring> <fstream> <functional>
    <map> <memory> <mutex> <set> <sstream> <string> <thread> <vector>)
endfunction()

# The test, fuzz-replay and benchmark programs are linked at a fixed address. A position-independent
# sanitized executable carries nearly two million relative relocations (every pointer in the data of
# every library it links, the sanitizers' own tables included) that the loader applies at each start,
# about half a CPU-second per process; ctest starts one process per test case. The libraries stay
# position-independent for the deliverables, and their code links into a fixed-address program as is.
set(SV_TEST_LINK_OPTIONS -no-pie)

# The benchmark programs are only compiled and linked in the sanitizer builds (scripts/bench.sh
# measures a release build, and no test runs them): their own code is built without instrumentation
# or debug information, which makes it about a third cheaper to compile. They still link the
# sanitized libraries and the sanitizer runtimes, so they keep linking as the tests do.
if(SONVEK_SANITIZE STREQUAL "asan" OR SONVEK_SANITIZE STREQUAL "tsan")
  set(SV_BENCH_COMPILE_OPTIONS -O0 -g0 -fno-sanitize=all)
else()
  set(SV_BENCH_COMPILE_OPTIONS "")
endif()

# The settings of a test executable.
function(sv_use_test_build_settings target)
  if(NOT TARGET sv_test_pch)
    _sv_make_test_pch()
  endif()
  target_compile_options(${target} PRIVATE ${SV_TEST_COMPILE_OPTIONS})
  target_link_options(${target} PRIVATE ${SV_TEST_LINK_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM sv_test_pch)
  target_link_libraries(${target} PRIVATE sv_pch)
endfunction()
