// The zurozuv command: what its subcommands share. Each subcommand lives in
// a file of its own and talks to the library through the public interface
// only; the status procedure here turns the library's reports into a
// progress bar and keeps its error message for the command to print.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host.h"
#include "zurozuv.h"

inline constexpr const char* kProgramName = "zurozuv";

// Exit statuses. A command stopped by SIGINT, SIGTERM or SIGHUP dies by that
// signal, so the shell sees 128 + its number.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

using Args = std::span<const std::string_view>;

int runInfo(Args args);
int runDecode(Args args);
int runCrop(Args args);
int runVersion(Args args);
int runAbout(Args args);

// Help and usage errors.
void printHelp(std::FILE* out);
// The help of one command; false when there is no such command.
bool printCommandHelp(std::string_view command, std::FILE* out);
// Prints "zurozuv: <problem>" and the short usage to stderr; returns kExitUsage.
int usageError(const std::string& problem);
// Prints "zurozuv: <text>" to stderr as one write, so that lines from
// parallel work do not mix; erases a progress bar first.
void complain(const std::string& text);

// Options every file command shares.
struct CommonOptions {
    bool quiet = false;
    bool verbose = false;
    bool help = false;
    unsigned jobs = 0;         // 0: as many as the machine has cores
    bool threadsGiven = false;
    uint32_t threads = 0;      // the library's own thread limit, with --threads
    bool maxMemoryGiven = false;
    uint32_t maxMemoryMb = 0;  // --max-memory: the library's memory limit per image, 0 = none
    std::string outputDir;     // -o DIR
};
// Takes the shared option at args[i] (and its value); 1 when taken, 0 when
// it is not a shared option, or the exit status of a usage error (>= 2).
int takeCommonOption(std::string_view command, Args args, size_t& i, CommonOptions& options);
// The memory limit per image the file commands run with, in MB (0: none):
// --max-memory, else ZUROZUV_MEMORY_MB, else the smaller of a quarter of the
// machine's memory and 2 GiB, so that an unattended batch is not taken down
// by a small file that declares a huge frame.
uint32_t memoryLimitMb();
// Reads a value at args[i]: from "--name=value" or from the next argument.
bool optionValue(Args args, size_t& i, std::string_view name, std::string_view& value);

// ---------------------------------------------------------------------------
// Status procedure. The library calls it on the calling thread only, so its
// state is per thread.
enum class StatusMode : uint8_t {
    report,         // draw progress (when a bar is wanted) and keep the error message
    abortAtHeader,  // probe: stop at the image header, keeping any error before it
};
// Starts a library call on this thread: clears the kept message; `job` names
// phase 0 of the progress bar ("decoding", "cropping"); `bar` draws it.
void beginStatus(StatusMode mode, const char* job, bool bar);
// Ends it: on success draws the last phase at its end; erases the bar.
void endStatus(bool succeeded);
// Has the call make room for its result in the new file fd, as large as the
// bitmap the header call announces can be, at its first progress report past
// 0%. While the library decodes on several threads, the calling thread mostly
// waits for its workers there; writing the result afterwards then only
// copies (writeOutput cuts the file to what it wrote). Failures are left to
// the write.
void reserveBitmapDuringCall(HostFile fd);
uint16_t ZUROZUV_CALLBACK statusProcedure(uint16_t kind, uint16_t code, uintptr_t value);
// The message of the last error report without its newline, or "" when the
// library reported none.
const std::string& libraryMessage();
// Code of the last error report (without the tag bits), 0 if none.
uint16_t libraryErrorCode();
// Value of the last header call (width << 16 | height at the asked scale).
uint32_t headerValue();

// Whether progress bars are drawn at all (stderr is a terminal, no -q).
void setProgressWanted(bool wanted);
bool progressWanted();
// Whether a progress bar is on the screen (safe in a signal handler).
bool progressBarShown();
// The batch bar: files done out of the total.
void batchProgress(size_t done, size_t total);
void endBatchProgress();

// Learns why an image cannot be read by decoding it up to its header with
// the probe status procedure; "" when the decode got that far.
std::string probeFailure(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint32_t flags = 0);

