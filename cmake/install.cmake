# What `cmake --install` puts under the prefix: the four commands, their man pages
# and kolvi's bash completion, the device-link libraries with their headers and the
# schema, and the files through which other projects find them (a CMake package and a pkg-config file).
# The simulator's, the probe's and the tests' own libraries stay in the build.
include(CMakePackageConfigHelpers)

# Two components, which are also the two Debian packages: "tools" (the commands
# and their man pages) and "dev" (headers, libraries, CMake package, pkg-config).
set(KOLVI_PROGRAMS camprobe kolvi-decode kolvi)
# A build whose tests run a simulator built elsewhere has none to install.
if(NOT KOLVI_PEER_SIMULATOR)
  list(APPEND KOLVI_PROGRAMS telescope-sim)
endif()
install(TARGETS ${KOLVI_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# The man pages go in compressed, as Debian's policy wants them.
set(KOLVI_MAN_PAGES ${KOLVI_PROGRAMS})
foreach(page IN LISTS KOLVI_MAN_PAGES)
  set(gz ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/man/${page}.1 > ${gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1
    VERBATIM)
  list(APPEND KOLVI_MAN_GZ ${gz})
endforeach()
add_custom_target(kolvi_man_pages ALL DEPENDS ${KOLVI_MAN_GZ})
install(FILES ${KOLVI_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
install(FILES completion/kolvi.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME kolvi COMPONENT tools)

install(TARGETS kolvi_common kolvi_proto kolvi_link
  EXPORT kolvi-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    NAMELINK_COMPONENT dev)

# The public headers alone: include/kolvi as it stands, and the two generated ones.
install(DIRECTORY include/kolvi DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/include/kolvi/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kolvi COMPONENT dev)
install(FILES ${PROJECT_BINARY_DIR}/include/kolvi/proto/kolvi.pb.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kolvi/proto COMPONENT dev)
install(FILES proto/kolvi.proto DESTINATION ${CMAKE_INSTALL_DATADIR}/kolvi COMPONENT dev)

# find_package(kolvi CONFIG): kolvi::link, kolvi::proto, kolvi::common.
set(KOLVI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kolvi)
install(EXPORT kolvi-targets NAMESPACE kolvi:: DESTINATION ${KOLVI_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/kolvi-config.cmake.in
  ${PROJECT_BINARY_DIR}/kolvi-config.cmake
  INSTALL_DESTINATION ${KOLVI_CMAKE_DIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kolvi-config-version.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kolvi-config.cmake ${PROJECT_BINARY_DIR}/kolvi-config-version.cmake
  DESTINATION ${KOLVI_CMAKE_DIR} COMPONENT dev)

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
# A static library's users link what it links; a shared one's do not.
if(BUILD_SHARED_LIBS)
  set(KOLVI_PC_REQUIRES "")
else()
  set(KOLVI_PC_REQUIRES ", zlib")
endif()
configure_file(cmake/kolvi.pc.in ${PROJECT_BINARY_DIR}/kolvi.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kolvi.pc DESTINATION ${KOLVI_PC_DIR} COMPONENT dev)

# Everything that the rules above install, as one target: a build of it alone
# (scripts/demo.sh) leaves nothing missing for `cmake --install`.
add_custom_target(kolvi_installed)
add_dependencies(kolvi_installed ${KOLVI_PROGRAMS} kolvi_man_pages kolvi_proto kolvi_link)
