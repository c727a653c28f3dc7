# The libcurl of the Linux build: the static library that
# scripts/build-linux-deps builds from Debian's source, never the system's
# libcurl. DOWNLOADER_LINUX_DEPS (cache or environment) names the folder that
# the script prints:
#
#   cmake -S . -B build-test -G Ninja -DDOWNLOADER_LINUX_DEPS="$(scripts/build-linux-deps)"
#
# A static libcurl names none of what it needs: its TLS, HTTP/2, gzip and
# resolver threads come after it on the link line, from Debian's packages.
# Included from the top folder, so that every folder's targets see it.

if(NOT DOWNLOADER_LINUX_DEPS)
  set(DOWNLOADER_LINUX_DEPS "$ENV{DOWNLOADER_LINUX_DEPS}")
endif()
if(NOT EXISTS "${DOWNLOADER_LINUX_DEPS}/lib/libcurl.a")
  message(FATAL_ERROR "DOWNLOADER_LINUX_DEPS must name the folder that "
    "scripts/build-linux-deps prints (got \"${DOWNLOADER_LINUX_DEPS}\")")
endif()
set(DOWNLOADER_LINUX_DEPS "${DOWNLOADER_LINUX_DEPS}" CACHE PATH
  "The folder of scripts/build-linux-deps: the static libcurl" FORCE)

find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
find_library(DOWNLOADER_NGHTTP2_LIBRARY nghttp2 REQUIRED)

add_library(CURL::libcurl STATIC IMPORTED)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION "${DOWNLOADER_LINUX_DEPS}/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${DOWNLOADER_LINUX_DEPS}/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES
    "${DOWNLOADER_NGHTTP2_LIBRARY};OpenSSL::SSL;OpenSSL::Crypto;ZLIB::ZLIB;Threads::Threads")
