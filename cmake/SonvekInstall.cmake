# What `cmake --install` puts into a prefix: the three deliverables, the public headers and the
# pkg-config description of the C API, so a host builds against an installed tree.
include(GNUInstallDirs)

install(TARGETS sonvek-shared sonvekbridged kestrixd LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

file(GLOB _sv_public_headers ${PROJECT_SOURCE_DIR}/src/api/c/include/*.h)
install(FILES ${_sv_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sonvek)

configure_file(${PROJECT_SOURCE_DIR}/cmake/sonvekbridged.pc.in ${PROJECT_BINARY_DIR}/sonvekbridged.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/sonvekbridged.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
