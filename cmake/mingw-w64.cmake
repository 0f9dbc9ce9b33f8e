# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (POSIX thread
# model, so std::thread and std::mutex work), linking everything statically:
# the programs it makes need no DLL beside them.
#
#   cmake -S <project> -B <build> -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# Libraries are looked for in the cross-built dependency prefix
# (scripts/build-windows-deps) and the mingw-w64 system folder only, never in
# the build machine's /usr. QM_WINDOWS_DEPS names that prefix; by default it is
# build-windows/deps in this source tree. ctest runs the Windows programs
# through wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QM_MINGW_TRIPLET x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${QM_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QM_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QM_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${QM_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${QM_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT QM_WINDOWS_DEPS)
  if(DEFINED ENV{QM_WINDOWS_DEPS})
    set(QM_WINDOWS_DEPS "$ENV{QM_WINDOWS_DEPS}")
  else()
    get_filename_component(QM_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps" ABSOLUTE)
  endif()
endif()
# try_compile projects read this file again: hand them the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QM_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH "${QM_WINDOWS_DEPS}" /usr/${QM_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The platform files CMake reads after this one look for import libraries
# (.dll.a) before archives, and the mingw-w64 folder holds zlib's import
# library: so the prefix, searched first, holds every library the programs
# link as an archive only, zlib's included.

# pkg-config answers from the prefix alone.
set(ENV{PKG_CONFIG_LIBDIR} "${QM_WINDOWS_DEPS}/lib/pkgconfig:${QM_WINDOWS_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

find_program(QM_WINE NAMES wine wine64)
if(QM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QM_WINE}")
endif()
