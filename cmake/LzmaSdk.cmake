# The LZMA SDK's 7z decoder as a static library `lzma_decoder`, built for the
# current toolchain. The SDK itself is never part of the tree: LZMA_SDK_DIR or
# the path recorded by scripts/bootstrap names it.
#
# The sources that we change are copied into the build folder and patched
# there with the readable patches in patches/lzma-sdk-9.22, applied in the
# order of their names; the fetched sources stay untouched. The patches give
# the reader the installer's own signature and make it refuse, with a decoder
# result, every header whose counts, indices, sizes or positions do not fit.

if(NOT LZMA_SDK_DIR)
  # The set-up's cache folder, as scripts/bootstrap chooses it.
  if(DEFINED ENV{INSTALLER_CACHE} AND NOT "$ENV{INSTALLER_CACHE}" STREQUAL "")
    set(_lzma_cache "$ENV{INSTALLER_CACHE}")
  else()
    set(_lzma_cache "$ENV{HOME}/.cache/patch-installer")
  endif()
  if(DEFINED ENV{LZMA_SDK_DIR})
    set(LZMA_SDK_DIR "$ENV{LZMA_SDK_DIR}")
  elseif(EXISTS "${_lzma_cache}/lzma-sdk-dir")
    file(STRINGS "${_lzma_cache}/lzma-sdk-dir" LZMA_SDK_DIR LIMIT_COUNT 1)
  endif()
endif()
set(LZMA_SDK_DIR "${LZMA_SDK_DIR}" CACHE PATH "LZMA SDK 9.22 (folder holding C/7zDec.c)")
if(NOT EXISTS "${LZMA_SDK_DIR}/C/7zDec.c")
  message(FATAL_ERROR "LZMA SDK not found (LZMA_SDK_DIR='${LZMA_SDK_DIR}'): run scripts/bootstrap")
endif()
# Empty: every patch. A list of patch file names applies only those, in order
# (to see how the unpatched reader behaves on a regression file, say).
set(LZMA_SDK_PATCHES "" CACHE STRING "Patches of patches/lzma-sdk-9.22 to apply (empty: all)")

set(_lzma_c "${LZMA_SDK_DIR}/C")
set(_lzma_patch_dir "${CMAKE_CURRENT_LIST_DIR}/../patches/lzma-sdk-9.22")
get_filename_component(_lzma_patch_dir "${_lzma_patch_dir}" ABSOLUTE)
set(_lzma_patched "${CMAKE_BINARY_DIR}/lzma-sdk")
# 7z.h among them: the patched header comes first on the include path, and the
# patched sources find it beside them.
set(_lzma_changed 7z.h 7zIn.c 7zDec.c 7zFile.c Bcj2.c)

if(LZMA_SDK_PATCHES)
  set(_lzma_patch_files)
  foreach(name IN LISTS LZMA_SDK_PATCHES)
    list(APPEND _lzma_patch_files "${_lzma_patch_dir}/${name}")
  endforeach()
else()
  file(GLOB _lzma_patch_files CONFIGURE_DEPENDS "${_lzma_patch_dir}/*.patch")
  list(SORT _lzma_patch_files)
endif()
find_program(PATCH_EXECUTABLE patch REQUIRED)

# Patch fresh copies in a staging folder, then move only what changed, so an
# unchanged result does not rebuild the decoder.
set(_lzma_staging "${_lzma_patched}/staging")
file(REMOVE_RECURSE "${_lzma_staging}")
file(MAKE_DIRECTORY "${_lzma_staging}")
# The SDK's sources have CRLF line ends; the copies get LF, as the patches
# are written, so each patch holds only the lines it changes.
foreach(name IN LISTS _lzma_changed)
  file(READ "${_lzma_c}/${name}" _lzma_text)
  string(REPLACE "\r\n" "\n" _lzma_text "${_lzma_text}")
  file(WRITE "${_lzma_staging}/${name}" "${_lzma_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_lzma_c}/${name}")
endforeach()
foreach(patch_file IN LISTS _lzma_patch_files)
  execute_process(
    COMMAND "${PATCH_EXECUTABLE}" -p1 --batch --forward --no-backup-if-mismatch --reject-file=- -s
            -d "${_lzma_staging}" -i "${patch_file}"
    RESULT_VARIABLE _patch_result OUTPUT_VARIABLE _patch_output ERROR_VARIABLE _patch_output)
  if(NOT _patch_result EQUAL 0)
    message(FATAL_ERROR "${patch_file} does not apply to ${_lzma_c}; is this the 9.22 SDK?\n${_patch_output}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${patch_file}")
endforeach()
foreach(name IN LISTS _lzma_changed)
  file(COPY_FILE "${_lzma_staging}/${name}" "${_lzma_patched}/${name}" ONLY_IF_DIFFERENT)
endforeach()
file(REMOVE_RECURSE "${_lzma_staging}")

set(LZMA_DECODER_SOURCES
  "${_lzma_patched}/7zIn.c" "${_lzma_patched}/7zDec.c"
  "${_lzma_c}/7zBuf.c" "${_lzma_c}/7zCrc.c" "${_lzma_c}/7zCrcOpt.c"
  "${_lzma_c}/7zStream.c" "${_lzma_patched}/Bcj2.c"
  "${_lzma_c}/Bra.c" "${_lzma_c}/Bra86.c" "${_lzma_c}/CpuArch.c"
  "${_lzma_c}/LzmaDec.c" "${_lzma_c}/Lzma2Dec.c")
set(LZMA_DECODER_INCLUDE "${_lzma_patched}" "${_lzma_c}")
# The fetched SDK's own C folder (its encoders, for a test target).
set(LZMA_SDK_C_DIR "${_lzma_c}")
set(_lzma_sources ${LZMA_DECODER_SOURCES})
if(WIN32)
  list(APPEND _lzma_sources "${_lzma_patched}/7zFile.c")
endif()
add_library(lzma_decoder STATIC ${_lzma_sources})
target_include_directories(lzma_decoder PUBLIC ${LZMA_DECODER_INCLUDE})
target_compile_options(lzma_decoder PRIVATE -O2 -w)
if(WIN32)
  # Small for the installer: each function in a section of its own so the
  # linker drops the decoders nothing calls, and no unwind tables (C code,
  # nothing unwinds through it). No -fdata-sections: mingw's gcc then puts
  # zeroed tables into .data, in the file, instead of .bss.
  target_compile_options(lzma_decoder PRIVATE -Os -ffunction-sections -fno-asynchronous-unwind-tables)
  # The loops an install spends its time in keep -O2.
  set_source_files_properties("${_lzma_c}/LzmaDec.c" "${_lzma_patched}/Bcj2.c" "${_lzma_c}/Bra86.c"
    "${_lzma_c}/7zCrcOpt.c" PROPERTIES COMPILE_OPTIONS -O2)
endif()
if(WIN32)
  target_compile_definitions(lzma_decoder PUBLIC UNICODE _UNICODE)
endif()
