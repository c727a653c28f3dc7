# Cross build for 64-bit Windows with the MinGW-w64 compilers (POSIX threads
# variant), linked statically so that the program imports only DLLs that ship
# with Windows. Tests run under Wine.
#
# DOWNLOADER_WINDOWS_DEPS names the folder that scripts/build-windows-deps
# prints: the static zlib, nghttp2, libcurl and uriparser built for this target.
#
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#     -DDOWNLOADER_WINDOWS_DEPS="$(scripts/build-windows-deps)"

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DOWNLOADER_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${DOWNLOADER_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${DOWNLOADER_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${DOWNLOADER_MINGW_TRIPLET}-windres)

# The compiler checks re-read this file in projects of their own; hand the
# folder on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DOWNLOADER_WINDOWS_DEPS)
if(NOT DOWNLOADER_WINDOWS_DEPS)
  set(DOWNLOADER_WINDOWS_DEPS "$ENV{DOWNLOADER_WINDOWS_DEPS}")
endif()
if(NOT IS_DIRECTORY "${DOWNLOADER_WINDOWS_DEPS}/lib")
  message(FATAL_ERROR "DOWNLOADER_WINDOWS_DEPS must name the folder that "
    "scripts/build-windows-deps prints (got \"${DOWNLOADER_WINDOWS_DEPS}\")")
endif()

# Libraries and headers come only from the dependency folder and the MinGW
# system root, never from the build machine; programs are the build machine's.
set(CMAKE_FIND_ROOT_PATH "${DOWNLOADER_WINDOWS_DEPS}" /usr/${DOWNLOADER_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${DOWNLOADER_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The C and C++ runtimes and the thread library linked in, not taken from DLLs.
# (Which archives the program's own libraries come from is settled in
# windows-libraries.cmake: the platform files loaded after this one reset the
# library suffixes.)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
