// zurozuv version and zurozuv about: the version number, and the texts of the
// About dialog with the fields of the version resource.
#include <cstdio>

#include "cli.h"

int runVersion(Args args) {
    if (!args.empty()) return usageError("version takes no arguments");
    uint16_t version = ZAT_VERSION();
    std::printf("%u.%u\n", static_cast<unsigned>(version >> 8), static_cast<unsigned>(version & 0xFF));
    return kExitOk;
}

namespace {

void printVersionPair(const char* label, uint32_t ms, uint32_t ls) {
    std::printf("  %-17s %u.%u.%u.%u\n", label, static_cast<unsigned>(ms >> 16), static_cast<unsigned>(ms & 0xFFFF),
                static_cast<unsigned>(ls >> 16), static_cast<unsigned>(ls & 0xFFFF));
}

// The resource's own codes for the one system and the one file type it names.
constexpr uint32_t kVosWindows16 = 1;
constexpr uint32_t kVftDll = 2;

const char* osName(uint32_t os) { return os == kVosWindows16 ? "16-bit Windows" : "other"; }

const char* fileTypeName(uint32_t type) { return type == kVftDll ? "dynamic-link library" : "other"; }

}  // namespace

int runAbout(Args args) {
    if (!args.empty()) return usageError("about takes no arguments");

    // The texts in reading order, as the dialog shows them.
    for (uint16_t i = 0; const char* text = ZAT_ABOUTTEXT(i); ++i) std::printf("%s\n", text);

    ZVERSIONINFO v{};
    ZAT_VERSIONINFO(&v);
    std::printf("\nversion resource:\n");
    std::printf("  %-17s 0x%08x\n", "signature", static_cast<unsigned>(v.signature));
    std::printf("  %-17s %u.%u\n", "structure version", static_cast<unsigned>(v.structVersion >> 16),
                static_cast<unsigned>(v.structVersion & 0xFFFF));
    printVersionPair("file version", v.fileVersionMs, v.fileVersionLs);
    printVersionPair("product version", v.productVersionMs, v.productVersionLs);
    std::printf("  %-17s %s (%u)\n", "operating system", osName(v.fileOs), static_cast<unsigned>(v.fileOs));
    std::printf("  %-17s %s (%u)\n", "file type", fileTypeName(v.fileType), static_cast<unsigned>(v.fileType));
    return kExitOk;
}
