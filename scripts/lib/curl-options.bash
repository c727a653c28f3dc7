# The parts of libcurl that the program never uses, left out of both builds
# of it (scripts/build-windows-deps, scripts/build-linux-deps): every
# protocol but HTTP and HTTPS, and the libraries for name conversion, public
# suffixes, compression other than gzip, SSH, LDAP, SASL and HTTP/3.
# Sourced, not run. Static only; no documentation.
curl_common_options=(
  --disable-shared --enable-static --disable-docs
  --without-libpsl --without-brotli --without-zstd --without-libidn2
  --without-libssh2 --without-libssh --without-libgsasl
  --without-ngtcp2 --without-nghttp3 --without-quiche
  --without-gnutls --without-mbedtls --without-wolfssl --without-rustls
  --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap
  --disable-smb --disable-smtp --disable-gopher --disable-mqtt
  --disable-ftp --disable-file --disable-ipfs --disable-websockets
)

# curl_autoreconf: in the unpacked source, makes the build files anew from
# configure.ac and the Makefile.am files, as Debian's own build of the
# package does: its patches change them, and the configure script of the
# upstream tarball would build without those changes.
curl_autoreconf() {
  autoreconf -fi >&2
}
