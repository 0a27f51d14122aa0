# What keeps the build short: one file a target where its files instantiate the
# same templates, and a precompiled header of the heavy third-party headers.

# kolvi_one_unit(TARGET): TARGET's files compiled as one (CMake's unity build).
# The WebSocket and coroutine templates that each of them instantiates are then
# made and optimised once: the simulator's services took 100 s to compile so,
# 350 s file by file. g++ warns of a type of an anonymous namespace in a
# coroutine frame (-Wsubobject-linkage) as if each file were a header; it is
# not, here.
function(kolvi_one_unit target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# A precompiled header for the project's own programs, simulator and tests. Asio
# with Beast, the catalogue's header and GoogleTest take g++ 12 about 20 s of
# parsing in every file that includes them, before any code is made; the
# precompiled copy loads in about 4 s. The library itself is built without it,
# so that its sources keep including what they use. g++ only: the fuzz build's
# clang is left as it is.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(kolvi_pch_default ON)
else()
  set(kolvi_pch_default OFF)
endif()
option(KOLVI_PCH "Precompile the heavy headers for the project's own programs and tests" ${kolvi_pch_default})

# kolvi_pch_target(NAME [HEADER...]): the object that a precompiled header of the
# common headers and HEADERs is made for.
function(kolvi_pch_target name)
  add_library(${name} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(${name} PRIVATE kolvi_internal)
  # -Wpedantic changes what g++ predefines, so the header is made with the
  # project's warnings, as the files that use it are.
  target_compile_options(${name} PRIVATE ${KOLVI_WARNINGS})
  target_precompile_headers(${name} PRIVATE
    <utility> <boost/asio.hpp> <boost/beast/core.hpp> <boost/beast/http.hpp>
    <boost/beast/websocket.hpp> <fmt/core.h> <fmt/format.h>
    <kolvi/proto/kolvi.pb.h> ${ARGN})
endfunction()

# kolvi_use_pch(DIR...): every executable and static library defined in DIR
# (not below it) reuses a precompiled header: kolvi_pch_test (with GoogleTest)
# if it links GoogleTest, else kolvi_pch. A target that does not link the
# library sets DISABLE_PRECOMPILE_HEADERS. g++ does not use a header made with
# other flags or macros than a file's (it warns, and parses the headers again).
function(kolvi_use_pch)
  if(NOT KOLVI_PCH)
    return()
  endif()
  foreach(dir IN LISTS ARGN)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(disabled ${target} DISABLE_PRECOMPILE_HEADERS)
      if(disabled OR (NOT type STREQUAL "EXECUTABLE" AND NOT type STREQUAL "STATIC_LIBRARY"))
        continue()
      endif()
      get_target_property(libs ${target} LINK_LIBRARIES)
      if(libs MATCHES "GTest::")
        set(pch kolvi_pch_test)
      else()
        set(pch kolvi_pch)
      endif()
      if(NOT TARGET ${pch})
        if(pch STREQUAL "kolvi_pch_test")
          find_package(GTest REQUIRED)
          kolvi_pch_target(${pch} <gtest/gtest.h>)
          target_link_libraries(${pch} PRIVATE GTest::gtest)
        else()
          kolvi_pch_target(${pch})
        endif()
      endif()
      target_precompile_headers(${target} REUSE_FROM ${pch})
    endforeach()
  endforeach()
endfunction()
