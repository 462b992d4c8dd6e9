# What the extension library exports. The host finds the module through the
# registration it makes when it is loaded, not through exported functions, so
# nothing of the system's own is exported: on Windows the DLL's export table
# is the libpng interface (libpng is linked in statically), written out as a .def
# file; on Linux a version script keeps every symbol local (libpng is a
# library of its own there). The list is also what tests/exports checks the
# built library against.
set(VQ_EXTENSION_EXPORTS ${CMAKE_BINARY_DIR}/velqo_segmentation_extension.exports)
if(WIN32)
  # The host's core library and SDK are DLLs of their own beside the
  # extension, as on the host's machine, so their stand-ins are too.
  foreach(t velqo_core velqo_rtc_sdk)
    if(TARGET ${t})
      get_target_property(_vq_type ${t} TYPE)
      if(NOT _vq_type STREQUAL "SHARED_LIBRARY")
        message(FATAL_ERROR "${t} is a ${_vq_type}: on Windows the host stand-ins must be DLLs (add_library(${t} SHARED ...))")
      endif()
    endif()
  endforeach()
  set_target_properties(velqo_segmentation_extension PROPERTIES PREFIX "" IMPORT_PREFIX "")
  file(STRINGS ${VQ_LIBPNG_SYMBOLS} _vq_png_symbols REGEX "^_?png_[A-Za-z0-9_]+$")
  list(TRANSFORM _vq_png_symbols REPLACE "^_" "")
  list(LENGTH _vq_png_symbols _vq_png_count)
  if(_vq_png_count LESS 200)
    message(FATAL_ERROR "${VQ_LIBPNG_SYMBOLS} lists only ${_vq_png_count} libpng functions")
  endif()
  list(JOIN _vq_png_symbols "\n" _vq_lines)
  file(WRITE ${VQ_EXTENSION_EXPORTS}.tmp "${_vq_lines}\n")
  configure_file(${VQ_EXTENSION_EXPORTS}.tmp ${VQ_EXTENSION_EXPORTS} COPYONLY)
  list(JOIN _vq_png_symbols "\n  " _vq_lines)
  file(WRITE ${CMAKE_BINARY_DIR}/velqo_segmentation_extension.def.tmp
       "LIBRARY velqo_segmentation_extension.dll\nEXPORTS\n  ${_vq_lines}\n")
  configure_file(${CMAKE_BINARY_DIR}/velqo_segmentation_extension.def.tmp
                 ${CMAKE_BINARY_DIR}/velqo_segmentation_extension.def COPYONLY)
  target_sources(velqo_segmentation_extension PRIVATE ${CMAKE_BINARY_DIR}/velqo_segmentation_extension.def)
  # Each listed function is an undefined reference to the linker, which takes
  # its object from libpng's archive; nothing is exported automatically (the
  # runtime, the unwinder, the system's own code).
  target_link_options(velqo_segmentation_extension PRIVATE -Wl,--exclude-all-symbols)
  message(STATUS "velqo_segmentation_extension.dll exports ${_vq_png_count} libpng functions")
else()
  file(WRITE ${VQ_EXTENSION_EXPORTS}.tmp "")
  configure_file(${VQ_EXTENSION_EXPORTS}.tmp ${VQ_EXTENSION_EXPORTS} COPYONLY)
  set(_vq_map ${CMAKE_SOURCE_DIR}/cmake/extension.map)
  set_target_properties(velqo_segmentation_extension PROPERTIES
    C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS ${_vq_map})
  target_link_options(velqo_segmentation_extension PRIVATE
    -Wl,--version-script=${_vq_map} -Wl,--exclude-libs,ALL)
endif()
