// The little the program needs from the operating system, behind one header:
// process settings made at start, console writing, the environment, and
// starting the copy tool.
// platform_posix.cpp and platform_win.cpp implement it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace downloader {

enum class Console { output, error };

// Called first thing in main: keeps system error dialogs and broken-pipe
// signals from stopping the run, and makes sure a missing standard stream
// cannot be taken over by a file the program opens later.
void prepareProcess();

// Hands the bytes to the stream in one go (repeating until all are taken).
// Nothing is buffered in the program; a failed write is ignored.
void writeConsole(Console stream, std::string_view bytes);

// The reason part of a failed connection to the list server, from the
// system's error code: the failing call and the system's text for the code.
std::string connectFailure(int code);

// Limits TCP keep-alive probes on the list connection (9 unanswered probes).
void tuneKeepAlive(std::intptr_t socket);

// The reason part of a failed name lookup of the list server's host:
// "no such host" when the name does not exist, else the resolver's own text.
std::string lookupFailure(const std::string& host);

// The value of an environment variable as UTF-8; empty when it is not set.
// On Windows it is read as UTF-16, so that no character is lost to the
// ANSI code page.
std::string environmentVariable(const char* name);

// Windows only (platform_win.cpp): the system's text for an error code, in
// English where the system has it, without the line break at its end.
std::string systemMessage(std::uint32_t code);

}  // namespace downloader
