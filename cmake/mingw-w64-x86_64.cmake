# Cross-compiling for Windows x86-64 with Debian's mingw-w64 (GCC, posix
# thread model). Programs are linked fully static (C and C++ runtimes and
# winpthreads included), so a test or the extension DLL needs nothing beside
# the system DLLs of Windows. CTest and gtest discovery run the programs
# through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VQ_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VQ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VQ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VQ_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${VQ_MINGW_TRIPLE}-objdump CACHE FILEPATH "objdump of the cross tools")

# Libraries, headers and packages come from the mingw sysroot and the prefix
# the dependencies were built into; programs (python, nasm, objdump) from the
# build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VQ_MINGW_TRIPLE})
if(DEFINED ENV{VQ_WIN_DEPS_PREFIX})
  set(VQ_WIN_DEPS_PREFIX $ENV{VQ_WIN_DEPS_PREFIX})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VQ_WIN_DEPS_PREFIX)
if(VQ_WIN_DEPS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${VQ_WIN_DEPS_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${VQ_WIN_DEPS_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives first (zlib ships libz.a beside libz.dll.a).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .lib .dll.a)
set(ZLIB_USE_STATIC_LIBS ON CACHE BOOL "Link zlib statically")

# GCC does not realign the stack for 32-byte AVX spills on Win64: every
# aligned vector move the compiler emits is assembled as an unaligned one.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine (its wrapper picks wine64 for PE32+). The
# project narrows this to its own Wine prefix (cmake/Windows.cmake).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/wine)

# pkg-config, where a find module uses it, sees only the Windows libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${VQ_WIN_DEPS_PREFIX}/lib/pkgconfig:/usr/${VQ_MINGW_TRIPLE}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
