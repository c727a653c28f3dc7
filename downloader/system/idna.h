// Host names beyond ASCII in their ASCII (IDNA) form, by a well-kept
// implementation of the mapping rather than one of the program's own:
// libidn2 on Linux (idna_posix.cpp), the system's IdnToAscii on Windows
// (idna_win.cpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace downloader {

// The ASCII form of a host name given in UTF-8, as for a lookup: the name
// mapped with full Unicode case mapping and normalisation, each label that
// is not plain ASCII then written in punycode behind "xn--". Nothing when
// the mapping refuses the name. Where versions of the rules part, each
// system keeps to its own (libidn2 maps nontransitionally, so "ß" stays;
// see docs/windows.md). The result is not checked against the rules for
// host names; the caller does that where it matters.
std::optional<std::string> idnaAscii(std::string_view name);

}  // namespace downloader
