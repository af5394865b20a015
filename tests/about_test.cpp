// The entry points that do no decoding (version, About dialog procedure,
// library initialisation) and the resources: the dialog template, the icon
// and the version resource, checked against the resource script and the
// icon file that describe the same resources for a resource compiler.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "api/api.h"
#include "platform/testing.h"
#include "resources/resources.h"
#include "test_support.h"
#include "zurozuv.h"

using namespace zurozuv;  // the library's internal names, which these tests reach

namespace {

// The path starts at ZUROZUV_SOURCE_DIR, a string literal the build has to define, so the tests
// read the script and the icon from the source tree.
std::string resourceFile(const std::string& name) { return std::string(ZUROZUV_SOURCE_DIR) + "/src/resources/" + name; }

// Reads byte by byte, so p needs no alignment and the host's byte order does not matter: 28 00 00
// 00 gives 40. The cast keeps a top byte of 0x80 or more from being shifted into the sign bit of
// an int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The major number is in the high byte and the minor in the low byte. The version resource is
// packed differently and says 0.2, so the two values are not interchangeable.
TEST(Version, IsTwoPointZero) { EXPECT_EQ(ZAT_VERSION(), 0x0200); }

// The calls differ in the heap size, 0 or 4096, and in the command line, null or empty. Both must
// return 1, which 16-bit Windows takes as a successful load.
TEST(LibraryInit, AcceptsTheLoadWithOrWithoutALocalHeap) {
    EXPECT_EQ(libraryInit(0x1234, 0x2345, 0, nullptr), 1);
    EXPECT_EQ(libraryInit(0x1234, 0x2345, 4096, ""), 1);
}

// One call of the dialog procedure: the message with its parameters, then the answer expected and
// whether the call must end the dialog.
struct DialogMessage {
    const char* what;
    uint16_t message;
    uint16_t wParam;
    uint32_t lParam;
    uint16_t result;
    bool ends;
};

// In 16-bit Windows WM_COMMAND carries the control's id in wParam and the
// control's window with the notification code in lParam; Escape and the
// system menu's Close arrive as IDCANCEL without a control window.
const DialogMessage kDialogMessages[] = {
    {"init", kWmInitDialog, 0, 0, 1, false},
    {"OK clicked", kWmCommand, kIdOk, 0x00000234, 1, true},
    {"Escape", kWmCommand, kIdCancel, 0, 1, true},
    {"system menu Close", kWmCommand, kIdCancel, 0, 1, true},
    {"other command", kWmCommand, 3, 0, 0, false},
    {"command 0", kWmCommand, 0, 0, 0, false},
    {"command with IDOK in the high byte", kWmCommand, 0x0101, 0, 0, false},
    {"WM_CLOSE", 0x0010, kIdCancel, 0, 0, false},
    {"WM_SYSCOMMAND SC_CLOSE", 0x0112, 0xF060, 0, 0, false},
    {"WM_PAINT", 0x000F, 0, 0, 0, false},
    {"WM_INITDIALOG's neighbour", kWmInitDialog - 1, 0, 0, 0, false},
};

// Some rows guard against loose matching. 0x0101 has IDOK's value in its low byte too, so a
// comparison of that byte alone would wrongly end the dialog; WM_CLOSE carries kIdCancel to show
// that the message is tested and not just wParam.
TEST(AboutDialogProcedure, AnswersEachMessage) {
    for (const DialogMessage& m : kDialogMessages) {
        SCOPED_TRACE(m.what);
        // The record of an ended dialog outlives the call, so without this reset a row that ends
        // nothing would see the end left by the row before it.
        platform::resetDialogEnd();
        EXPECT_EQ(ABOUTDLGPROC(0x77, m.message, m.wParam, m.lParam), m.result);
        const platform::DialogEnd* end = platform::lastDialogEnd();
        if (m.ends) {
            // Must be an ASSERT, since the next lines dereference end; a failure here also
            // abandons the remaining rows.
            ASSERT_NE(end, nullptr);
            EXPECT_EQ(end->dialog, 0x77);
            // OK and Cancel both end the dialog with 0, so the result does not tell them apart.
            EXPECT_EQ(end->result, 0);
        } else {
            EXPECT_EQ(end, nullptr);
        }
    }
}

// The expected values are literals of their own, not taken from aboutDialog, so a change to the
// template has to be repeated here. The id is signed because the static controls use -1.
struct ExpectedControl {
    ControlClass controlClass;
    int16_t id;
    int16_t x, y, cx, cy;
    uint32_t style;
};

// The resource script may omit WS_CHILD, which is added when the two are compared, but it has to
// name WS_VISIBLE for each control.
constexpr uint32_t kChildVisible = kWsChild | kWsVisible;
const ExpectedControl kExpectedControls[kAboutControlCount] = {
    {ControlClass::button, 1, 13, 66, 29, 14, kChildVisible | kWsTabStop | kWsGroup | kBsPushButton},
    {ControlClass::staticControl, -1, 14, 40, 90, 18, kChildVisible | kWsGroup | kSsLeft},
    {ControlClass::staticControl, -1, 79, 72, 86, 8, kChildVisible | kWsGroup | kSsRight},
    {ControlClass::staticControl, -1, 13, 13, 16, 16, kChildVisible | kSsIcon},
    {ControlClass::staticControl, -1, 110, 40, 102, 25, kChildVisible | kWsGroup | kSsRight},
    {ControlClass::staticControl, -1, 40, 23, 170, 8, kChildVisible | kWsGroup | kSsCenter},
    {ControlClass::staticControl, -1, 43, 13, 137, 8, kChildVisible | kWsGroup | kSsRight},
    {ControlClass::staticControl, -1, 44, 33, 162, 1, kChildVisible | kSsBlackFrame},
};

TEST(AboutDialogTemplate, FrameAndControlsInTemplateOrder) {
    const DialogTemplate& d = aboutDialog;
    EXPECT_STREQ(d.name, "RADUROVI");
    EXPECT_EQ(d.style, 0x90080080u);  // pop-up, visible, system menu, modal frame: no caption bar
    EXPECT_EQ(d.x, 23);
    EXPECT_EQ(d.y, 84);
    EXPECT_EQ(d.cx, 225);
    EXPECT_EQ(d.cy, 92);
    EXPECT_STREQ(d.caption, "");
    // Agrees with the style above, in which the DS_SETFONT bit (0x40) is clear: a template without
    // that bit carries no font.
    EXPECT_EQ(d.font, nullptr);
    for (int i = 0; i < kAboutControlCount; ++i) {
        SCOPED_TRACE("control " + std::to_string(i));
        const DialogControl& c = d.controls[i];
        const ExpectedControl& e = kExpectedControls[i];
        EXPECT_EQ(c.controlClass, e.controlClass);
        EXPECT_EQ(c.id, e.id);
        EXPECT_EQ(c.x, e.x);
        EXPECT_EQ(c.y, e.y);
        EXPECT_EQ(c.cx, e.cx);
        EXPECT_EQ(c.cy, e.cy);
        EXPECT_EQ(c.style, e.style) << std::hex << c.style;
        // Fatal because strlen and strchr below read some of these texts and cannot take a null
        // pointer.
        ASSERT_NE(c.text, nullptr);
    }
    EXPECT_STREQ(d.controls[0].text, "OK");
    // For a static control with SS_ICON the text is the name of an icon resource, not words to
    // show, so it must stay equal to the icon's name.
    EXPECT_STREQ(d.controls[3].text, dllIconName);
    EXPECT_STREQ(dllIconName, "DLL");
    EXPECT_STREQ(d.controls[6].text, "DivIZO Dynamic Link Library Version 2.0");
    EXPECT_STREQ(d.controls[7].text, "");
    // Only a minimum length is required of these texts here; their exact wording is held to the
    // resource script by the next test.
    for (int i : {1, 2, 4, 5}) EXPECT_GT(std::strlen(d.controls[i].text), 5u) << "control " << i;
    EXPECT_NE(std::strchr(d.controls[2].text, '@'), nullptr);
}

// The statements of the resource script, with the style names it uses.
struct RcControl {
    // text is stored without its quotation marks, while cls keeps them as the script writes them,
    // which is why the class is later compared with "\"BUTTON\"".
    std::string text, cls;
    int id = 0, x = 0, y = 0, cx = 0, cy = 0;
    uint32_t style = 0;
};

// Dropping \r lets a script with CRLF line ends parse the same way. A blank string needs its own
// case because substr would throw when given npos as the start.
std::string trim(std::string s) {
    size_t a = s.find_first_not_of(" \t\r");
    size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// ORs together the names between the bars. A number or an unknown name fails the test and adds no
// bits; the check is an EXPECT because a function that returns a value cannot use ASSERT.
uint32_t rcStyle(const std::string& expression) {
    static const std::map<std::string, uint32_t> names = {
        {"WS_POPUP", kWsPopup},       {"WS_VISIBLE", kWsVisible},     {"WS_SYSMENU", kWsSysMenu},
        {"WS_GROUP", kWsGroup},       {"WS_TABSTOP", kWsTabStop},     {"DS_MODALFRAME", kDsModalFrame},
        {"BS_PUSHBUTTON", kBsPushButton}, {"SS_LEFT", kSsLeft},       {"SS_CENTER", kSsCenter},
        {"SS_RIGHT", kSsRight},       {"SS_ICON", kSsIcon},           {"SS_BLACKFRAME", kSsBlackFrame},
    };
    uint32_t style = 0;
    std::stringstream in(expression);
    std::string name;
    while (std::getline(in, name, '|')) {
        name = trim(name);
        auto it = names.find(name);
        EXPECT_NE(it, names.end()) << "unknown style " << name;
        if (it != names.end()) style |= it->second;
    }
    return style;
}

// Knows nothing of quotation marks, so a quoted text containing a comma must be cut off before the
// call. An empty string gives no parts.
std::vector<std::string> splitCommas(const std::string& s) {
    std::vector<std::string> parts;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, ',')) parts.push_back(trim(part));
    return parts;
}

