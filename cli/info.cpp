// zurozuv info: size and sampling layout of each image, as text or JSON. The
// info entry point passes no message anywhere, so when it fails the image is
// read once more with a decode that stops at the header, to learn the
// library's reason. The verbose details (frame type, components, tables,
// restart interval) are read from the headers by the command itself; the
// sizes at each scale are the ones the decode's header call reports.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"

namespace {

struct InfoRequest {
    std::vector<std::string> files;
    bool json = false;
    CommonOptions common;
};

// The name serves both as the label in the text output and as the key under "sizes" in the JSON.
struct Scale {
    const char* name;
    uint16_t option;
};
// The position in this table is also the index into FileInfo::sizes, so the two arrays must keep
// the same length and order.
constexpr std::array<Scale, 4> kScales{{{"1", 0}, {"1/2", ZOPT_HALF}, {"1/4", ZOPT_QUARTER}, {"1/8", ZOPT_EIGHTH}}};

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for control
        // characters. As unsigned values they are copied unchanged, so UTF-8 names survive.
        auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The failure has meaning only while ok is false. The headers are filled only when details are
// asked for, and the sizes only when the library also accepted the image; otherwise the sizes stay
// zero.
struct FileInfo {
    bool ok = false;
    uint16_t width = 0, height = 0, mode = 0;
    Failure failure;
    JpegHeaders headers;
    std::array<uint32_t, 4> sizes{};  // width << 16 | height at each scale
};

FileInfo examine(const std::string& name, bool details) {
    FileInfo info;
    Input input;
    if (!openInput(name, false, input, info.failure) || !loadInput(input, info.failure)) {
        // Whichever of the two steps failed, the code reported is the one for opening; the rest of
        // the failure stays as that step set it.
        info.failure.code = ZERR_OPEN;
        return info;
    }
    // An input held in memory is passed by handle and size with a null name, any other by its
    // name. The info call, the probe and the decodes below all use this same choice.
    const char* fileName = input.memory != 0 ? nullptr : name.c_str();
    int16_t r = input.memory != 0 ? ZAT_INFOMEM(input.memory, input.size, &info.width, &info.height, &info.mode)
                                  : ZAT_INFO(fileName, &info.width, &info.height, &info.mode);
    if (r != 0) {
        // The info call returns only a code, so the probe has to come before libraryFailure builds
        // the message.
        probeFailure(fileName, input.memory, input.size);
        info.failure = libraryFailure("can't read the image header", input);
    } else {
        info.ok = true;
    }
    // The headers are read even when the library refused the image, since that is when the frame
    // type tells the user most. The request is for the first 4 MiB of the input.
    if (details) {
        info.headers = readJpegHeaders(inputHead(input, size_t{4} << 20));
        if (info.ok)
            for (size_t i = 0; i < kScales.size(); ++i) {
                // One decode per scale, stopped at the header. headerValue() is read between
                // beginStatus and endStatus, while this decode's status is still current, and a
                // handle that comes back all the same is freed here.
                beginStatus(StatusMode::abortAtHeader, "reading", false);
                ZHANDLE h = JPEG_DECODE(fileName, input.memory, input.size, kScales[i].option, 0, statusProcedure);
                if (h != 0) GlobalFree(h);
                info.sizes[i] = headerValue();
                endStatus(false);
            }
    }
    closeInput(input);
    return info;
}

// The width is in the high 16 bits: 0x028001E0 gives 640x480.
std::string sizeText(uint32_t packed) {
    return std::to_string(packed >> 16) + "x" + std::to_string(packed & 0xFFFF);
}

std::string componentText(const FrameComponent& c) {
    std::string text = std::to_string(c.id) + ": " + std::to_string(c.h) + "x" + std::to_string(c.v) + " q" +
                       std::to_string(c.quantTable);
    // The table numbers come from the scan header, so they are left out for a component that no
    // scan entry named. A full entry reads "1: 2x2 q0 dc0 ac0".
    if (c.dcTable >= 0) text += " dc" + std::to_string(c.dcTable) + " ac" + std::to_string(c.acTable);
    return text;
}

std::string detailsText(const FileInfo& info) {
    const JpegHeaders& h = info.headers;
    if (!h.foundFrame) return "no frame header found";
    std::string text = frameTypeName(h.frameMarker) + " (marker " + [&] {
        // std::to_string writes only decimal, and the marker is shown in hex, as in "marker c0".
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x", h.frameMarker);
        return std::string(hex);
    }() + "), " + std::to_string(h.precision) + "-bit, components ";
    for (size_t i = 0; i < h.components.size(); ++i) text += (i > 0 ? ", " : "") + componentText(h.components[i]);
    text += "; restart interval " + std::to_string(h.restartInterval);
    // Without a successful info call the sizes are still zero, so they are not printed.
    if (info.ok) {
        text += "; decode sizes";
        for (size_t i = 0; i < kScales.size(); ++i)
            text += std::string(" ") + kScales[i].name + " " + sizeText(info.sizes[i]);
    }
    return text;
}

// Returns members that begin with a comma, to be appended inside the object jsonObject has open;
// the empty string for a missing frame therefore keeps the JSON valid. The marker is a decimal
// number here: c0 appears as 192.
std::string detailsJson(const FileInfo& info) {
    const JpegHeaders& h = info.headers;
    if (!h.foundFrame) return "";
    std::string j = ", \"frame\": " + jsonString(frameTypeName(h.frameMarker)) +
                    ", \"marker\": " + std::to_string(h.frameMarker) + ", \"precision\": " + std::to_string(h.precision) +
                    ", \"components\": [";
    for (size_t i = 0; i < h.components.size(); ++i) {
        const FrameComponent& c = h.components[i];
        j += std::string(i > 0 ? ", " : "") + "{\"id\": " + std::to_string(c.id) + ", \"h\": " + std::to_string(c.h) +
             ", \"v\": " + std::to_string(c.v) + ", \"quant_table\": " + std::to_string(c.quantTable);
        if (c.dcTable >= 0)
            j += ", \"dc_table\": " + std::to_string(c.dcTable) + ", \"ac_table\": " + std::to_string(c.acTable);
        j += "}";
    }
    j += "], \"restart_interval\": " + std::to_string(h.restartInterval);
    if (info.ok) {
        j += ", \"sizes\": {";
        for (size_t i = 0; i < kScales.size(); ++i)
            j += std::string(i > 0 ? ", " : "") + "\"" + kScales[i].name + "\": {\"width\": " +
                 std::to_string(info.sizes[i] >> 16) + ", \"height\": " + std::to_string(info.sizes[i] & 0xFFFF) + "}";
        j += "}";
    }
    return j;
}

std::string jsonObject(const std::string& name, const FileInfo& info, bool details) {
    std::string j = "{\"file\": " + jsonString(name);
    if (info.ok) {
        j += ", \"width\": " + std::to_string(info.width) + ", \"height\": " + std::to_string(info.height) +
             ", \"sampling\": " + jsonString(samplingName(info.mode)) + ", \"mode\": " + std::to_string(info.mode);
    } else {
        // The hint gets a member of its own, so the message is made from a copy without it.
        Failure plain = info.failure;
        plain.hint.clear();
        j += ", \"error\": {\"code\": " + std::to_string(info.failure.code) + ", \"message\": " +
             jsonString(describe(plain));
        if (!info.failure.hint.empty()) j += ", \"hint\": " + jsonString(info.failure.hint);
        j += "}";
    }
    if (details) j += detailsJson(info);
    return j + "}";
}

}  // namespace

