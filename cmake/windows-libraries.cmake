# The libraries of the MinGW build: libcurl, nghttp2, zlib and uriparser as
# static archives from the folder that scripts/build-windows-deps fills, so that the
# program imports only DLLs that ship with Windows.

# The MinGW system root also holds import libraries for DLLs that Windows does
# not ship (zlib1.dll among them); only static archives may be picked.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_library(DOWNLOADER_NGHTTP2_LIBRARY nghttp2 REQUIRED)

# A static libcurl names none of what it needs: its headers must not ask for
# DLL imports, and its HTTP/2, gzip, socket, Schannel and certificate code
# (and its reading of an IPv6 address's zone, in iphlpapi) need these
# libraries after it on the link line.
target_compile_definitions(CURL::libcurl INTERFACE CURL_STATICLIB)
target_link_libraries(CURL::libcurl INTERFACE
  ${DOWNLOADER_NGHTTP2_LIBRARY} ZLIB::ZLIB ws2_32 crypt32 secur32 bcrypt advapi32 iphlpapi)

# uriparser's CMake package: built static, it hands URI_STATIC_BUILD on, so
# that its headers do not ask for DLL imports.
find_package(uriparser CONFIG REQUIRED)
