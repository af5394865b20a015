// zurozuv version and zurozuv about: the version number, and the texts of the
// About dialog with the fields of the version resource.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "cli.h"
#include "resources/resources.h"

using namespace zurozuv;  // the resources are read straight from the library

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

const char* osName(uint32_t os) { return os == kVosWindows16 ? "16-bit Windows" : "other"; }

const char* fileTypeName(uint32_t type) { return type == kVftDll ? "dynamic-link library" : "other"; }

}  // namespace

int runAbout(Args args) {
    if (!args.empty()) return usageError("about takes no arguments");

    // The texts in reading order: top to bottom, then left to right, as the
    // dialog shows them.
    std::vector<const DialogControl*> texts;
    for (const DialogControl& c : aboutDialog.controls) {
        bool isText = c.controlClass == ControlClass::staticControl && (c.style & 0xF) <= kSsRight;
        if (isText && c.text != nullptr && c.text[0] != '\0') texts.push_back(&c);
    }
    std::stable_sort(texts.begin(), texts.end(), [](const DialogControl* a, const DialogControl* b) {
        return a->y != b->y ? a->y < b->y : a->x < b->x;
    });
    for (const DialogControl* c : texts) std::printf("%s\n", c->text);

    const FixedFileInfo& v = versionInfo;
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