// ---------------------------------------------------------------------------
// Why a file failed: the library's code and message, or the command's own,
// with the system's reason and a hint where there is one.
struct Failure {
    uint16_t code = 0;    // the library's error code; 0 for the command's own problems
    std::string message;
    std::string reason;   // the system's text for its error
    std::string hint;
};
// "zurozuv: FILE: message (reason); hint"
void report(const std::string& file, const Failure& failure);
std::string describe(const Failure& failure);
// The failure the library just reported on this thread, with a hint read
// from the file's headers when it refused the format.
struct Input;
Failure libraryFailure(const std::string& fallback, const Input& input);

// ---------------------------------------------------------------------------
// Inputs. "-" is standard input.
struct Input {
    std::string name;        // as given, for messages
    bool standardInput = false;
    ZHANDLE memory = 0;      // the whole file, when it was read into memory
    uint32_t size = 0;
    uint64_t device = 0;     // which file it is, to tell an output that is the input
    uint64_t inode = 0;
    bool identified = false;
    HostFile fd = kNoFile;   // still to be read into memory
};
// Checks that a named input can be read (not missing, a directory or
// unreadable). With `intoMemory`, for "-" and for anything but a regular
// file, loadInput then reads it whole into a global block. False with
// `failure` set.
//
// A stream whose first marker the library refuses is read only as far as
// that refusal and the headers' bytes, as the library reads a file: zeros
// through a pipe end at once. With headOnly a stream is read only that far
// in any case (input.fd stays open when more follows), and loadRest reads
// the remainder when the headers leave the answer open.
bool openInput(const std::string& name, bool intoMemory, Input& input, Failure& failure);
bool loadInput(Input& input, Failure& failure, bool headOnly = false);
bool loadRest(Input& input, Failure& failure);
void closeInput(Input& input);
// Up to the first `limit` bytes of an input, for reading its headers
// (kHeaderBytes of them).
inline constexpr size_t kHeaderBytes = size_t{4} << 20;
// What the file layers read of a stream before anything else is decided:
// more than the headers' bytes, so that they read as they would from the
// whole input.
inline constexpr size_t kStreamHeadBytes = kHeaderBytes + 65536;
// Whether the library's search for the input's first marker ends in these
// bytes without the start of an image, whatever follows them (see
// headers.cpp).
bool refusedAtStart(std::span<const uint8_t> bytes);
// Up to limit bytes of the input from offset on (fewer at its end); a stream
// gives what the file layer kept of it in memory.
std::vector<uint8_t> inputBytesAt(const Input& input, uint64_t offset, size_t limit);
// The marker segments of an input up to its first scan header, for reading
// its headers however much metadata comes first: long APPn and COM segments
// are given with an empty body.
std::vector<uint8_t> inputHeaders(const Input& input);

// The extension flags of the library's decode and info calls: progressive
// frames are accepted unless --baseline-only was given.
uint32_t decodeFlags();
void setBaselineOnly(bool baselineOnly);

// ---------------------------------------------------------------------------
// Outputs. "-" is standard output. A device, FIFO or terminal is written in
// place. A regular file (or a name that does not exist yet) is written to a
// temporary file beside the file a symlink at that name points to, and
// renamed over it: the old file keeps its contents until the new one is
// complete, and the new one gets the old one's mode, owner and group. A
// regular file with several links, in a folder where no file can be made, or
// whose owner and group cannot be given to a new file, is written over in
// place once the result is ready.
// The BMP file header that comes before the packed bitmap in a BMP file.
inline constexpr uint32_t kBmpFileHeaderBytes = 14;