// Parses one line at a time, so each statement must stand whole on its line. Controls are matched
// by index, which makes their order in the script part of what is checked.
TEST(AboutDialogTemplate, MatchesTheResourceScript) {
    std::ifstream in(resourceFile("zurozuv.rc"));
    ASSERT_TRUE(in) << "zurozuv.rc is missing";
    std::vector<RcControl> controls;
    std::vector<int> frame;
    uint32_t dialogStyle = 0;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.starts_with("RADUROVI DIALOG")) {
            // Appending, not assigning, means that a second DIALOG line would leave eight numbers
            // and fail the comparison below.
            for (const std::string& n : splitCommas(line.substr(std::strlen("RADUROVI DIALOG")))) frame.push_back(std::stoi(n));
        } else if (line.starts_with("STYLE ")) {
            dialogStyle = rcStyle(line.substr(6));
        } else if (line.starts_with("CONTROL \"")) {
            RcControl c;
            // The text starts at index 9, just past CONTROL, a space and the opening quote. For an
            // empty text the closing quote is itself at 9 and the substring has length 0.
            size_t close = line.find('"', 9);
            ASSERT_NE(close, std::string::npos) << line;
            c.text = line.substr(9, close - 9);
            // The search starts at the closing quote, so commas inside the text do not count. What
            // follows is id, class, style, x, y, cx and cy: seven fields.
            std::vector<std::string> f = splitCommas(line.substr(line.find(',', close) + 1));
            ASSERT_EQ(f.size(), 7u) << line;
            // IDOK is the one symbolic id understood; any other must be a number such as -1, or
            // stoi throws.
            c.id = f[0] == "IDOK" ? kIdOk : std::stoi(f[0]);
            c.cls = f[1];
            c.style = rcStyle(f[2]);
            c.x = std::stoi(f[3]);
            c.y = std::stoi(f[4]);
            c.cx = std::stoi(f[5]);
            c.cy = std::stoi(f[6]);
            controls.push_back(c);
        }
    }
    EXPECT_EQ(frame, (std::vector<int>{aboutDialog.x, aboutDialog.y, aboutDialog.cx, aboutDialog.cy}));
    EXPECT_EQ(dialogStyle, aboutDialog.style);
    // Has to stop the test on a mismatch, as the loop indexes controls up to kAboutControlCount.
    ASSERT_EQ(controls.size(), static_cast<size_t>(kAboutControlCount));
    for (int i = 0; i < kAboutControlCount; ++i) {
        SCOPED_TRACE("control " + std::to_string(i));
        const DialogControl& c = aboutDialog.controls[i];
        const RcControl& r = controls[i];
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.id, c.id);
        EXPECT_EQ(r.cls, c.controlClass == ControlClass::button ? "\"BUTTON\"" : "\"STATIC\"");
        // The resource compiler makes every control a child window.
        EXPECT_EQ(r.style | kWsChild, c.style);
        EXPECT_EQ((std::vector<int>{r.x, r.y, r.cx, r.cy}), (std::vector<int>{c.x, c.y, c.cx, c.cy}));
    }
}

