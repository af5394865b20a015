// The zurozuv command: what its subcommands share. Each subcommand lives in
// a file of its own and talks to the library through the public interface
// only; the status procedure here turns the library's reports into a
// progress bar and keeps its error message for the command to print.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zurozuv.h"

inline constexpr const char* kProgramName = "zurozuv";

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

using Args = std::span<const std::string_view>;

int runInfo(Args args);
int runDecode(Args args);
int runCrop(Args args);
int runVersion(Args args);
int runAbout(Args args);

// Help and usage errors.
void printHelp(std::FILE* out);
// Prints "zurozuv: <problem>" and the short usage to stderr; returns kExitUsage.
int usageError(const std::string& problem);
// Prints "zurozuv: <text>" to stderr.
void complain(const std::string& text);

// The status procedure the command hands to every library call. The library
// calls it synchronously, so plain static state is all it needs.
enum class StatusMode : uint8_t {
    report,         // draw progress (on a terminal) and keep the error message
    abortAtHeader,  // probe: stop at the image header, keeping any error before it
};
// Starts a library call: clears the kept message; `job` names phase 0 of the
// progress bar ("decoding", "cropping").
void beginStatus(StatusMode mode, const char* job);
// Ends it: erases the progress bar.
void endStatus();
uint16_t statusProcedure(uint16_t kind, uint16_t code, uintptr_t value);
// The message of the last error report without its newline, or "" when the
// library reported none.
const std::string& libraryMessage();
// Code of the last error report (without the tag bits), 0 if none.
uint16_t libraryErrorCode();

// Ctrl-C and termination requests: the status procedure answers them by
// aborting the call, so that the library frees everything and the command
// removes its temporary file.
void installInterruptHandler();
bool interrupted();

// Why a library call failed, for the user: the library's message, or a
// fallback when it gave none.
std::string failureText(const std::string& fallback);

// Learns why an image cannot be read by decoding it up to its header with
// the probe status procedure; "" when the decode got that far.
std::string probeFailure(const char* fileName, ZHANDLE hMem, uint32_t memSize);

// Files.
// Reads a whole file into a new global memory block; 0 (with `error` set)
// when the file cannot be read, is too large or memory runs out.
ZHANDLE readFileToGlobal(const std::string& path, uint32_t& size, std::string& error);

// A file that becomes `target` only when committed: created next to the
// target, so that the final rename stays within one file system and the
// target never holds a partial result.
struct PendingFile {
    std::string target;
    std::string tempPath;
    int fd = -1;
};
bool createPending(const std::string& target, PendingFile& file, std::string& error);
bool writePending(PendingFile& file, const void* data, size_t size, std::string& error);
// Closes the descriptor (the library may write the file by name instead).
bool closePending(PendingFile& file, std::string& error);
bool commitPending(PendingFile& file, std::string& error);
void discardPending(PendingFile& file);

// Writes `size` bytes of a global memory block to `target` through a pending
// file.
bool writeGlobalToFile(ZHANDLE h, uint32_t size, const std::string& target, const std::vector<uint8_t>& prefix,
                       std::string& error);

// Layout names for the sampling modes ("4:2:0 (mode 2)").
const char* layoutName(uint16_t mode);