int runInfo(Args args) {
    InfoRequest request;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        // A lone "-" is too short to be an option and counts as a file, standard input. After "--"
        // even names that begin with a dash are files.
        if (optionsEnded || arg.size() < 2 || arg.front() != '-') {
            request.files.emplace_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--json") {
            request.json = true;
        } else if (arg == "-q" || arg == "--quiet" || arg == "-v" || arg == "--verbose" || arg == "-h" ||
                   arg == "--help") {
            // Only these common options are taken; others, such as -o or -j, end in the usage
            // error below.
            takeCommonOption("info", args, i, request.common);
        } else {
            return usageError("info: unknown option '" + std::string(arg) + "'");
        }
    }
    // Checked after the whole line is parsed, so an unknown option beside --help is still an
    // error, but before the file check, so help needs no file.
    if (request.common.help) {
        printCommandHelp("info", stdout);
        return kExitOk;
    }
    if (request.files.empty()) return usageError("info: no file given");

    bool details = request.common.verbose;
    size_t failures = 0;
    // A single file gives a bare object, and only several files give an array.
    bool array = request.json && request.files.size() > 1;
    if (array) std::printf("[\n");
    for (size_t i = 0; i < request.files.size(); ++i) {
        const std::string& name = request.files[i];
        FileInfo info = examine(name, details);
        // A failed file is counted and the loop goes on; the count decides the exit status at the
        // end.
        if (!info.ok) ++failures;
        if (request.json) {
            // The comma follows each object but the last, since JSON allows none before the
            // closing bracket.
            std::printf("%s%s%s\n", array ? "  " : "", jsonObject(name, info, details).c_str(),
                        array && i + 1 < request.files.size() ? "," : "");
            continue;
        }
        if (info.ok) {
            std::printf("%s: %u x %u, %s\n", name.c_str(), static_cast<unsigned>(info.width),
                        static_cast<unsigned>(info.height), layoutName(info.mode));
        } else {
            report(name, info.failure);
        }
        if (details) std::printf("  %s\n", detailsText(info).c_str());
    }
    if (array) std::printf("]\n");
    std::fflush(stdout);
    return failures == 0 ? kExitOk : kExitFailure;
}
