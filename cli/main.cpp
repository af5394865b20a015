// Entry of the zurozuv command: picks the subcommand, and holds the help.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace {

// Turns the command line into a call of one subcommand and that call's result into the exit
// status, and holds the help texts printed on the way. main copies the arguments, splits off the
// first word as the command and answers help and --version itself; the signal handlers go in
// before the other commands are dispatched. decode and crop leave through endProcess, while info,
// version and about return from main in the usual way. A mistake in the usage goes through
// usageError, which writes the problem and the short usage to stderr.
constexpr const char* kShortUsage =
    "usage: zurozuv info [--json] [-v] [--baseline-only] FILE...\n"
    "       zurozuv decode IN.jpg OUT.bmp|OUT.png [--scale 1|1/2|1/4|1/8|auto] [--luma] [--format bmp|png]\n"
    "       zurozuv decode IN.jpg... -o DIR [-j N] [options]\n"
    "       zurozuv crop IN.jpg OUT.jpg (--margins L,T,R,B | --crop WxH+X+Y)\n"
    "       zurozuv crop IN.jpg... -o DIR (--margins L,T,R,B | --crop WxH+X+Y) [-j N]\n"
    "       zurozuv version | about | help [COMMAND] | --version\n"
    "       zurozuv COMMAND --help\n";

// Shared by several pages: printHelp puts it in place of the %s in kHelp, and printCommandHelp
// appends it to the decode and crop pages. An option described here must therefore hold for both
// commands. The info page does not get it and describes its own -v and -h.
constexpr const char* kCommonOptions =
    "  -q, --quiet              no progress bar and no notes, only errors\n"
    "  -v, --verbose            a line on stderr for each file written\n"
    "  -o DIR                   treat every file named as an input and write the outputs\n"
    "                           into DIR, named after the inputs\n"
    "  -j N, --jobs N           work on N files at once (default: one per core)\n"
    "  --threads N              threads the library may use for one image (0: one per\n"
    "                           core); with several files at once the default is the\n"
    "                           cores divided by the files, so the two do not multiply\n"
    "  --max-memory MB          memory one image may take (0: no limit); default: the\n"
    "                           ZUROZUV_MEMORY_MB environment variable when set, else the\n"
    "                           smaller of a quarter of the machine's memory and 2048\n"
    "  -h, --help               print this help\n";

// Complete in itself, unlike the decode and crop pages: printCommandHelp adds nothing after it, so
// it carries its own -h line and exit status.
constexpr const char* kInfoHelp =
    "usage: zurozuv info [--json] [-v] FILE...\n"
    "\n"
    "Print each image's width x height and sampling layout: grey (mode 0), 4:2:2 (mode 1),\n"
    "4:2:0 (mode 2), 4:4:4 (mode 3). FILE may be - for standard input.\n"
    "\n"
    "  --json                   a JSON array of one object per file (also for one file)\n"
    "                           with file, width, height, sampling, mode, or error {code,\n"
    "                           message, hint}; a name that is not UTF-8 shows U+FFFD for\n"
    "                           its stray bytes and gets file_bytes, its bytes in hex\n"
    "  -v, --verbose            add the frame type, precision, components with their\n"
    "                           sampling factors and table numbers, RGB or YCbCr, the\n"
    "                           restart interval and the sizes a decode gives at each scale\n"
    "  --baseline-only          refuse progressive JPEG files (by default their size is\n"
    "                           given, and the line ends with \"progressive\")\n"
    "  -h, --help               print this help\n"
    "\n"
    "Exit status: 0 when every file was read, 1 otherwise, 2 for bad usage.\n";

// Ends in its option list without a blank line, because kCommonOptions follows directly and
// continues the list in the same columns. printCommandHelp adds the exit status as well.
constexpr const char* kDecodeHelp =
    "usage: zurozuv decode IN.jpg OUT.bmp|OUT.png [options]\n"
    "       zurozuv decode IN.jpg... -o DIR [options]\n"
    "\n"
    "Decode to a bottom-up 8-bit BMP with a 256-entry colour table, or to an 8-bit\n"
    "palettised PNG with the same palette and pixels: grey images in 128 grey levels,\n"
    "colour images reduced to at most 255 colours with error diffusion. IN may be - for\n"
    "standard input and OUT - for standard output.\n"
    "\n"
    "  --scale S                1 (default), 1/2, 1/4, 1/8, or auto (1/2 when the image is\n"
    "                           wider than 1100 or higher than 900 pixels, else 1)\n"
    "  --luma                   a grey picture: the brightness of YCbCr, the grey of RGB\n"
    "  --format bmp|png         the output format; without it the extension of OUT decides\n"
    "                           (.bmp or none: BMP, .png: PNG; any other is refused)\n"
    "  --from-memory            read the file into memory and decode it from there\n"
    "  --baseline-only          refuse progressive JPEG files, as the library's plain\n"
    "                           entry points do (by default they are decoded)\n";

