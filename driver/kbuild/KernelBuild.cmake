# The build of tvxbus.sys for the driver's platform (kbuild/CMakeLists.txt), part of the
# default build wherever Debian's mingw-w64 toolchain for 64-bit x86 is installed
# (scripts/deps.sh installs it); elsewhere the host build goes on without it. The image is
# written to <build>/kbuild/tvxbus.sys; the global property ORVIK_KERNEL_IMAGE names it for
# the tests (empty without the toolchain).
set_property(GLOBAL PROPERTY ORVIK_KERNEL_IMAGE "")
find_program(ORVIK_MINGW_CXX x86_64-w64-mingw32-g++)
set(mingw_root /usr/x86_64-w64-mingw32)
if(NOT ORVIK_MINGW_CXX OR NOT EXISTS ${mingw_root}/include/ddk/ntddk.h
   OR NOT EXISTS ${mingw_root}/lib/libntoskrnl.a OR NOT EXISTS ${mingw_root}/lib/libz.a)
  message(STATUS "tvxbus.sys: no mingw-w64 toolchain with kernel headers and zlib for "
                 "x86_64-w64-mingw32 (scripts/deps.sh installs it); not built")
  return()
endif()

set(kernel_sources "")
foreach(target orvik_driver orvik_disccore)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir})
    list(APPEND kernel_sources ${source})
  endforeach()
endforeach()

list(JOIN kernel_sources | kernel_sources_escaped)

include(ExternalProject)
set(kbuild_dir ${CMAKE_BINARY_DIR}/kbuild)
ExternalProject_Add(tvxbus_sys
  SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR}
  BINARY_DIR ${kbuild_dir}
  LIST_SEPARATOR |
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${CMAKE_CURRENT_LIST_DIR}/Toolchain.cmake
             -DCMAKE_CXX_COMPILER_LAUNCHER=${ORVIK_CCACHE}
             -DORVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR}
             "-DORVIK_KERNEL_SOURCES=${kernel_sources_escaped}"
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${kbuild_dir}/tvxbus.sys)
set_property(GLOBAL PROPERTY ORVIK_KERNEL_IMAGE ${kbuild_dir}/tvxbus.sys)
