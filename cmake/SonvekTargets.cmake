# How the tree is built: one static library per concern folder, deliverables made of libraries linked
# whole, and one test and one benchmark executable per folder under tests/ and bench/ that mirrors a
# source folder.
#
# The libraries form a one-way graph, and a library links only what its files include. DEPS are what
# its public headers include: whoever links it gets their include folders and link lines as well.
# PRIVATE_DEPS are what only its sources include: their include folders stay with the library, and
# the link lines still reach whatever links it (a static library needs them at the final link). An
# include that points to a folder above the library in the graph, or to one it does not link, does
# not compile. System libraries go into the DEPS or PRIVATE_DEPS of the library whose code calls
# them; the deliverables, tests and benchmarks inherit them from there.

option(SONVEK_UNITY_BUILD "Compile the sources of each library and test executable in batches" ON)
# Sources per batch. A batch parses its headers and instantiates its templates once for all its files,
# which halves what the compiler does; a batch is also one compile step, so too large a batch leaves
# the other cores idle while the biggest targets finish.
set(SONVEK_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch of a library")
set(SONVEK_TEST_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch of a test executable")

# Compiles a target's sources in unity batches of `batch` files. Files join whichever batch the target
# has, so a new file needs no edit; a file that cannot share a batch says so itself, in its folder's
# CMakeLists.txt, with SKIP_UNITY_BUILD_INCLUSION and the reason.
function(sv_use_unity_build target batch)
  if(SONVEK_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                               UNITY_BUILD_BATCH_SIZE ${batch})
    # Each source names its log tag TAG at file scope; in a batch, TAG stands for a name of the file's own.
    set_target_properties(${target} PROPERTIES UNITY_BUILD_UNIQUE_ID SV_UNITY_FILE_ID)
    sv_unity_file_names(${target} TAG)
    # GCC takes a source a batch includes for a header, and warns on each class of it that derives
    # from one in its anonymous namespace (as a test fixture's cases do), which in a source is right.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE $<$<BOOL:$<TARGET_PROPERTY:UNITY_BUILD>>:-Wno-subobject-linkage>)
    endif()
  endif()
endfunction()

# Names every source of `target` defines at file scope for itself (a log tag, a codec's rate): in a
# unity batch each stands for the name with CMake's unique id of the file being included appended,
# expanded where it is used, so the logging macros and the file's own code see the file's. With no
# names, none are renamed: for targets whose headers declare a TAG their sources use, since a name
# the batch renamed per file would no longer match the header's.
function(sv_unity_file_names target)
  set(_code "")
  if(ARGN)
    string(APPEND _code "#ifndef SV_UNITY_NAME\n#define SV_UNITY_NAME_(name, id) name##_##id\n"
           "#define SV_UNITY_NAME(name, id) SV_UNITY_NAME_(name, id)\n#endif")
  endif()
  foreach(_n IN LISTS ARGN)
    string(APPEND _code "\n#define ${_n} SV_UNITY_NAME(${_n}, SV_UNITY_FILE_ID)")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_CODE_BEFORE_INCLUDE "${_code}")
endfunction()

# One static PIC library per source folder; its sources are every .cpp and .c of the folder, so adding
# a file needs no edit here. A folder without sources yet still gives an (empty) library.
function(sv_add_library name)
  cmake_parse_arguments(A "USE_PCH" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT _srcs)
    set(_srcs ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
  if(A_USE_PCH)
    target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(${name} REUSE_FROM sv_pch)
    # The header declares the JSON instantiations that sv_pch defines.
    target_link_libraries(${name} PRIVATE sv_pch)
  endif()
  set_target_properties(${name} PROPERTIES SV_USE_PCH "${A_USE_PCH}")
  sv_use_unity_build(${name} ${SONVEK_UNITY_BATCH_SIZE})
  set_property(GLOBAL APPEND PROPERTY SV_LIBRARIES ${name})
  set_property(GLOBAL PROPERTY "SV_LIBRARY_OF:${CMAKE_CURRENT_SOURCE_DIR}" ${name})
endfunction()

# A deliverable shared library. LIBS names the libraries it carries; they and every library of ours
# below them go in whole (every object, whether or not the deliverable's own sources reach it yet), so
# the link shape does not depend on what is called so far. System libraries come from the libraries'
# link interfaces.
function(sv_add_deliverable name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_link_options(${name} PRIVATE -Wl,--no-undefined)
  # Only the C entry points leave the library (the map says which forms they take).
  set(_map ${PROJECT_SOURCE_DIR}/cmake/DeliverableExports.map)
  target_link_options(${name} PRIVATE "-Wl,--version-script=${_map}")
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${_map})
  foreach(_lib IN LISTS A_LIBS)
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${_lib}>")
  endforeach()
  set_target_properties(${name} PROPERTIES SV_CARRIES "${A_LIBS}")
  set_property(GLOBAL APPEND PROPERTY SV_DELIVERABLES ${name})
  set_property(GLOBAL PROPERTY "SV_DELIVERABLE_OF:${CMAKE_CURRENT_SOURCE_DIR}" ${name})
  # The libraries below the named ones are known only once every folder has been read. (A deferred
  # call reads its arguments when it runs, so the name is written into it now.)
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _sv_link_whole [[${name}]])")
endfunction()

# Every library of ours that `libs` link, directly or not, the named ones included.
function(sv_library_closure out)
  get_property(_ours GLOBAL PROPERTY SV_LIBRARIES)
  set(_todo ${ARGN})
  set(_seen "")
  while(_todo)
    list(POP_FRONT _todo _lib)
    if(_lib IN_LIST _seen OR NOT _lib IN_LIST _ours)
      continue()
    endif()
    list(APPEND _seen ${_lib})
    get_target_property(_deps ${_lib} LINK_LIBRARIES)
    get_target_property(_ideps ${_lib} INTERFACE_LINK_LIBRARIES)
    foreach(_d IN LISTS _deps _ideps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _d "${_d}")
      if(_d IN_LIST _ours)
        list(APPEND _todo ${_d})
      endif()
    endforeach()
  endwhile()
  set(${out} ${_seen} PARENT_SCOPE)
endfunction()

# A library that appears both whole (named by the deliverable) and plainly (linked by another of its
# libraries) would be refused by CMake; the override makes every appearance whole.
# A named library that another named one links already is dropped from the deliverable's own link
# items: CMake would otherwise place it twice (before and after the one that links it), and twice
# whole is every symbol defined twice.
function(_sv_link_whole name)
  get_target_property(_libs ${name} SV_CARRIES)
  get_target_property(_items ${name} LINK_LIBRARIES)
  foreach(_other IN LISTS _libs)
    sv_library_closure(_below ${_other})
    list(REMOVE_ITEM _below ${_other})
    foreach(_lib IN LISTS _libs)
      if(_lib IN_LIST _below)
        list(REMOVE_ITEM _items "$<LINK_LIBRARY:WHOLE_ARCHIVE,${_lib}>")
      endif()
    endforeach()
  endforeach()
  set_property(TARGET ${name} PROPERTY LINK_LIBRARIES "${_items}")
  sv_library_closure(_all ${_libs})
  foreach(_lib IN LISTS _all)
    set_property(TARGET ${name} PROPERTY LINK_LIBRARY_OVERRIDE_${_lib} WHOLE_ARCHIVE)
  endforeach()
  set_target_properties(${name} PROPERTIES SV_CARRIES_ALL "${_all}")
endfunction()

# The library a source folder defines: its static library when it has one, else its deliverable.
function(sv_library_of_folder out folder)
  get_property(_lib GLOBAL PROPERTY "SV_LIBRARY_OF:${folder}")
  if(NOT _lib)
    get_property(_lib GLOBAL PROPERTY "SV_DELIVERABLE_OF:${folder}")
  endif()
  set(${out} "${_lib}" PARENT_SCOPE)
endfunction()

# The test and benchmark executables of a folder are named after the library they exercise:
# sv_foundation gives test_foundation and bench_foundation; the CTest label is "foundation".
function(sv_short_name out lib)
  string(REGEX REPLACE "^sv_" "" _short "${lib}")
  set(${out} "${_short}" PARENT_SCOPE)
endfunction()

# Finds the folders under <root>/<sub> (for sub in src, products/src) that hold a .cpp directly and
# returns their paths relative to <root>; each mirrors the source folder of the same relative path.
function(sv_mirror_folders out root)
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS LIST_DIRECTORIES false RELATIVE ${root}
       ${root}/src/*.cpp ${root}/products/src/*.cpp)
  set(_dirs "")
  foreach(_f IN LISTS _files)
    get_filename_component(_d "${_f}" DIRECTORY)
    list(APPEND _dirs "${_d}")
  endforeach()
  list(REMOVE_DUPLICATES _dirs)
  list(SORT _dirs)
  set(${out} ${_dirs} PARENT_SCOPE)
endfunction()

# The library a test or benchmark folder (relative path `rel` under tests/ or bench/) exercises; a
# folder that mirrors no library is an error, so a misplaced folder is noticed at configure time.
function(sv_library_of_mirror out kind rel)
  sv_library_of_folder(_lib "${PROJECT_SOURCE_DIR}/${rel}")
  if(NOT _lib)
    message(FATAL_ERROR "${kind}/${rel} mirrors ${rel}, which defines no library: put shared helpers "
                        "in tests/support, or the folder under the path of the library it exercises")
  endif()
  set(${out} "${_lib}" PARENT_SCOPE)
endfunction()

# One GoogleTest executable for the test folder tests/<rel>, linked against the library of the
# mirrored source folder and tests/support. A CMakeLists.txt in the folder, when there is one, is read
# afterwards with SV_TEST_TARGET set, for what the folder needs beyond that (helper modules, data).
function(sv_add_mirrored_test rel)
  set(_dir ${CMAKE_CURRENT_SOURCE_DIR}/${rel})
  sv_library_of_mirror(_lib tests "${rel}")
  sv_short_name(_short ${_lib})
  set(_name test_${_short})
  file(GLOB _srcs CONFIGURE_DEPENDS ${_dir}/*.cpp)
  add_executable(${_name} ${_srcs})
  set_target_properties(${_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${rel})
  target_link_libraries(${_name} PRIVATE ${_lib} sv_test_support nlohmann_json::nlohmann_json
                        GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${_name} PRIVATE SV_TEST_SOURCE_DIR="${_dir}"
                                              SV_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}/${rel}")
  sv_use_test_build_settings(${_name})
  sv_use_unity_build(${_name} ${SONVEK_TEST_UNITY_BATCH_SIZE})
  sv_add_gtest_suites(${_name} LABEL ${_short} TIMEOUT 600 CASE_TIMEOUT 300)
  if(EXISTS ${_dir}/CMakeLists.txt)
    set(SV_TEST_TARGET ${_name})
    add_subdirectory(${_dir} ${CMAKE_CURRENT_BINARY_DIR}/${rel})
  endif()
endfunction()

# Kept for folder CMakeLists.txt files that name their test: the executable already exists (made by
# discovery), so only the extra libraries are added.
function(sv_add_test name)
  cmake_parse_arguments(A "USE_PCH" "LABEL" "DEPS" ${ARGN})
  if(NOT TARGET ${name})
    message(FATAL_ERROR "sv_add_test(${name}): tests are made by folder; name the test after the "
                        "folder's library (test_<library without sv_>) or drop the call")
  endif()
  if(A_DEPS)
    target_link_libraries(${name} PRIVATE ${A_DEPS})
  endif()
endfunction()

# One Google Benchmark executable for the folder bench/<rel>, linked like the tests. Each is listed in
# <build>/bench/benchmarks.txt ("<rel> <executable>") for scripts/bench.sh.
function(sv_add_mirrored_bench rel)
  set(_dir ${CMAKE_CURRENT_SOURCE_DIR}/${rel})
  sv_library_of_mirror(_lib bench "${rel}")
  sv_short_name(_short ${_lib})
  set(_name bench_${_short})
  file(GLOB _srcs CONFIGURE_DEPENDS ${_dir}/*.cpp)
  add_executable(${_name} ${_srcs})
  set_target_properties(${_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${rel})
  target_link_libraries(${_name} PRIVATE ${_lib} sv_test_support nlohmann_json::nlohmann_json
                        benchmark::benchmark benchmark::benchmark_main Threads::Threads)
  target_compile_definitions(${_name} PRIVATE SV_TEST_SOURCE_DIR="${_dir}")
  # The sanitizer builds only keep the benchmarks compiling and linking (scripts/bench.sh measures a
  # release build): their own code is built as cheaply as can be (cmake/SonvekTestBuild.cmake).
  target_compile_options(${_name} PRIVATE ${SV_BENCH_COMPILE_OPTIONS})
  target_link_options(${_name} PRIVATE ${SV_TEST_LINK_OPTIONS})
  set_property(GLOBAL APPEND PROPERTY SV_BENCH_MANIFEST "${rel} $<TARGET_FILE:${_name}>")
  # As for the tests: a CMakeLists.txt in the folder adds what the program needs beyond its library.
  if(EXISTS ${_dir}/CMakeLists.txt)
    set(SV_BENCH_TARGET ${_name})
    add_subdirectory(${_dir} ${CMAKE_CURRENT_BINARY_DIR}/${rel})
  endif()
endfunction()

# Writes <build>/library_graph.dot once every folder has been read: an edge from each of our libraries
# and deliverables to each of ours it links. tests/deliverables/check_library_graph.py checks it (and
# reads the output of `cmake --graphviz` the same way); `dot -Tsvg` draws it.
function(_sv_write_library_graph)
  get_property(_libs GLOBAL PROPERTY SV_LIBRARIES)
  get_property(_dels GLOBAL PROPERTY SV_DELIVERABLES)
  set(_dot "digraph libraries {\n")
  foreach(_lib IN LISTS _libs _dels)
    string(APPEND _dot "  \"${_lib}\";\n")
  endforeach()
  foreach(_lib IN LISTS _libs)
    get_target_property(_deps ${_lib} LINK_LIBRARIES)
    get_target_property(_ideps ${_lib} INTERFACE_LINK_LIBRARIES)
    set(_edges "")
    foreach(_d IN LISTS _deps _ideps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" _d "${_d}")
      if(_d IN_LIST _libs OR _d IN_LIST _dels)
        list(APPEND _edges ${_d})
      endif()
    endforeach()
    list(REMOVE_DUPLICATES _edges)
    foreach(_d IN LISTS _edges)
      string(APPEND _dot "  \"${_lib}\" -> \"${_d}\";\n")
    endforeach()
  endforeach()
  foreach(_del IN LISTS _dels)
    get_target_property(_carried ${_del} SV_CARRIES)
    foreach(_d IN LISTS _carried)
      string(APPEND _dot "  \"${_del}\" -> \"${_d}\";\n")
    endforeach()
  endforeach()
  string(APPEND _dot "}\n")
  file(WRITE ${CMAKE_BINARY_DIR}/library_graph.dot.tmp "${_dot}")
  file(COPY_FILE ${CMAKE_BINARY_DIR}/library_graph.dot.tmp ${CMAKE_BINARY_DIR}/library_graph.dot ONLY_IF_DIFFERENT)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _sv_write_library_graph)