struct OutputTarget {
    std::string name;       // as given
    std::string finalPath;  // symlinks followed
    bool standardOutput = false;
    bool inPlace = false;   // not a regular file: written straight into it
    bool exists = false;
    // The regular file being replaced.
    unsigned mode = 0;      // permission bits
    uint32_t owner = 0;
    uint32_t group = 0;
    uint64_t links = 0;
    // From openOutput: the folder finalPath lies in, and its name there.
    HostFile dirFd = kNoFile;
    std::string baseName;
    bool overwrite = false;  // fd is the file itself, written over in place
    HostFile fd = kNoFile;   // the temporary file (or the file itself), once opened
    std::string tempName;    // the temporary file's name in the folder
    int slot = -1;           // its slot for the signal handler
};
bool resolveOutput(const std::string& name, OutputTarget& target, Failure& failure);
// False (with `failure`) when the output is the input itself.
bool checkNotInput(const Input& input, const OutputTarget& target, Failure& failure);
// Opens the folder of a regular target and creates the temporary file (or
// opens a file written over) before the work starts, so that nothing is done
// for a target that cannot be written.
bool openOutput(OutputTarget& target, Failure& failure);
// Writes the pieces in order to the target and, for a regular file replaced,
// renames the temporary file over it.
bool writeOutput(OutputTarget& target, std::span<const std::span<const uint8_t>> pieces, Failure& failure);
// Removes the temporary file of a target that will not be written (a file
// written over is left as it was) and lets its folder go.
void abandonOutput(OutputTarget& target);

// Lowercased extension of a path's last component without the dot, "" if none.
std::string extensionOf(const std::string& path);
// The last component of a path without its extension.
std::string stemOf(const std::string& path);

// ---------------------------------------------------------------------------
// JPEG headers as the command reads them itself, for hints and info -v.
struct FrameComponent {
    uint8_t id = 0, h = 0, v = 0, quantTable = 0;
    int dcTable = -1, acTable = -1;  // from the first scan that names the component
};
struct JpegHeaders {
    bool foundFrame = false;
    uint8_t frameMarker = 0;  // 0xC0 ... 0xCF
    uint8_t precision = 0;
    uint16_t width = 0, height = 0;
    std::vector<FrameComponent> components;
    bool haveRestart = false;
    uint16_t restartInterval = 0;
    // The segments before the frame that tell how three components are coded.
    bool sawJfif = false;
    bool sawAdobe = false;
    uint8_t adobeTransform = 0;
};
// "RGB" or "YCbCr" for a three-component frame, as the library takes it; ""
// for other frames.
std::string colourCoding(const JpegHeaders& headers);
JpegHeaders readJpegHeaders(std::span<const uint8_t> bytes);
// What kind of frame a marker starts ("baseline", "progressive", ...).
std::string frameTypeName(uint8_t marker);
// The largest width and height the library decodes.
inline constexpr uint16_t kMaxImageSide = 32767;
// The sampling mode (ZMODE_*) the library gives the frame's components, or
// 0xFF for a layout it does not read.
uint16_t frameMode(const JpegHeaders& headers);
// Whether the frame header gives a size beyond them.
bool tooLarge(const JpegHeaders& headers);
// A plain hint for a format the library refuses, "" when nothing stands out.
// code: the library's error code; baselineOnly: the name of the option that
// made the call refuse progressive frames, or nullptr when it accepted them.
std::string formatHint(const JpegHeaders& headers, const std::string& path, uint16_t code,
                       const char* baselineOnly);

// Layout names for the sampling modes ("4:2:0 (mode 2)", and the short "4:2:0").
const char* layoutName(uint16_t mode);
const char* samplingName(uint16_t mode);

// ---------------------------------------------------------------------------
// PNG: an 8-bit palettised image with the bitmap's palette and indices.
// Whether this build of the command writes PNG files at all.
bool pngOutputBuilt();
bool encodePng(std::span<const uint8_t> dib, std::vector<uint8_t>& png, std::string& error);

// ---------------------------------------------------------------------------
// Batches: runs work(i) for i < count on `jobs` threads at once; each call
// returns whether its file succeeded. Shows files done of the total when
// there are several. Returns the number of failures.
size_t runBatch(size_t count, unsigned jobs, const std::function<bool(size_t)>& work);
// Jobs actually used and the library thread limit to set for them.
unsigned effectiveJobs(const CommonOptions& options, size_t files);
void applyThreadLimit(const CommonOptions& options, size_t files, unsigned jobs);
// Whether the library may decode one image on several threads.
bool libraryMayUseThreads();
// What decode and crop share around their work on each file: the command's
// help, the check of -o DIR, the progress display and the batch; `work` is
// told whether its file is the only one. The exit status.
int runFileCommand(const CommonOptions& options, const char* command, size_t count,
                   const std::function<bool(size_t, bool)>& work);
