// zurozuv info: size and sampling layout of each image. The info entry point
// passes no message anywhere, so when it fails the image is read once more
// with a decode that stops at the header, to learn the library's reason.
#include <cstdio>
#include <string>

#include "cli.h"

int runInfo(Args args) {
    bool optionsEnded = false;
    int files = 0;
    int failures = 0;
    for (std::string_view arg : args) {
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && arg.size() > 1 && arg.front() == '-')
            return usageError("info: unknown option '" + std::string(arg) + "'");
        ++files;
    }
    if (files == 0) return usageError("info: no file given");

    optionsEnded = false;
    for (std::string_view arg : args) {
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name(arg);
        uint16_t width = 0;
        uint16_t height = 0;
        uint16_t mode = 0;
        if (ZAT_INFO(name.c_str(), &width, &height, &mode) == 0) {
            std::printf("%s: %u x %u, %s\n", name.c_str(), static_cast<unsigned>(width), static_cast<unsigned>(height),
                        layoutName(mode));
            continue;
        }
        ++failures;
        std::string why = probeFailure(name.c_str(), 0, 0);
        complain(name + ": " + (why.empty() ? std::string("can't read the image header") : why));
        if (interrupted()) return kExitInterrupted;
    }
    std::fflush(stdout);
    return failures == 0 ? kExitOk : kExitFailure;
}