TEST(DllIcon, HeaderAndSizes) {
    const IconImage& icon = dllIcon;
    const uint8_t* h = icon.header.data();
    EXPECT_EQ(le32(h + 0), 40u);
    EXPECT_EQ(le32(h + 4), 32u);
    EXPECT_EQ(le32(h + 8), 64u);  // colour bitmap and mask
    EXPECT_EQ(le16(h + 12), 1);
    EXPECT_EQ(le16(h + 14), 4);
    EXPECT_EQ(le32(h + 16), 0u);
    // 32 x 32 pixels at 4 bits take 512 bytes, and the mask at 1 bit takes 128.
    EXPECT_EQ(le32(h + 20), 512u + 128u);
    EXPECT_EQ(icon.palette.size(), 16u);
    EXPECT_EQ(icon.pixels.size(), 32u * 32u / 2u);
    EXPECT_EQ(icon.mask.size(), 32u * 32u / 8u);
    // Header, 16 palette entries of 4 bytes, pixels and mask: 744 bytes in all.
    EXPECT_EQ(kIconImageBytes, 40 + 64 + 512 + 128);
    for (const RgbQuad& q : icon.palette) EXPECT_EQ(q.reserved, 0);
}

// Rows are stored bottom up, two pixels to a byte with the left one in the high half. Pixel (5, 0)
// is in row 31, byte 31 * 16 + 2 = 498, low half. The coordinates are not range-checked.
int iconPixel(const IconImage& icon, int x, int yFromTop) {
    int row = kIconHeight - 1 - yFromTop;
    uint8_t b = icon.pixels[row * kIconPixelRowBytes + x / 2];
    return x % 2 == 0 ? b >> 4 : b & 15;
}

