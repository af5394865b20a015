// What the command asks of the operating system beyond the library: its
// arguments and streams, terminals, the machine's memory, folders, and the
// removal of temporary files when it is stopped. host_posix.cpp and
// host_windows.cpp implement it, together with the command's file layer
// (the inputs and outputs declared in cli.h), which works through each
// system's own calls; the rest of the command is the same everywhere.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

// An open file of the command's: a descriptor, or on Windows the system's
// handle; -1 for none on both.
#if defined(_WIN32)
using HostFile = intptr_t;
// Where a path's last component starts after.
inline constexpr const char* kPathSeparators = "/\\:";
#else
using HostFile = int;
inline constexpr const char* kPathSeparators = "/";
#endif
inline constexpr HostFile kNoFile = -1;

// The arguments after the program's name, as UTF-8 on Windows (the library
// is then told that names are UTF-8); standard output is made binary there.
std::vector<std::string> commandArguments(int argc, char** argv);

// Stopping the command (SIGINT, SIGTERM, SIGHUP; on Windows Ctrl+C, Ctrl+Break
// and closing the console) removes every temporary file it has open, then
// ends it the way the system ends it by default.
void installSignalHandlers();

bool standardErrorIsTerminal();
// Makes room for `bytes` in a new file ahead of writing it, while the
// library's workers run the call (see reserveBitmapDuringCall); a hint only.
void reserveFileSpace(HostFile file, uint64_t bytes);
// The machine's memory in bytes, 0 when the system does not tell.
uint64_t physicalMemoryBytes();
// "" when path is a folder, else the system's reason why it is not one.
std::string notAFolder(const std::string& path);
