// The version query, the limits, the About dialog's procedure and the
// library's initialisation: the entry points that do no decoding.
#include "api/api.h"
#include "platform/platform.h"
#include "resources/resources.h"
#include "zurozuv.h"

namespace zurozuv {

extern "C" ZUROZUV_API uint16_t ZUROZUV_CALL ZAT_VERSION(void) { return ZAT_VERSION_NUMBER; }

extern "C" ZUROZUV_API uint32_t ZUROZUV_CALL ZAT_SETLIMIT(uint16_t which, uint32_t value) { return exchangeLimit(which, value); }

// The application runs the dialog from the template RADUROVI; the procedure
// only has to close it. The system menu's Close arrives as IDCANCEL, like
// Escape, so two commands cover every way out.
#if defined(_WIN32)
extern "C" INT_PTR WINAPI ABOUTDLGPROC(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
#else
extern "C" ZUROZUV_API uint16_t ABOUTDLGPROC(ZHWND dialog, uint16_t message, uint16_t wParam, uint32_t lParam) {
#endif
    (void)lParam;
    switch (message) {
        case kWmInitDialog:
            return 1;  // let the window system put the focus on the first tab stop, the OK button
        case kWmCommand:
            if (wParam == kIdOk || wParam == kIdCancel) {
                EndDialog(dialog, 0);
                return 1;
            }
            return 0;
        default:
            return 0;
    }
}

namespace {

bool isText(const DialogControl& c) {
    return c.controlClass == ControlClass::staticControl && (c.style & 0xF) <= kSsRight && c.text != nullptr &&
           c.text[0] != '\0';
}

// Whether a comes before b in reading order.
bool readsBefore(const DialogControl& a, const DialogControl& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; }

}  // namespace

// The index-th text is the one with exactly index texts before it; the
// template's eight controls make a sort unnecessary.
extern "C" ZUROZUV_API const char* ZUROZUV_CALL ZAT_ABOUTTEXT(uint16_t index) {
    for (const DialogControl& c : aboutDialog.controls) {
        if (!isText(c)) continue;
        uint32_t before = 0;
        for (const DialogControl& d : aboutDialog.controls) {
            if (&d != &c && isText(d) && readsBefore(d, c)) ++before;
        }
        if (before == index) return c.text;
    }
    return nullptr;
}

extern "C" ZUROZUV_API void ZUROZUV_CALL ZAT_VERSIONINFO(ZVERSIONINFO* info) {
    if (info == nullptr) return;
    const FixedFileInfo& v = versionInfo;
    *info = ZVERSIONINFO{v.signature,  v.structVersion, v.fileVersionMs, v.fileVersionLs, v.productVersionMs,
                         v.productVersionLs, v.fileFlagsMask, v.fileFlags, v.fileOs, v.fileType, v.fileSubtype,
                         v.fileDateMs, v.fileDateLs};
}

uint16_t libraryInit(uint16_t instance, uint16_t dataSegment, uint16_t heapSize, const char* cmdLine) {
    (void)instance;
    (void)dataSegment;
    (void)cmdLine;
    // A library with a local heap starts with its data segment locked; unlocking
    // it lets the memory manager move the segment between calls.
    if (heapSize > 0) UnlockSegment(0xFFFF);
    return 1;
}

}  // namespace zurozuv