// By the --crop rule below, X = 20 and W = 100 in a 4:2:0 image 200 pixels wide give a left margin
// of 20/8 = 2 blocks. The region's last column is 119, in block 14, and the width's 25 blocks
// count as 26, so the right margin is 26 - 15 = 11, which rounding down to even makes 10.
constexpr const char* kCropHelp =
    "usage: zurozuv crop IN.jpg OUT.jpg (--margins L,T,R,B | --crop WxH+X+Y) [options]\n"
    "       zurozuv crop IN.jpg... -o DIR (--margins L,T,R,B | --crop WxH+X+Y) [options]\n"
    "\n"
    "Copy the image with whole 8x8 blocks removed at its edges, without recompressing it.\n"
    "IN may be - for standard input and OUT - for standard output.\n"
    "\n"
    "  --margins L,T,R,B        blocks to remove at the left, top, right and bottom edge\n"
    "  --crop WxH+X+Y           keep at least the W x H pixels whose top left corner is at\n"
    "                           (X, Y): the margins become the whole blocks outside that\n"
    "                           region, left X/8, top Y/8, and on the right and at the bottom\n"
    "                           the blocks after the one holding the region's last column or\n"
    "                           row, counted in the image's blocks (its width and height in\n"
    "                           blocks rounded up to even where the chroma is subsampled)\n"
    "  --from-memory            read the input into memory and crop it from there\n"
    "  --to-memory              accepted for older scripts: the crop is always made in memory\n"
    "  --baseline-only          refuse progressive JPEG files, as the library's plain\n"
    "                           entry points do (by default their kept blocks are written\n"
    "                           as a baseline JPEG file with the same coefficients)\n"
    "\n"
    "Where the chroma is subsampled (horizontally in 4:2:2, in both directions in 4:2:0)\n"
    "the library rounds each margin in that direction down to an even number of blocks,\n"
    "so that the kept area is made of whole MCUs; rounding down only keeps more of the\n"
    "image, and the command says so on stderr with the size kept (unless -q). An edge\n"
    "with margin 0 keeps its partial block and the image's exact size; a cropped edge\n"
    "ends on a whole block.\n";

// A printf format, not plain text: its one %s takes kCommonOptions, so a literal percent sign
// added here has to be written as %%. kCommonOptions itself is passed as an argument and needs no
// such care.
constexpr const char* kHelp =
    "zurozuv: decode baseline and progressive JPEG images to 8-bit BMP or PNG files,\n"
    "report their size, and crop baseline ones losslessly by whole 8x8 blocks.\n"
    "\n"
    "Commands:\n"
    "  info FILE...             print each image's width x height and sampling layout\n"
    "  decode IN.jpg OUT.bmp    decode to an 8-bit BMP (or PNG); --scale, --luma, --format\n"
    "  crop IN.jpg OUT.jpg      crop by whole blocks: --margins L,T,R,B or --crop WxH+X+Y;\n"
    "                           the library rounds each margin down to even where the\n"
    "                           chroma is subsampled, so the kept area is whole MCUs\n"
    "  version                  print the library version; --version prints both\n"
    "  about                    print the About dialog's texts and the version resource\n"
    "  help [COMMAND]           print this help, or a command's own (also COMMAND --help)\n"
    "\n"
    "Options of decode and crop:\n"
    "%s"
    "\n"
    "- is standard input, and standard output for decode and crop. Devices, FIFOs and\n"
    "terminals are written in place. A regular file appears only when the command\n"
    "succeeds: the result is written to a temporary file beside it (beside the file a\n"
    "symlink points to) and renamed over it, keeping the old file's mode. An output that\n"
    "is the input file is refused. On a terminal a progress bar is drawn on stderr.\n"
    "\n"
    "Exit status: 0 on success, 1 when an image or file fails (in a batch: any of them),\n"
    "2 for bad usage. SIGINT, SIGTERM and SIGHUP remove the temporary file and kill the\n"
    "command by the same signal (status 128 + its number in the shell).\n";

