// Entry of the zurozuv command: picks the subcommand, and holds the help.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli.h"

namespace {

constexpr const char* kShortUsage =
    "usage: zurozuv info FILE...\n"
    "       zurozuv decode IN.jpg OUT.bmp [--scale 1|1/2|1/4|1/8|auto] [--luma] [--from-memory]\n"
    "       zurozuv crop IN.jpg OUT.jpg (--margins L,T,R,B | --crop WxH+X+Y) [--to-memory] [--from-memory]\n"
    "       zurozuv version | about | help\n";

constexpr const char* kHelp =
    "zurozuv: decode baseline JPEG images to 8-bit BMP files, report their size, and crop\n"
    "them losslessly by whole 8x8 blocks.\n"
    "\n"
    "Commands:\n"
    "  info FILE...             print each image's width x height and sampling layout:\n"
    "                           grey (mode 0), 4:2:2 (mode 1), 4:2:0 (mode 2), 4:4:4 (mode 3)\n"
    "  decode IN.jpg OUT.bmp    decode to a bottom-up 8-bit BMP with a 256-entry colour\n"
    "                           table: grey images in 128 grey levels, colour images reduced\n"
    "                           to at most 255 colours with error diffusion\n"
    "      --scale S            1 (default), 1/2, 1/4, 1/8, or auto (1/2 when the image is\n"
    "                           wider than 1100 or higher than 900 pixels, else 1)\n"
    "      --luma               decode only the first (brightness) component\n"
    "      --from-memory        read the file into memory and decode it from there\n"
    "  crop IN.jpg OUT.jpg      copy the image with whole 8x8 blocks removed at its edges,\n"
    "                           without recompressing it\n"
    "      --margins L,T,R,B    blocks to remove at the left, top, right and bottom edge,\n"
    "                           0 to 255 each\n"
    "      --crop WxH+X+Y       keep at least the W x H pixels whose top left corner is at\n"
    "                           (X, Y): the margins become the whole blocks outside that\n"
    "                           region, left X/8, top Y/8, and on the right and at the bottom\n"
    "                           the blocks after the one holding the region's last column or\n"
    "                           row, counted in the image's blocks (its width and height in\n"
    "                           blocks rounded up to even where the chroma is subsampled)\n"
    "      --to-memory          have the library produce the output in memory, then write it\n"
    "      --from-memory        read the input into memory and crop it from there\n"
    "                           Where the chroma is subsampled (horizontally in 4:2:2, in both\n"
    "                           directions in 4:2:0) the library rounds each margin in that\n"
    "                           direction down to an even number of blocks, so that the kept\n"
    "                           area is made of whole MCUs; rounding down only keeps more of\n"
    "                           the image. An edge with margin 0 keeps its partial block and\n"
    "                           the image's exact size; a cropped edge ends on a whole block.\n"
    "  version                  print the library version\n"
    "  about                    print the About dialog's texts and the version resource\n"
    "  help, --help, -h         print this help\n"
    "\n"
    "Output files appear only when a command succeeds: the result is written to a\n"
    "temporary file next to the target and renamed over it at the end. On a terminal a\n"
    "progress bar is drawn on stderr.\n"
    "\n"
    "Exit status: 0 on success, 1 when an image or file fails, 2 for bad usage.\n";

}  // namespace

void printHelp(std::FILE* out) { std::fputs(kHelp, out); }

void complain(const std::string& text) {
    std::fflush(stdout);  // keeps the lines in order when both streams go to one place
    std::fprintf(stderr, "%s: %s\n", kProgramName, text.c_str());
}

int usageError(const std::string& problem) {
    complain(problem);
    std::fputs(kShortUsage, stderr);
    return kExitUsage;
}

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    if (args.empty()) return usageError("no command given");
    std::string_view command = args.front();
    Args rest = Args(args).subspan(1);

    if (command == "help" || command == "--help" || command == "-h") {
        if (!rest.empty()) return usageError("help takes no arguments");
        printHelp(stdout);
        return kExitOk;
    }
    installInterruptHandler();
    if (command == "info") return runInfo(rest);
    if (command == "decode") return runDecode(rest);
    if (command == "crop") return runCrop(rest);
    if (command == "version" || command == "--version") return runVersion(rest);
    if (command == "about") return runAbout(rest);
    return usageError("unknown command '" + std::string(command) + "'");
}
