# Fuzz targets: one call per parser of outside input,
#
#   sv_add_fuzz_target(<name> SOURCES <name>.cpp [more.cpp ...] DEPS <libraries ...>)
#
# where the sources define LLVMFuzzerTestOneInput (and, when needed, LLVMFuzzerInitialize) and the
# seed inputs live in fuzz/corpus/<name>/. The executable is fuzz_<name> in both builds:
#   - the libFuzzer build (SONVEK_SANITIZE=fuzz, clang; scripts/fuzz.sh) links libFuzzer's own main;
#   - every other build links fuzz/support/ReplayMain.cpp and registers the CTest test fuzz_<name>
#     (label "fuzz") that runs the entry over each file of the corpus, so CI replays it in seconds.
include_guard(GLOBAL)

add_custom_target(fuzz_all)

function(sv_add_fuzz_target name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    message(FATAL_ERROR "sv_add_fuzz_target(${name}): SOURCES is required")
  endif()
  set(_corpus ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  file(GLOB _seeds ${_corpus}/*)
  if(NOT _seeds)
    message(FATAL_ERROR "sv_add_fuzz_target(${name}): no seed inputs in fuzz/corpus/${name}/")
  endif()

  set(_exe fuzz_${name})
  if(SONVEK_SANITIZE STREQUAL "fuzz")
    add_executable(${_exe} ${A_SOURCES})
    target_link_options(${_exe} PRIVATE -fsanitize=fuzzer)
  else()
    if(NOT TARGET sv_fuzz_replay_main)
      add_library(sv_fuzz_replay_main OBJECT ${PROJECT_SOURCE_DIR}/fuzz/support/ReplayMain.cpp)
      target_compile_options(sv_fuzz_replay_main PRIVATE ${SV_TEST_COMPILE_OPTIONS})
    endif()
    add_executable(${_exe} ${A_SOURCES} $<TARGET_OBJECTS:sv_fuzz_replay_main>)
    # A replay runs each seed once: the entry's own code is built like the tests' code.
    target_compile_options(${_exe} PRIVATE ${SV_TEST_COMPILE_OPTIONS})
    target_link_options(${_exe} PRIVATE ${SV_TEST_LINK_OPTIONS})
    add_test(NAME ${_exe} COMMAND ${_exe} ${_corpus})
    set_tests_properties(${_exe} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
  target_include_directories(${_exe} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/support)
  target_link_libraries(${_exe} PRIVATE ${A_DEPS} Threads::Threads)
  add_dependencies(fuzz_all ${_exe})
  set_property(GLOBAL APPEND PROPERTY SV_FUZZ_TARGETS ${name})
endfunction()

# The list of target names for scripts/fuzz.sh, written once every directory has added its targets.
function(_sv_write_fuzz_target_list)
  get_property(_names GLOBAL PROPERTY SV_FUZZ_TARGETS)
  list(SORT _names)
  list(JOIN _names "\n" _text)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${_text}\n")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _sv_write_fuzz_target_list)
