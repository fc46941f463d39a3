# Cross-compiling for Windows x64 with Debian's MinGW-w64 (posix threads) toolchain.
# Libraries, headers and CMake packages are looked up only in the Windows SDK prefix
# (HALVEX_WIN_SDK, made by scripts/windows-sdk); programs (moc, rcc, pkg-config) are
# the build machine's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_SYSTEM_VERSION 10.0)

set(HALVEX_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HALVEX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HALVEX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${HALVEX_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${HALVEX_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${HALVEX_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT HALVEX_WIN_SDK)
  if(DEFINED ENV{HALVEX_WIN_SDK})
    set(HALVEX_WIN_SDK $ENV{HALVEX_WIN_SDK})
  else()
    set(HALVEX_WIN_SDK /opt/halvex-win64-sdk)
  endif()
endif()
# Try-compile projects see the same SDK.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HALVEX_WIN_SDK)

set(CMAKE_FIND_ROOT_PATH /usr/${HALVEX_MINGW_TRIPLE} ${HALVEX_WIN_SDK})
set(CMAKE_PREFIX_PATH ${HALVEX_WIN_SDK})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config answers from the SDK only, never from the build machine's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} ${HALVEX_WIN_SDK}/lib/pkgconfig:${HALVEX_WIN_SDK}/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(ENV{PKG_CONFIG_PATH} "")
