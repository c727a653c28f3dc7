// A stand-in for the copy tool, for tests only. It writes down what it was
// given and ends as the test asks. fake_crane.cpp holds the shared part;
// fake_crane_posix.cpp and fake_crane_win.cpp what each system needs.
#pragma once

#include <string>
#include <vector>

namespace fake_crane {

// The arguments, argument 0 included, as UTF-8; on Windows as
// CommandLineToArgvW reads the command line (lone UTF-16 surrogates in their
// three-byte form).
std::vector<std::string> arguments(int argc, char** argv);

// Every environment entry, in the order the system keeps them.
std::vector<std::string> environmentEntries();

// Everything standard input gives until its end.
std::string readAllInput();

// Lines of the record that only one system can give: open descriptors, what
// standard error leads to and signal masks, or the raw command line, whether
// a handle was inherited and what the three standard handles lead to.
std::vector<std::string> systemLines();

// Writes the whole text to standard output (1) or standard error (2).
void writeStream(int stream, const std::string& text);

// "%", control bytes and DEL written as "%XX", so that a value fits a line.
std::string escape(const std::string& text);

// Ends the process: "N" or "0xN" as an exit code, "signal:N" by a signal,
// "crash" by an invalid memory access, "sleep:N" with exit code 0 after N
// seconds.
[[noreturn]] void endAs(const std::string& ending);

}  // namespace fake_crane
