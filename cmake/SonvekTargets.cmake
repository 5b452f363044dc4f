# One static PIC library per source folder; its sources are every .cpp of the folder, so adding a file
# needs no edit here.
function(sv_add_library name)
  cmake_parse_arguments(A "USE_PCH" "" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT _srcs)
    set(_srcs ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC sv_public_headers ${A_DEPS})
  if(A_USE_PCH)
    target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(${name} REUSE_FROM sv_pch)
  endif()
endfunction()

# One GoogleTest executable per test folder, labelled with its subsystem.
function(sv_add_test name)
  cmake_parse_arguments(A "USE_PCH" "LABEL" "DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE SV_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
                                             SV_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  if(A_USE_PCH)
    # An executable compiles with -fPIE, the libraries' PCH with -fPIC: it cannot be reused here.
    target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(${name} PRIVATE <nlohmann/json.hpp> <string> <vector> <memory> <map> <mutex>)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES LABELS ${A_LABEL} TIMEOUT 300)
endfunction()

# A deliverable shared library: every object of the listed static libraries goes in, whether or not
# the library's own sources reach it, so the link shape does not depend on what is called yet. The
# archives are passed to the linker by hand because the libraries depend on each other in a cycle,
# which CMake would repeat on the link line. The system libraries a folder calls are named by the
# folder itself in its SV_SYSTEM_LIBS property (library files), and come along here.
function(sv_add_deliverable name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  add_dependencies(${name} ${A_LIBS})
  set(_archives "")
  foreach(_lib IN LISTS A_LIBS)
    list(APPEND _archives "$<TARGET_FILE:${_lib}>")
    target_include_directories(${name} PRIVATE $<TARGET_PROPERTY:${_lib},INTERFACE_INCLUDE_DIRECTORIES>)
    target_link_libraries(${name} PRIVATE "$<TARGET_PROPERTY:${_lib},SV_SYSTEM_LIBS>")
  endforeach()
  target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,--whole-archive ${_archives} -Wl,--no-whole-archive)
  target_link_libraries(${name} PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} ${SV_DELIVERABLE_SYSTEM_LIBS})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${_archives})
endfunction()
