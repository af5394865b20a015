// The resources the library carries: the About dialog template `RADUROVI`,
// the icon "DLL" that the dialog shows, and the fixed part of the version
// resource. They are plain data here, laid out field for field as the window
// system's binary resources hold them; zurozuv.rc in this folder describes
// the same three resources for a resource compiler.
#pragma once

#include <array>
#include <cstdint>

namespace zurozuv {

// Messages and command identifiers the About dialog procedure answers.
inline constexpr uint16_t kWmInitDialog = 0x0110;
inline constexpr uint16_t kWmCommand = 0x0111;
inline constexpr uint16_t kIdOk = 1;
inline constexpr uint16_t kIdCancel = 2;  // Escape, and Close on the system menu

// Window and control style bits of the template.
inline constexpr uint32_t kWsPopup = 0x80000000u;
inline constexpr uint32_t kWsChild = 0x40000000u;
inline constexpr uint32_t kWsVisible = 0x10000000u;
inline constexpr uint32_t kWsSysMenu = 0x00080000u;
inline constexpr uint32_t kWsGroup = 0x00020000u;
inline constexpr uint32_t kWsTabStop = 0x00010000u;
inline constexpr uint32_t kDsModalFrame = 0x80u;
inline constexpr uint32_t kBsPushButton = 0;
inline constexpr uint32_t kSsLeft = 0;
inline constexpr uint32_t kSsCenter = 1;
inline constexpr uint32_t kSsRight = 2;
inline constexpr uint32_t kSsIcon = 3;
inline constexpr uint32_t kSsBlackFrame = 7;

// The predefined window classes a binary template names by number.
enum class ControlClass : uint8_t { button = 0x80, staticControl = 0x82 };

// One control of a dialog template; positions and sizes in dialog units.
struct DialogControl {
    ControlClass controlClass;
    int16_t id;  // -1: a control the procedure never addresses
    int16_t x, y, cx, cy;
    uint32_t style;
    const char* text;  // for an icon control: the name of the icon resource
};

inline constexpr int kAboutControlCount = 8;

struct DialogTemplate {
    const char* name;
    uint32_t style;
    int16_t x, y, cx, cy;
    const char* caption;  // "" for none
    const char* font;     // nullptr: the system font (the template has no font entry)
    std::array<DialogControl, kAboutControlCount> controls;
};

extern const DialogTemplate aboutDialog;

// The icon "DLL": one image of 32 x 32 pixels in 16 colours, stored as an
// icon resource stores it: a bitmap header whose height counts the colour
// bitmap and the mask together, the colour table, the 4-bit colour bitmap
// and the 1-bit transparency mask, both with the bottom row first.
inline constexpr int kIconWidth = 32;
inline constexpr int kIconHeight = 32;
inline constexpr int kIconColours = 16;
inline constexpr int kIconPixelRowBytes = kIconWidth / 2;  // two pixels a byte, the left one in the high nibble
inline constexpr int kIconMaskRowBytes = kIconWidth / 8;   // rows of both bitmaps are already whole 32-bit words
inline constexpr int kIconHeaderBytes = 40;

struct RgbQuad {
    uint8_t blue, green, red, reserved;
};

struct IconImage {
    std::array<uint8_t, kIconHeaderBytes> header;
    std::array<RgbQuad, kIconColours> palette;
    std::array<uint8_t, kIconPixelRowBytes * kIconHeight> pixels;
    std::array<uint8_t, kIconMaskRowBytes * kIconHeight> mask;  // 1 = transparent
};

inline constexpr int kIconImageBytes = kIconHeaderBytes + 4 * kIconColours + kIconPixelRowBytes * kIconHeight +
                                       kIconMaskRowBytes * kIconHeight;

extern const char* const dllIconName;  // "DLL"
extern const IconImage dllIcon;

// The icon image as one run of bytes, as it stands in an icon file or an
// icon resource.
std::array<uint8_t, kIconImageBytes> iconImageBytes(const IconImage& icon);

// The fixed part of the version resource.
inline constexpr uint32_t kVersionSignature = 0xFEEF04BDu;
inline constexpr uint32_t kVersionStructVersion = 0x00010000u;
inline constexpr uint32_t kVosWindows16 = 1;
inline constexpr uint32_t kVftDll = 2;

struct FixedFileInfo {
    uint32_t signature;
    uint32_t structVersion;
    uint32_t fileVersionMs;  // major << 16 | minor
    uint32_t fileVersionLs;  // release << 16 | build
    uint32_t productVersionMs;
    uint32_t productVersionLs;
    uint32_t fileFlagsMask;
    uint32_t fileFlags;
    uint32_t fileOs;
    uint32_t fileType;
    uint32_t fileSubtype;
    uint32_t fileDateMs;
    uint32_t fileDateLs;
};

extern const FixedFileInfo versionInfo;

}  // namespace zurozuv
