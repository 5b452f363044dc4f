# What `cmake --install` puts into a prefix: the three deliverables with versioned names, the two
# programs, the C headers, and both descriptions other projects build against: the CMake package
# (find_package(Sonvek) with imported targets Sonvek::sonvekbridged, Sonvek::sonvek-shared,
# Sonvek::kestrixd) and the pkg-config file of the C API.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The C API is not stable yet: every minor version may break it, so the soname carries both.
foreach(_lib sonvek-shared sonvekbridged kestrixd)
  set_target_properties(${_lib} PROPERTIES VERSION ${PROJECT_VERSION}
                                           SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
endforeach()

install(TARGETS sonvek-shared sonvekbridged kestrixd EXPORT SonvekTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sonvek)
install(TARGETS kestrixd_main sonvekbridged_main RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Only the C headers: the configuration classes' headers declare C++ symbols that no installed
# library exports. SonvekLm.h declares no symbol of ours; a loadable module is written against it.
install(FILES
        ${PROJECT_SOURCE_DIR}/src/api/c/include/SonvekInterface.h
        ${PROJECT_SOURCE_DIR}/src/api/c/include/SonvekConstants.h
        ${PROJECT_SOURCE_DIR}/src/api/c/include/SonvekAudioDevice.h
        ${PROJECT_SOURCE_DIR}/src/api/c/include/SonvekNetworkDevice.h
        ${PROJECT_SOURCE_DIR}/src/api/c/include/SonvekLm.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sonvek)

set(_sv_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Sonvek)
install(EXPORT SonvekTargets NAMESPACE Sonvek:: FILE SonvekTargets.cmake DESTINATION ${_sv_cmake_dir})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/SonvekConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/SonvekConfig.cmake INSTALL_DESTINATION ${_sv_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/SonvekConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/SonvekConfig.cmake ${PROJECT_BINARY_DIR}/SonvekConfigVersion.cmake
        DESTINATION ${_sv_cmake_dir})

configure_file(${PROJECT_SOURCE_DIR}/cmake/sonvekbridged.pc.in ${PROJECT_BINARY_DIR}/sonvekbridged.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sonvekbridged.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The example host and what it needs beside it: its source, the sample policy and group descriptors
# and the identity-making script.
install(TARGETS sonvek-talk RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# It links libsonvekbridged: its run path names the library folder relative to the program itself, so
# the installed program starts from whatever prefix the tree was installed into.
file(RELATIVE_PATH _sv_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(sonvek-talk PROPERTIES INSTALL_RPATH "$ORIGIN/${_sv_bin_to_lib}")
install(FILES ${PROJECT_SOURCE_DIR}/examples/sonvek-talk.c ${PROJECT_SOURCE_DIR}/examples/policy.json
              ${PROJECT_SOURCE_DIR}/examples/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/sonvek/examples)
install(PROGRAMS ${PROJECT_SOURCE_DIR}/examples/make-identity.sh DESTINATION ${CMAKE_INSTALL_DATADIR}/sonvek/examples)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/groups DESTINATION ${CMAKE_INSTALL_DATADIR}/sonvek/examples)