// Every output is written and closed once a decode or crop returns: the
// process ends there, without the static destructors, which would only
// join the library's idle worker threads (a few hundred microseconds).
// Under the sanitizers it ends the usual way, so that their checks at exit
// (leaks above all) still run.
[[noreturn]] void endProcess(int status) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // exit flushes the stdio streams itself, so this branch needs no fflush.
    std::exit(status);
#else
    // _Exit does not promise to flush stdio, so both streams are flushed by hand. Without this,
    // text still buffered in stdout, as happens when it goes to a pipe or a file, could be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    // Handlers registered with atexit are skipped along with the static destructors, so cleanup
    // that decode or crop depends on has to be done before they return.
    std::_Exit(status);
#endif
}

}  // namespace

// The caller chooses the stream; main passes stdout, because help that was asked for is the
// command's output and not an error.
void printHelp(std::FILE* out) { std::fprintf(out, kHelp, kCommonOptions); }

// Returns false, with nothing written, for a name it does not know, so that the caller can word
// the error. A new subcommand needs a branch here as well as in main, or "help NAME" denies that
// it exists.
bool printCommandHelp(std::string_view command, std::FILE* out) {
    if (command == "info") {
        std::fputs(kInfoHelp, out);
    } else if (command == "decode" || command == "crop") {
        // The choice is between two pages only: a third name added to the condition above would
        // get the crop page unless this line changes too.
        std::fputs(command == "decode" ? kDecodeHelp : kCropHelp, out);
        std::fputs(kCommonOptions, out);
        std::fputs("\nExit status: 0 on success, 1 when any file failed, 2 for bad usage.\n", out);
    } else if (command == "version" || command == "about" || command == "help") {
        // These have no page of their own and show the general help, which counts as success.
        printHelp(out);
    } else {
        return false;
    }
    return true;
}

// Returns the exit status instead of ending the process, so that a caller can write "return
// usageError(...)". complain flushes stdout before it writes, which keeps earlier output ahead of
// the error, and the usage follows the problem on stderr.
int usageError(const std::string& problem) {
    complain(problem);
    std::fputs(kShortUsage, stderr);
    return kExitUsage;
}

int main(int argc, char** argv) {
    // The views in args point into the strings of words, and rest is a view of args. Both vectors
    // must therefore stay alive and unchanged until the command has returned.
    const std::vector<std::string> words = commandArguments(argc, argv);
    std::vector<std::string_view> args(words.begin(), words.end());
    // Has to come before front and subspan(1), which need at least one element. With the command
    // alone, rest is empty.
    if (args.empty()) return usageError("no command given");
    std::string_view command = args.front();
    Args rest = Args(args).subspan(1);

    if (command == "help" || command == "--help" || command == "-h") {
        if (rest.empty()) {
            printHelp(stdout);
            return kExitOk;
        }
        if (rest.size() > 1) return usageError("help takes at most the name of a command");
        if (printCommandHelp(rest[0], stdout)) return kExitOk;
        return usageError("help: there is no command '" + std::string(rest[0]) +
                          "'; the commands are info, decode, crop, version, about and help");
    }
    if (command == "--version") {
        if (!rest.empty()) return usageError("--version takes no arguments");
        uint16_t library = ZAT_VERSION();
        // Both numbers hold the major version above the low byte and the minor version in it, so
        // 0x0203 would print as 2.3. The first is the constant from the header at build time, the
        // second is what the library answers at run time.
        std::printf("zurozuv %u.%u (library %u.%u)\n", ZAT_VERSION_NUMBER >> 8, ZAT_VERSION_NUMBER & 0xFF,
                    static_cast<unsigned>(library >> 8), static_cast<unsigned>(library & 0xFF));
        return kExitOk;
    }
    // help and --version have returned by now and keep the default signal behaviour. The handlers
    // must be in place before a command creates a temporary file, or an early signal would leave
    // that file behind.
    installSignalHandlers();
    if (command == "info") return runInfo(rest);
    // endProcess does not return, so the tests below are not reached after a decode or crop.
    if (command == "decode") endProcess(runDecode(rest));
    if (command == "crop") endProcess(runCrop(rest));
    if (command == "version" || command == "about") {
        // Help is recognised only as the single argument; any other list goes to the run function
        // unchanged.
        if (rest.size() == 1 && (rest[0] == "--help" || rest[0] == "-h")) {
            printHelp(stdout);
            return kExitOk;
        }
        return command == "version" ? runVersion(rest) : runAbout(rest);
    }
    return usageError("unknown command '" + std::string(command) + "'");
}
