# Windows build (cross-compiled with cmake/mingw-w64-x86_64.cmake): the
# differences from the Linux build that belong to the build itself. Included
# by the top-level CMakeLists.txt before any target is made.

# mingw hides M_PI and friends under strict C++17 unless asked for them.
add_compile_definitions(_USE_MATH_DEFINES)

# DLLs are named without the "lib" of Unix libraries
# (velqo_segmentation_extension.dll).
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")

# Programs and DLLs side by side, so a test finds the DLLs it links (the host
# stand-ins) beside itself, under Wine as on Windows.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# Every program that CTest or test discovery starts runs under Wine in a
# Wine prefix of this build folder. It is made here, at configure time, so no
# two parallel steps of the build or of CTest race to create it.
if(CMAKE_CROSSCOMPILING)
  set(VQ_WINEPREFIX ${CMAKE_BINARY_DIR}/wine CACHE PATH "Wine prefix the tests run in")
  set(VQ_WINE_RUN ${CMAKE_SOURCE_DIR}/tools/windows/wine-run.sh)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VQ_WINE_RUN} ${VQ_WINEPREFIX})
  if(NOT EXISTS ${VQ_WINEPREFIX}/system.reg)
    message(STATUS "Making the Wine prefix ${VQ_WINEPREFIX}")
    execute_process(COMMAND ${VQ_WINE_RUN} ${VQ_WINEPREFIX} --init RESULT_VARIABLE _vq_wine_rc)
    if(NOT _vq_wine_rc EQUAL 0)
      message(FATAL_ERROR "Cannot make the Wine prefix ${VQ_WINEPREFIX} (is wine installed?)")
    endif()
  endif()
endif()

# The libpng interface the extension DLL exports: libpng's own list of its
# public functions for the configuration that was built (libpng.sym, kept by
# tools/windows/build_deps.sh beside the library).
find_file(VQ_LIBPNG_SYMBOLS libpng.sym PATH_SUFFIXES share/libpng REQUIRED)
