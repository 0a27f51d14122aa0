# What `cmake --install` puts under the prefix: the three commands and their man
# pages, the device-link libraries with their headers and the schema, and the files
# through which other projects find them (a CMake package and a pkg-config file).
# The simulator's, the probe's and the tests' own libraries stay in the build.
include(CMakePackageConfigHelpers)

install(TARGETS camprobe telescope-sim kolvi-decode RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES man/camprobe.1 man/telescope-sim.1 man/kolvi-decode.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(TARGETS kolvi_common kolvi_proto kolvi_link
  EXPORT kolvi-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

# Every header of the three library folders: the public ones include the
# header-only pieces (bounded queue, Asio include) by the same relative names.
foreach(folder common transport api)
  install(DIRECTORY internal/${folder} DESTINATION ${KOLVI_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h")
endforeach()
install(FILES proto/codec.h proto/text_form.h proto/descriptor.h
  DESTINATION ${KOLVI_INSTALL_INCLUDEDIR}/proto)
install(FILES ${PROJECT_BINARY_DIR}/proto/kolvi.pb.h DESTINATION ${KOLVI_INSTALL_INCLUDEDIR})
install(FILES proto/kolvi.proto DESTINATION ${CMAKE_INSTALL_DATADIR}/kolvi)

# find_package(kolvi CONFIG): kolvi::link, kolvi::proto, kolvi::common.
set(KOLVI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kolvi)
install(EXPORT kolvi-targets NAMESPACE kolvi:: DESTINATION ${KOLVI_CMAKE_DIR})
configure_package_config_file(cmake/kolvi-config.cmake.in
  ${PROJECT_BINARY_DIR}/kolvi-config.cmake
  INSTALL_DESTINATION ${KOLVI_CMAKE_DIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kolvi-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kolvi-config.cmake ${PROJECT_BINARY_DIR}/kolvi-config-version.cmake
  DESTINATION ${KOLVI_CMAKE_DIR})

# pkg-config: the prefix is found from the file's own place, so the file stays
# right whatever --prefix the install is given.
set(KOLVI_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${KOLVI_PC_DIR}")
  set(KOLVI_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH KOLVI_PC_UP /${KOLVI_PC_DIR} /)
  string(REGEX REPLACE "/$" "" KOLVI_PC_UP "${KOLVI_PC_UP}")
  set(KOLVI_PC_PREFIX "\${pcfiledir}/${KOLVI_PC_UP}")
endif()
configure_file(cmake/kolvi.pc.in ${PROJECT_BINARY_DIR}/kolvi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kolvi.pc DESTINATION ${KOLVI_PC_DIR})
