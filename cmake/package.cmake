# Debian packages from the install rules: `cpack -G DEB` in a build folder makes
#   camprobe      the commands, their man pages and kolvi's bash completion ("tools")
#   libkolvi-dev  headers, libraries, CMake package, pkg-config file, schema ("dev")
#   python3-kolvi the Python module ("python"), whose fields python/CMakeLists.txt
#                 writes to the file below; a sanitized build, without the module,
#                 leaves it empty and makes the other two alone
# installable with `apt install ./FILE.deb`.

set(KOLVI_PACKAGE_MAINTAINER "The camprobe developers <maintainers@camprobe.example>"
  CACHE STRING "Maintainer field of the Debian packages")

# Each package carries the copyright file and the changelog that Debian's policy
# asks for, the changelog compressed as the man pages are.
# Made when configuring, so that installing the library alone needs no build step.
set(KOLVI_CHANGELOG_GZ ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging)
execute_process(COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog
  OUTPUT_FILE ${KOLVI_CHANGELOG_GZ} COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
foreach(pair IN ITEMS tools:camprobe dev:libkolvi-dev)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES packaging/copyright ${KOLVI_CHANGELOG_GZ}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME camprobe)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KOLVI_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tools dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME camprobe)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
  "checks and drives a smart telescope over its own Wi-Fi
camprobe checks the video outputs of the telescope's wide-angle
camera: it opens the camera through the control service, probes the
MJPEG stream and prints the stream-type notifications. kolvi sends any
request of the protocol, watches and records what the telescope says.
telescope-sim simulates the telescope on loopback, and kolvi-decode
shows what a payload of the protocol holds.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libkolvi-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# What a consumer of the static libraries compiles and links with.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libprotobuf-dev (>= 3.21), zlib1g-dev")
set(CPACK_COMPONENT_DEV_DESCRIPTION
  "device link and message catalogue of a smart telescope's protocol
The kolvi library speaks the telescope's control protocol: Protocol
Buffers packets over a WebSocket, requests matched to replies,
notifications fanned out to subscriber queues, and the protocol's
complete message catalogue with its text and JSON forms. This package
holds the headers, the static libraries, the CMake package
(find_package(kolvi)) and the pkg-config file.")

set(KOLVI_CPACK_PYTHON ${PROJECT_BINARY_DIR}/packaging/cpack-python.cmake)
file(WRITE ${KOLVI_CPACK_PYTHON} "# No Python module in this build.\n")
set(CPACK_PROJECT_CONFIG_FILE ${KOLVI_CPACK_PYTHON})

include(CPack)
