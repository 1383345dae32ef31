# Cross-compiles for 64-bit Windows with Debian's mingw-w64, against the static libraries that
# scripts/windows-deps builds from Debian's own sources.
#
#   cmake -S . -B build/windows --toolchain cmake/mingw-w64-x86_64.cmake
#
# The libraries are looked for in VELDMARK_WINDOWS_DEPS (a cache variable, or else the environment variable
# of that name), by default the prefix that scripts/windows-deps last completed. Nothing is ever taken from
# the build machine's own libraries, headers or pkg-config files: a Linux library that slipped into a
# Windows link would only fail much later, or not at all until the program runs on Windows.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

# The posix-thread compilers: their libstdc++ has std::thread, std::mutex and std::condition_variable,
# which the win32-thread ones lack.
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT DEFINED VELDMARK_WINDOWS_DEPS)
  if(NOT "$ENV{VELDMARK_WINDOWS_DEPS}" STREQUAL "")
    set(VELDMARK_WINDOWS_DEPS "$ENV{VELDMARK_WINDOWS_DEPS}")
  else()
    set(VELDMARK_WINDOWS_DEPS /var/cache/veldmark/windows-deps/current)
  endif()
endif()
set(VELDMARK_WINDOWS_DEPS "${VELDMARK_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the static Windows libraries built by scripts/windows-deps")
# try_compile projects read this file again without the cache: they must see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELDMARK_WINDOWS_DEPS)

# Libraries, headers and packages come from the prefix (and the mingw-w64 system libraries); programs, such
# as pkg-config, from the build machine.
set(CMAKE_FIND_ROOT_PATH "${VELDMARK_WINDOWS_DEPS}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's .pc files and no others: PKG_CONFIG_LIBDIR replaces the built-in host
# directories, and neither PKG_CONFIG_PATH nor CMAKE_PREFIX_PATH may add any back.
set(ENV{PKG_CONFIG_LIBDIR} "${VELDMARK_WINDOWS_DEPS}/lib/pkgconfig:${VELDMARK_WINDOWS_DEPS}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH OFF)

# The prefix holds only static libraries; FindOpenSSL then adds the Windows libraries that libcrypto needs.
if(NOT DEFINED OPENSSL_USE_STATIC_LIBS)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()

# libgcc, libstdc++ and winpthread linked in, into programs and DLLs alike, so that they run on a bare
# Windows (and under wine) with no mingw DLL beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# Tests, test discovery and try_run run the Windows programs under wine. Defining the variable empty turns
# that off (scripts/windows-deps does, so that building the libraries never needs wine).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR wine)
endif()
