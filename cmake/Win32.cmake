# The 32-bit Windows half: the installer stub, our audio library, test programs.
enable_language(RC)

# Same sources, same bytes: no timestamp, nothing after the last section's
# raw data (stripped, so no COFF symbol table), static libgcc.
set(OUR_CXX_FLAGS -Wall -Wextra -Werror -fno-exceptions -fno-rtti
    -fno-asynchronous-unwind-tables -ffunction-sections)
set(OUR_LINK_FLAGS -static-libgcc -static-libstdc++ -s
    -Wl,--no-insert-timestamp -Wl,--gc-sections -Wl,--build-id=none)
# Size over speed for the installer's own code: what it runs is the
# platform's calls and the decoder, not loops of its own.
set(CMAKE_C_FLAGS_RELEASE "-Os -DNDEBUG")
set(CMAKE_CXX_FLAGS_RELEASE "-Os -DNDEBUG")
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601 WINVER=0x0601)
# Paths of the build folder must not reach the output.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)

add_subdirectory(package)
add_subdirectory(audio)
add_subdirectory(presentation)
add_subdirectory(app)
add_subdirectory(demo)
add_subdirectory(tests)
