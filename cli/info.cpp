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

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there
// does not start one (overlong forms, surrogates and values past U+10FFFF
// are not valid).
size_t utf8Length(const std::string& s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    size_t n;
    unsigned lowest, value;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, lowest = 0x80, value = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, lowest = 0x800, value = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, lowest = 0x10000, value = c & 0x07u;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        value = value << 6 | (b(i + k) & 0x3Fu);
    }
    if (value < lowest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    return n;
}

bool validUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8Length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// A JSON string of s: quotes, backslashes and control characters escaped,
// and every byte that is not part of valid UTF-8 replaced by U+FFFD, so that
// the output is always valid JSON (file names are bytes, not text).
std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const size_t n = utf8Length(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        const char c = s[i];
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", u);
            out += escape;
        } else {
            out.append(s, i, n);
        }
        i += n;
    }
    return out + "\"";
}

// The bytes of a name in hex, for names that are not valid UTF-8.
std::string hexBytes(const std::string& s) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        out += kDigits[u >> 4];
        out += kDigits[u & 15];
    }
    return out;
}

struct FileInfo {
    bool ok = false;
    // Too large to decode: width and height come from the frame header.
    bool tooLarge = false;
    uint16_t width = 0, height = 0, mode = 0;
    Failure failure;
    JpegHeaders headers;
    std::array<uint32_t, 4> sizes{};  // width << 16 | height at each scale
};

FileInfo examine(const std::string& name, bool details) {
    FileInfo info;
    Input input;
    if (!openInput(name, false, input, info.failure) || !loadInput(input, info.failure, true)) {
        info.failure.code = ZERR_OPEN;
        return info;
    }
    const char* fileName = input.memory != 0 ? nullptr : name.c_str();
    int16_t r = ZAT_INFOEX(fileName, input.memory, input.size, decodeFlags(), &info.width, &info.height, &info.mode);
    // A stream's head answers whenever the library finds the frame header
    // in it, which it reads no further than; otherwise the rest may matter.
    if (r != 0 && input.fd != kNoFile) {
        if (!loadRest(input, info.failure)) {
            closeInput(input);
            info.failure.code = ZERR_OPEN;
            return info;
        }
        r = ZAT_INFOEX(nullptr, input.memory, input.size, decodeFlags(), &info.width, &info.height, &info.mode);
    }
    if (r != 0) {
        probeFailure(fileName, input.memory, input.size, decodeFlags());
        info.failure = libraryFailure("can't read the image header", input);
    } else {
        info.ok = true;
    }
    // Read always: a progressive frame is named on the line.
    info.headers = readJpegHeaders(inputHeaders(input));
    if (!info.ok && info.failure.code == ZERR_VIDEO_FORMAT && info.headers.foundFrame && tooLarge(info.headers)) {
        // The library refuses the size, but the frame header gives it.
        info.tooLarge = true;
        info.width = info.headers.width;
        info.height = info.headers.height;
        info.mode = frameMode(info.headers);
    }
    if (details) {
        if (info.ok)
            for (size_t i = 0; i < kScales.size(); ++i) {
                beginStatus(StatusMode::abortAtHeader, "reading", false);
                ZHANDLE h = ZAT_DECODEEX(fileName, input.memory, input.size, kScales[i].option, decodeFlags(), 0,
                                         statusProcedure);
                if (h != 0) GlobalFree(h);
                info.sizes[i] = headerValue();
                endStatus(false);
            }
    }
    closeInput(input);
    return info;
}

bool progressive(const FileInfo& info) { return info.headers.foundFrame && info.headers.frameMarker == 0xC2; }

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
        char hex[8];
        std::snprintf(hex, sizeof hex, "%02x", h.frameMarker);
        return std::string(hex);
    }() + "), " + std::to_string(h.precision) + "-bit, components ";
    for (size_t i = 0; i < h.components.size(); ++i) text += (i > 0 ? ", " : "") + componentText(h.components[i]);
    if (!colourCoding(h).empty()) text += "; colour " + colourCoding(h);
    text += "; restart interval " + std::to_string(h.restartInterval);
    if (info.ok) {
        text += "; decode sizes";
        for (size_t i = 0; i < kScales.size(); ++i)
            text += std::string(" ") + kScales[i].name + " " + sizeText(info.sizes[i]);
    }
    return text;
}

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
    j += "]";
    if (!colourCoding(h).empty()) j += ", \"colour\": " + jsonString(colourCoding(h));
    j += ", \"restart_interval\": " + std::to_string(h.restartInterval);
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
    if (!validUtf8(name)) j += ", \"file_bytes\": \"" + hexBytes(name) + "\"";
    if (info.ok || info.tooLarge) {
        j += ", \"width\": " + std::to_string(info.width) + ", \"height\": " + std::to_string(info.height) +
             ", \"sampling\": " + jsonString(samplingName(info.mode)) + ", \"mode\": " + std::to_string(info.mode);
        if (progressive(info)) j += ", \"progressive\": true";
    }
    if (!info.ok) {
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
        if (optionsEnded || arg.size() < 2 || arg.front() != '-') {
            request.files.emplace_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--json") {
            request.json = true;
        } else if (arg == "--baseline-only") {
            setBaselineOnly(true);
        } else if (arg == "-q" || arg == "--quiet" || arg == "-v" || arg == "--verbose" || arg == "-h" ||
                   arg == "--help") {
            takeCommonOption("info", args, i, request.common);
        } else {
            return usageError("info: unknown option '" + std::string(arg) + "'");
        }
    }
    if (request.common.help) {
        printCommandHelp("info", stdout);
        return kExitOk;
    }
    if (request.files.empty()) return usageError("info: no file given");

    bool details = request.common.verbose;
    size_t failures = 0;
    // An array whatever the number of files, so that scripts read one shape.
    if (request.json) std::printf("[\n");
    for (size_t i = 0; i < request.files.size(); ++i) {
        const std::string& name = request.files[i];
        FileInfo info = examine(name, details);
        if (!info.ok) ++failures;
        if (request.json) {
            std::printf("  %s%s\n", jsonObject(name, info, details).c_str(), i + 1 < request.files.size() ? "," : "");
            continue;
        }
        if (info.ok) {
            std::printf("%s: %u x %u, %s%s\n", name.c_str(), static_cast<unsigned>(info.width),
                        static_cast<unsigned>(info.height), layoutName(info.mode),
                        progressive(info) ? ", progressive" : "");
        } else {
            if (info.tooLarge) {
                std::printf("%s: %u x %u, %s, too large to decode\n", name.c_str(), static_cast<unsigned>(info.width),
                            static_cast<unsigned>(info.height), layoutName(info.mode));
                std::fflush(stdout);
            }
            report(name, info.failure);
        }
        if (details) std::printf("  %s\n", detailsText(info).c_str());
    }
    if (request.json) std::printf("]\n");
    std::fflush(stdout);
    return failures == 0 ? kExitOk : kExitFailure;
}
