# The LZMA SDK's 7z decoder as a static library `lzma_decoder`, built for the
# current toolchain. The SDK itself is never part of the tree: LZMA_SDK_DIR or
# the path recorded by scripts/bootstrap names it.
#
# Its archive reader is compiled with the installer's own signature in place
# of the customary one, so the reader accepts only payloads written by our
# packer and every other byte is read as the 7z format defines it.

if(NOT LZMA_SDK_DIR)
  if(DEFINED ENV{LZMA_SDK_DIR})
    set(LZMA_SDK_DIR "$ENV{LZMA_SDK_DIR}")
  elseif(EXISTS "$ENV{HOME}/.cache/patch-installer/lzma-sdk-dir")
    file(STRINGS "$ENV{HOME}/.cache/patch-installer/lzma-sdk-dir" LZMA_SDK_DIR LIMIT_COUNT 1)
  endif()
endif()
set(LZMA_SDK_DIR "${LZMA_SDK_DIR}" CACHE PATH "LZMA SDK 9.22 (folder holding C/7zDec.c)")
if(NOT EXISTS "${LZMA_SDK_DIR}/C/7zDec.c")
  message(FATAL_ERROR "LZMA SDK not found (LZMA_SDK_DIR='${LZMA_SDK_DIR}'): run scripts/bootstrap")
endif()

set(_lzma_c "${LZMA_SDK_DIR}/C")
set(_lzma_patched "${CMAKE_BINARY_DIR}/lzma-sdk")
file(READ "${_lzma_c}/7zIn.c" _lzma_7zin)
set(_customary "Byte k7zSignature[k7zSignatureSize] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};")
set(_package   "Byte k7zSignature[k7zSignatureSize] = {'z', '7', 0xBC, 0xAF, 0x27, 0x1C};")
string(FIND "${_lzma_7zin}" "${_customary}" _at)
if(_at EQUAL -1)
  message(FATAL_ERROR "${_lzma_c}/7zIn.c: signature definition not found; is this the 9.22 SDK?")
endif()
string(REPLACE "${_customary}" "${_package}" _lzma_7zin "${_lzma_7zin}")
file(WRITE "${_lzma_patched}/7zIn.c.new" "${_lzma_7zin}")
file(COPY_FILE "${_lzma_patched}/7zIn.c.new" "${_lzma_patched}/7zIn.c" ONLY_IF_DIFFERENT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_lzma_c}/7zIn.c")

set(_lzma_sources
  "${_lzma_patched}/7zIn.c"
  "${_lzma_c}/7zBuf.c" "${_lzma_c}/7zCrc.c" "${_lzma_c}/7zCrcOpt.c"
  "${_lzma_c}/7zDec.c" "${_lzma_c}/7zStream.c" "${_lzma_c}/Bcj2.c"
  "${_lzma_c}/Bra.c" "${_lzma_c}/Bra86.c" "${_lzma_c}/CpuArch.c"
  "${_lzma_c}/LzmaDec.c" "${_lzma_c}/Lzma2Dec.c")
if(WIN32)
  list(APPEND _lzma_sources "${_lzma_c}/7zFile.c")
endif()
add_library(lzma_decoder STATIC ${_lzma_sources})
target_include_directories(lzma_decoder PUBLIC "${_lzma_c}")
target_compile_options(lzma_decoder PRIVATE -O2 -w)
if(WIN32)
  # Small for the installer: each function in a section of its own so the
  # linker drops the decoders nothing calls, and no unwind tables (C code,
  # nothing unwinds through it). No -fdata-sections: mingw's gcc then puts
  # zeroed tables into .data, in the file, instead of .bss.
  target_compile_options(lzma_decoder PRIVATE -Os -ffunction-sections -fno-asynchronous-unwind-tables)
  # The loops an install spends its time in keep -O2.
  set_source_files_properties("${_lzma_c}/LzmaDec.c" "${_lzma_c}/Bcj2.c" "${_lzma_c}/Bra86.c"
    "${_lzma_c}/7zCrcOpt.c" PROPERTIES COMPILE_OPTIONS -O2)
endif()
if(WIN32)
  target_compile_definitions(lzma_decoder PUBLIC UNICODE _UNICODE)
endif()