// Also bottom up, one bit per pixel with the leftmost in the top bit; a set bit means transparent.
// For x = 10 that is byte 1 of the row, bit 0x20.
bool iconTransparent(const IconImage& icon, int x, int yFromTop) {
    int row = kIconHeight - 1 - yFromTop;
    return (icon.mask[row * kIconMaskRowBytes + x / 8] & (0x80 >> (x % 8))) != 0;
}

TEST(DllIcon, PictureHasColoursAndATransparentOutline) {
    const IconImage& icon = dllIcon;
    std::vector<bool> used(16);
    int transparent = 0;
    for (int y = 0; y < kIconHeight; ++y)
        for (int x = 0; x < kIconWidth; ++x) {
            if (iconTransparent(icon, x, y)) {
                ++transparent;
                // Windows ANDs the mask with the screen and then XORs the colour in, so an index
                // other than 0 under a set mask bit would alter the background.
                EXPECT_EQ(iconPixel(icon, x, y), 0) << x << "," << y;  // shows the background unchanged
            } else {
                used[iconPixel(icon, x, y)] = true;
            }
        }
    EXPECT_TRUE(iconTransparent(icon, 0, 0));
    EXPECT_TRUE(iconTransparent(icon, 31, 31));
    EXPECT_FALSE(iconTransparent(icon, 16, 16));
    EXPECT_GT(transparent, 0);
    // These loose bounds, with the two corners and the centre above, rule out a blank or fully
    // opaque picture without fixing the drawing.
    EXPECT_LT(transparent, 32 * 32 / 2);
    EXPECT_GE(std::count(used.begin(), used.end(), true), 6);
}

TEST(DllIcon, IconFileHoldsTheSameImage) {
    std::vector<uint8_t> file = test::readFile(resourceFile("dll.ico"));
    // A 6-byte file header, one 16-byte directory entry and the image make 766 bytes. The check is
    // fatal because the fixed offsets below, and the comparison from byte 22, rely on that size.
    ASSERT_EQ(file.size(), 6u + 16u + kIconImageBytes) << "dll.ico is missing or stale: run make_icon.py";
    EXPECT_EQ(le16(&file[0]), 0);   // reserved
    EXPECT_EQ(le16(&file[2]), 1);   // an icon
    EXPECT_EQ(le16(&file[4]), 1);   // one image
    EXPECT_EQ(file[6], 32);         // width
    EXPECT_EQ(file[7], 32);         // height
    EXPECT_EQ(file[8], 16);         // colours
    EXPECT_EQ(le16(&file[10]), 1);  // planes
    EXPECT_EQ(le16(&file[12]), 4);  // bits per pixel
    EXPECT_EQ(le32(&file[14]), static_cast<uint32_t>(kIconImageBytes));
    EXPECT_EQ(le32(&file[18]), 22u);
    std::array<uint8_t, kIconImageBytes> image = iconImageBytes(dllIcon);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), file.begin() + 22)) << "dll.ico is stale: run make_icon.py";
}

