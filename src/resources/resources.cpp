// The About dialog template, the "DLL" icon and the version resource.
//
// The icon is drawn once, as character art in dll_icon.inc; the colour
// bitmap and the mask are computed from it at compile time, so the picture
// in the library and the one make_icon.py writes into dll.ico cannot drift
// apart.
#include "resources/resources.h"

#include <string_view>

namespace zurozuv {

namespace {

// Every control is a child window of the dialog: a resource compiler adds
// WS_CHILD to each control statement, so the template carries it too. The
// statics are all visible; those that start a group of their own (each text)
// get WS_GROUP, the icon and the rule do not.
constexpr uint32_t kControl = kWsChild | kWsVisible;

constexpr const char* kDllIconName = "DLL";

}  // namespace

constinit const DialogTemplate aboutDialog = {
    "RADUROVI",
    kWsPopup | kWsVisible | kWsSysMenu | kDsModalFrame,
    23,
    84,
    225,
    92,
    "",
    nullptr,
    {{
        {ControlClass::button, kIdOk, 13, 66, 29, 14, kControl | kWsTabStop | kWsGroup | kBsPushButton, "OK"},
        {ControlClass::staticControl, -1, 14, 40, 90, 18, kControl | kWsGroup | kSsLeft,
         "12 Harbour Lane, Portwick PW3 7QZ"},
        {ControlClass::staticControl, -1, 79, 72, 86, 8, kControl | kWsGroup | kSsRight, "zurozuv@mail.example"},
        {ControlClass::staticControl, -1, 13, 13, 16, 16, kControl | kSsIcon, kDllIconName},
        {ControlClass::staticControl, -1, 110, 40, 102, 25, kControl | kWsGroup | kSsRight,
         "Branch office: PO Box 208, Lowmere LM9 2XD"},
        {ControlClass::staticControl, -1, 40, 23, 170, 8, kControl | kWsGroup | kSsCenter,
         "(C) 1994-1995 zurozuv developers"},
        {ControlClass::staticControl, -1, 43, 13, 137, 8, kControl | kWsGroup | kSsRight,
         "DivIZO Dynamic Link Library Version 2.0"},
        {ControlClass::staticControl, -1, 44, 33, 162, 1, kControl | kSsBlackFrame, ""},
    }},
};

namespace {

struct Rgb {
    uint8_t red, green, blue;
};

struct IconArt {
    std::array<Rgb, kIconColours> colours;
    std::array<std::string_view, kIconHeight> rows;
};

constexpr IconArt kArt = {
#include "resources/dll_icon.inc"
};

constexpr bool isTransparent(char c) { return c == '.'; }

constexpr uint8_t colourIndex(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return 0;  // a transparent pixel: colour 0 under a set mask bit shows the background
}

constexpr bool artIsWellFormed(const IconArt& art) {
    for (std::string_view row : art.rows) {
        if (row.size() != static_cast<size_t>(kIconWidth)) return false;
        for (char c : row)
            if (!isTransparent(c) && !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}
static_assert(artIsWellFormed(kArt), "every icon row has 32 pixels, each a colour index or '.'");

constexpr void putLe(uint8_t* at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

constexpr IconImage buildIcon(const IconArt& art) {
    IconImage icon{};
    uint8_t* h = icon.header.data();
    putLe(h + 0, kIconHeaderBytes, 4);
    putLe(h + 4, kIconWidth, 4);
    putLe(h + 8, 2 * kIconHeight, 4);  // colour bitmap and mask, one above the other
    putLe(h + 12, 1, 2);
    putLe(h + 14, 4, 2);
    putLe(h + 20, static_cast<uint32_t>(icon.pixels.size() + icon.mask.size()), 4);
    for (int i = 0; i < kIconColours; ++i) icon.palette[i] = {art.colours[i].blue, art.colours[i].green, art.colours[i].red, 0};
    for (int y = 0; y < kIconHeight; ++y) {
        std::string_view row = art.rows[y];
        int stored = kIconHeight - 1 - y;  // bottom row first
        for (int x = 0; x < kIconWidth; ++x) {
            uint8_t index = colourIndex(row[x]);
            uint8_t& pixelByte = icon.pixels[stored * kIconPixelRowBytes + x / 2];
            pixelByte = static_cast<uint8_t>(pixelByte | (x % 2 == 0 ? index << 4 : index));
            if (isTransparent(row[x])) {
                uint8_t& maskByte = icon.mask[stored * kIconMaskRowBytes + x / 8];
                maskByte = static_cast<uint8_t>(maskByte | (0x80 >> (x % 8)));
            }
        }
    }
    return icon;
}

}  // namespace

constinit const char* const dllIconName = kDllIconName;
constinit const IconImage dllIcon = buildIcon(kArt);

std::array<uint8_t, kIconImageBytes> iconImageBytes(const IconImage& icon) {
    std::array<uint8_t, kIconImageBytes> bytes{};
    size_t at = 0;
    for (uint8_t b : icon.header) bytes[at++] = b;
    for (const RgbQuad& q : icon.palette) {
        bytes[at++] = q.blue;
        bytes[at++] = q.green;
        bytes[at++] = q.red;
        bytes[at++] = q.reserved;
    }
    for (uint8_t b : icon.pixels) bytes[at++] = b;
    for (uint8_t b : icon.mask) bytes[at++] = b;
    return bytes;
}

// Version 0.2.0.0 of the file and of the product, for 16-bit Windows, as a
// dynamic-link library; no flags, no subtype and no date.
constinit const FixedFileInfo versionInfo = {
    kVersionSignature, kVersionStructVersion, 0x00000002u, 0, 0x00000002u, 0, 0, 0, kVosWindows16, kVftDll, 0, 0, 0,
};

}  // namespace zurozuv