TEST(VersionResource, FixedPart) {
    const FixedFileInfo& v = versionInfo;
    EXPECT_EQ(v.signature, 0xFEEF04BDu);
    EXPECT_EQ(v.structVersion, 0x00010000u);
    // The high word is the major number and the low word the minor: 0x00000002 is 0 and 2.
    EXPECT_EQ(v.fileVersionMs, 0x00000002u);  // 0.2
    EXPECT_EQ(v.fileVersionLs, 0u);           // .0.0
    EXPECT_EQ(v.productVersionMs, 0x00000002u);
    EXPECT_EQ(v.productVersionLs, 0u);
    EXPECT_EQ(v.fileOs, 1u);    // 16-bit Windows
    EXPECT_EQ(v.fileType, 2u);  // dynamic-link library
    EXPECT_EQ(v.fileSubtype, 0u);
    EXPECT_EQ(v.fileFlags & v.fileFlagsMask, 0u);
    EXPECT_EQ(sizeof(FixedFileInfo), 52u);  // the binary resource's 13 double words
}

TEST(VersionResource, MatchesTheResourceScript) {
    std::ifstream in(resourceFile("zurozuv.rc"));
    ASSERT_TRUE(in);
    std::map<std::string, std::string> fields;
    std::vector<std::string> fileOs;
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        // Keyed by the first word of a line, so a later line with the same word replaces the
        // earlier one. FILEOS occurs twice, hence the separate list that keeps both in order.
        fields[line.substr(0, space)] = trim(line.substr(space + 1));
        if (line.starts_with("FILEOS ")) fileOs.push_back(trim(line.substr(space + 1)));
    }
    // Compared as text, so the spacing after the commas counts. A statement absent from the script
    // reads as an empty string and fails here.
    EXPECT_EQ(fields["FILEVERSION"], "0, 2, 0, 0");
    EXPECT_EQ(fields["PRODUCTVERSION"], "0, 2, 0, 0");
    // The DLL built for Windows says 32-bit Windows; the data copies, which
    // the other hosts carry, keep the 16-bit value.
    EXPECT_EQ(fileOs, (std::vector<std::string>{"VOS_NT_WINDOWS32", "VOS__WINDOWS16"}));
    EXPECT_EQ(fields["FILETYPE"], "VFT_DLL");
    EXPECT_EQ(fields["DLL"], "ICON \"dll.ico\"");
}

}  // namespace

// The public accessors give exactly what the resources hold: the template's
// texts in reading order, and the version resource field for field.
TEST(AboutAccessors, GiveTheTemplatesTextsInReadingOrderAndTheVersionResource) {
    std::vector<std::string> texts;
    // Reading order is top to bottom, then left to right: controls 6, 5, 1, 4, 2, at y 13, 23, 40,
    // 40 and 72. The button, the icon and the frame line are left out, and a null pointer ends the
    // list.
    for (uint16_t i = 0; const char* t = ZAT_ABOUTTEXT(i); ++i) texts.emplace_back(t);
    EXPECT_EQ(texts, (std::vector<std::string>{"DivIZO Dynamic Link Library Version 2.0",
                                               aboutDialog.controls[5].text, aboutDialog.controls[1].text,
                                               aboutDialog.controls[4].text, aboutDialog.controls[2].text}));
    EXPECT_EQ(ZAT_ABOUTTEXT(0xFFFF), nullptr);

    // The structures are compared as raw bytes below, which makes sense only if their sizes agree.
    static_assert(sizeof(ZVERSIONINFO) == sizeof(FixedFileInfo));
    ZVERSIONINFO info{};
    ZAT_VERSIONINFO(&info);
    // A null pointer must be tolerated; the comparison after it also shows that info was left
    // alone.
    ZAT_VERSIONINFO(nullptr);
    EXPECT_EQ(std::memcmp(&info, &versionInfo, sizeof info), 0);
}
