/* A small JPEG viewer for Windows over zurozuv.dll, in plain Win32 C.
 *   viewer [FILE]            opens FILE, or nothing until File > Open
 *   viewer /selftest DIR FILE   opens FILE, compares the painted pixels with
 *                            the bitmap, writes DIR\result.txt, and waits
 *                            for DIR\taken (a screenshot) after DIR\shown
 * The picture is decoded with ZAT_DECODE at the largest scale that fits the
 * screen; the status procedure drives a progress bar. Edit > Copy puts the
 * bitmap on the clipboard as CF_DIB, Help > About runs the library's dialog. */
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>

#include <stdio.h>
#include <string.h>

#include "zurozuv.h"

/* Shows one decoded JPEG at a time in a window that is sized to fit it. openFile picks a scale,
   decodes on the window's own thread, stores the block in dib and makes the palette from it;
   paint, copyToClipboard and comparePainted then read that block, locking it while they do. The
   window handles, the block and the palette are static variables shared by these functions, so
   WinMain has to create the window and the progress bar before a file is opened. selfTest takes
   the same path through openFile and the Copy command and reports what it finds as files and an
   exit status. */
enum { kOpen = 100, kExit, kCopy, kAbout };

static HWND window, progress;
/* NULL until the first successful decode. openFile alone replaces it, and frees the old block only
   once a new one exists. */
static HGLOBAL dib;      /* the decoded bitmap, the viewer's own */
/* Has to match dib, so openFile calls makePalette right after it replaces the block. */
static HPALETTE palette; /* made from the bitmap's colour table */
static char title[MAX_PATH + 32];

/* Called by the library while ZAT_DECODE runs inside openFile. Returning 0 lets the decode go on;
   header reports need nothing here. */
static uint16_t ZUROZUV_CALLBACK status(uint16_t kind, uint16_t code, uintptr_t value) {
    if (kind == ZSTATUS_PROGRESS) {
        /* Three phases for a colour image: each takes a third of the bar. */
        const unsigned phase = code & 0xFFu;
        /* The bar's range is 0 to 300, set in WinMain: phase 1 at 50 percent gives 1 * 100 + 50 =
           150, the middle. */
        SendMessageA(progress, PBM_SETPOS, (WPARAM)(phase * 100 + value), 0);
        /* No messages are dispatched during the decode, so the bar is repainted at once here
           instead of waiting for a WM_PAINT. */
        UpdateWindow(progress);
    } else if (kind == ZSTATUS_ERROR) {
        /* The message text lives only during this call. The box is modal, so the text is still
           there for as long as it is shown. */
        MessageBoxA(window, (const char*)value, "zurozuv", MB_OK | MB_ICONERROR);
    }
    return 0;
}

static const BITMAPINFOHEADER* header(const void* block) { return (const BITMAPINFOHEADER*)block; }

static void makePalette(void) {
    if (palette != NULL) DeleteObject(palette);
    palette = NULL;
    const BITMAPINFO* info = (const BITMAPINFO*)GlobalLock(dib);
    /* A biClrUsed of 0 means the full table, which is 256 entries at 8 bits per pixel. */
    const DWORD colours = info->bmiHeader.biClrUsed != 0 ? info->bmiHeader.biClrUsed : 256;
    LOGPALETTE* log = (LOGPALETTE*)HeapAlloc(GetProcessHeap(), 0, sizeof(LOGPALETTE) + 256 * sizeof(PALETTEENTRY));
    log->palVersion = 0x300;
    log->palNumEntries = (WORD)colours;
    for (DWORD i = 0; i < colours; ++i) {
        log->palPalEntry[i].peRed = info->bmiColors[i].rgbRed;
        log->palPalEntry[i].peGreen = info->bmiColors[i].rgbGreen;
        log->palPalEntry[i].peBlue = info->bmiColors[i].rgbBlue;
        log->palPalEntry[i].peFlags = 0;
    }
    palette = CreatePalette(log);
    HeapFree(GetProcessHeap(), 0, log);
    GlobalUnlock(dib);
}

/* The options that fit the picture on the screen: full size, or 1/2, 1/4 or 1/8. */
static uint16_t fittingScale(const char* path) {
    uint16_t w = 0, h = 0, mode = 0;
    /* When the size cannot be read, 0 asks for full size, and openFile still tries the decode,
       which can report the error through status. */
    if (ZAT_INFO(path, &w, &h, &mode) != 0) return 0;
    RECT area;
    SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0);
    /* Leaves room for the frame, title bar and menu. A work area of 1920 x 1040 gives 1880 x 960. */
    const long maxW = area.right - area.left - 40, maxH = area.bottom - area.top - 80;
    static const uint16_t options[] = {0, ZOPT_HALF, ZOPT_QUARTER, ZOPT_EIGHTH};
    for (int s = 0; s < 4; ++s) {
        /* The index is also the shift, so options must stay ordered from full size down. With 1880
           x 960 available, a 4000 x 3000 image fails at 4000 and at 2000 wide and fits at 1000 x
           750, which selects ZOPT_QUARTER. */
        if ((w >> s) <= maxW && (h >> s) <= maxH) return options[s];
    }
    /* Nothing fits, so the smallest scale is used although the picture is larger than the work
       area. */
    return ZOPT_EIGHTH;
}

static void openFile(const char* path) {
    const uint16_t options = fittingScale(path);
    ShowWindow(progress, SW_SHOW);
    SendMessageA(progress, PBM_SETPOS, 0, 0);
    HCURSOR was = SetCursor(LoadCursor(NULL, IDC_WAIT));
    HGLOBAL decoded = ZAT_DECODE(path, options, 0, status);
    SetCursor(was);
    ShowWindow(progress, SW_HIDE);
    /* A failed decode leaves the previous picture, palette and title in place. */
    if (decoded == NULL) return;
    if (dib != NULL) GlobalFree(dib);
    dib = decoded;
    makePalette();
    snprintf(title, sizeof title, "%s - zurozuv viewer", path);
    SetWindowTextA(window, title);
    /* The window fits the picture. */
    const BITMAPINFOHEADER* h = header(GlobalLock(dib));
    RECT r = {0, 0, h->biWidth, h->biHeight};
    GlobalUnlock(dib);
    /* Grows the client size to the outer window size; TRUE counts the menu bar. The result can
       have a negative left and top, hence the differences in the next call. */
    AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, TRUE);
    SetWindowPos(window, NULL, 0, 0, r.right - r.left, r.bottom - r.top, SWP_NOMOVE | SWP_NOZORDER);
    /* A picture of the same size would not change the window, so the repaint is asked for
       explicitly. */
    InvalidateRect(window, NULL, TRUE);
}

static void paint(HDC dc) {
    if (dib == NULL) return;
    HPALETTE old = SelectPalette(dc, palette, FALSE);
    RealizePalette(dc);
    const BITMAPINFO* info = (const BITMAPINFO*)GlobalLock(dib);
    const DWORD colours = info->bmiHeader.biClrUsed != 0 ? info->bmiHeader.biClrUsed : 256;
    /* The pixels follow the header and the colour table: with a 40-byte header and 256 colours
       they start at byte 40 + 1024 = 1064. */
    const BYTE* bits = (const BYTE*)info + info->bmiHeader.biSize + colours * sizeof(RGBQUAD);
    StretchDIBits(dc, 0, 0, info->bmiHeader.biWidth, info->bmiHeader.biHeight, 0, 0, info->bmiHeader.biWidth,
                  info->bmiHeader.biHeight, bits, info, DIB_RGB_COLORS, SRCCOPY);
    GlobalUnlock(dib);
    /* Puts the previous palette back, so that ours is no longer selected into the DC when
       makePalette deletes it. */
    SelectPalette(dc, old, FALSE);
}

/* The clipboard owns what it is given: it gets a copy of the block. */
static void copyToClipboard(void) {
    if (dib == NULL || !OpenClipboard(window)) return;
    EmptyClipboard();
    const SIZE_T size = GlobalSize(dib);
    /* The clipboard requires a movable block. */
    HGLOBAL copy = GlobalAlloc(GMEM_MOVEABLE, size);
    if (copy != NULL) {
        memcpy(GlobalLock(copy), GlobalLock(dib), size);
        GlobalUnlock(dib);
        GlobalUnlock(copy);
        /* On success the system owns the copy and it must not be freed here; on failure it is
           still ours. */
        if (SetClipboardData(CF_DIB, copy) == NULL) GlobalFree(copy);
    }
    CloseClipboard();
}

static void openDialog(void) {
    /* Must start as an empty string, because the dialog takes the buffer's content as the initial
       file name. */
    char path[MAX_PATH] = "";
    OPENFILENAMEA ofn;
    memset(&ofn, 0, sizeof ofn);
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = window;
    /* Pairs of label and pattern, ended by an empty string: the last written \0 and the literal's
       own terminator form that end. */
    ofn.lpstrFilter = "JPEG images\0*.jpg;*.jpeg;*.jpe\0All files\0*.*\0";
    ofn.lpstrFile = path;
    ofn.nMaxFile = sizeof path;
    ofn.Flags = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY;
    if (GetOpenFileNameA(&ofn)) openFile(path);
}

static LRESULT CALLBACK windowProc(HWND w, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case kOpen: openDialog(); return 0;
                case kExit: DestroyWindow(w); return 0;
                case kCopy: copyToClipboard(); return 0;
                case kAbout:
                    /* The dialog's template is a resource of the DLL, so the DLL's module handle
                       is passed and not the viewer's. */
                    DialogBoxParamA(GetModuleHandleA("zurozuv.dll"), "RADUROVI", w, ABOUTDLGPROC, 0);
                    return 0;
            }
            break;
        case WM_SIZE: {
            RECT r;
            GetClientRect(w, &r);
            /* Keeps the bar on the bottom 16 pixels of the client area. It is created with no size
               and gets its place here. */
            MoveWindow(progress, 0, r.bottom - 16, r.right, 16, TRUE);
            return 0;
        }
        case WM_QUERYNEWPALETTE:
        case WM_PALETTECHANGED:
            /* This window caused the change itself; realizing the palette again in answer could go
               on without end. */
            if (message == WM_PALETTECHANGED && (HWND)wParam == w) return 0;
            if (palette != NULL) {
                HDC dc = GetDC(w);
                HPALETTE old = SelectPalette(dc, palette, FALSE);
                const UINT changed = RealizePalette(dc);
                SelectPalette(dc, old, FALSE);
                ReleaseDC(w, dc);
                /* A nonzero count means that palette entries were mapped anew, so the pixels
                   already drawn may show wrong colours. */
                if (changed != 0) InvalidateRect(w, NULL, TRUE);
                return changed != 0;
            }
            return 0;
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(w, &ps);
            paint(dc);
            EndPaint(w, &ps);
            return 0;
        }
        case WM_DESTROY: PostQuitMessage(0); return 0;
    }
    return DefWindowProcA(w, message, wParam, lParam);
}

static HMENU makeMenu(void) {
    HMENU bar = CreateMenu(), file = CreatePopupMenu(), edit = CreatePopupMenu(), help = CreatePopupMenu();
    AppendMenuA(file, MF_STRING, kOpen, "&Open...");
    AppendMenuA(file, MF_SEPARATOR, 0, NULL);
    AppendMenuA(file, MF_STRING, kExit, "E&xit");
    AppendMenuA(edit, MF_STRING, kCopy, "&Copy");
    AppendMenuA(help, MF_STRING, kAbout, "&About...");
    /* Once attached, the popup menus belong to the bar and are destroyed with it, and the bar with
       its window. */
    AppendMenuA(bar, MF_POPUP, (UINT_PTR)file, "&File");
    AppendMenuA(bar, MF_POPUP, (UINT_PTR)edit, "&Edit");
    AppendMenuA(bar, MF_POPUP, (UINT_PTR)help, "&Help");
    return bar;
}

/* The pixels on the screen against the bitmap's: each must be its palette
 * entry's colour exactly (the display has at least 24 bits). */
static long comparePainted(void) {
    const BITMAPINFO* info = (const BITMAPINFO*)GlobalLock(dib);
    const LONG width = info->bmiHeader.biWidth, height = info->bmiHeader.biHeight;
    const DWORD colours = info->bmiHeader.biClrUsed != 0 ? info->bmiHeader.biClrUsed : 256;
    const BYTE* bits = (const BYTE*)info + info->bmiHeader.biSize + colours * sizeof(RGBQUAD);
    /* Rows of 8-bit pixels are padded to 4 bytes, so a width of 5 gives a stride of 8. The 32-bit
       copy needs no padding. */
    const LONG stride = (width + 3) & ~3L;
    BITMAPINFO shot;
    memset(&shot, 0, sizeof shot);
    shot.bmiHeader.biSize = sizeof shot.bmiHeader;
    shot.bmiHeader.biWidth = width;
    /* The same height with the same sign gives both bitmaps the same row order, so one y addresses
       the same row in each. */
    shot.bmiHeader.biHeight = height;
    shot.bmiHeader.biPlanes = 1;
    shot.bmiHeader.biBitCount = 32;
    void* pixels = NULL;
    HDC screen = GetDC(window), memory = CreateCompatibleDC(screen);
    HBITMAP section = CreateDIBSection(screen, &shot, DIB_RGB_COLORS, &pixels, NULL, 0);
    HGDIOBJ old = SelectObject(memory, section);
    BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    /* GDI may batch its calls; the copy has to be finished before the pixels are read directly. */
    GdiFlush();
    long wrong = 0;
    for (LONG y = 0; y < height; ++y) {
        for (LONG x = 0; x < width; ++x) {
            const RGBQUAD want = info->bmiColors[bits[y * stride + x]];
            const BYTE* got = (const BYTE*)pixels + ((size_t)y * width + x) * 4;
            if (got[0] != want.rgbBlue || got[1] != want.rgbGreen || got[2] != want.rgbRed) ++wrong;
        }
    }
    /* A bitmap cannot be deleted while it is selected into a DC. */
    SelectObject(memory, old);
    DeleteObject(section);
    DeleteDC(memory);
    ReleaseDC(window, screen);
    GlobalUnlock(dib);
    return wrong;
}

static int selfTest(const char* dir, const char* path) {
    openFile(path);
    if (dib == NULL) return 1;
    /* Painted and settled. */
    MSG msg;
    /* Handles messages for about a second (50 times 20 ms), so that the resizing and painting have
       happened before the screen is read. */
    for (int i = 0; i < 50; ++i) {
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        Sleep(20);
    }
    UpdateWindow(window);
    long wrong = comparePainted();
    /* Edit > Copy: the clipboard's CF_DIB holds the same bytes. */
    SendMessageA(window, WM_COMMAND, kCopy, 0);
    int copied = 0;
    if (OpenClipboard(window)) {
        HGLOBAL clip = GetClipboardData(CF_DIB);
        const SIZE_T size = GlobalSize(dib);
        /* GlobalSize may report more than was asked for, so the copy may be larger; only the first
           size bytes are compared. */
        if (clip != NULL && GlobalSize(clip) >= size) {
            copied = memcmp(GlobalLock(clip), GlobalLock(dib), size) == 0;
            GlobalUnlock(dib);
            GlobalUnlock(clip);
        }
        CloseClipboard();
    }
    const BITMAPINFOHEADER* h = header(GlobalLock(dib));
    char file[MAX_PATH];
    snprintf(file, sizeof file, "%s\\result.txt", dir);
    FILE* out = fopen(file, "w");
    if (out != NULL) {
        fprintf(out, "%ld x %ld pixels, %ld differ; clipboard %s\n", (long)h->biWidth, (long)h->biHeight, wrong,
                copied ? "equal" : "DIFFERENT");
        fclose(out);
    }
    GlobalUnlock(dib);
    /* Written after result.txt is closed, so whoever waits for this file finds the result
       complete. */
    snprintf(file, sizeof file, "%s\\shown", dir);
    out = fopen(file, "w");
    if (out != NULL) fclose(out);
    snprintf(file, sizeof file, "%s\\taken", dir);
    /* Waits about 10 seconds at most (1000 times 10 ms) and keeps dispatching messages, so the
       window still repaints meanwhile. */
    for (int i = 0; i < 1000 && GetFileAttributesA(file) == INVALID_FILE_ATTRIBUTES; ++i) {
        while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        Sleep(10);
    }
    /* 0 only when no pixel differs and the clipboard matched. */
    return wrong != 0 || !copied;
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR cmdLine, int show) {
    (void)previous;
    (void)cmdLine;
    INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(NULL, IDC_ARROW);
    wc.hbrBackground = (HBRUSH)(COLOR_WINDOW + 1);
    wc.lpszClassName = "ZurozuvViewer";
    RegisterClassA(&wc);
    window = CreateWindowA("ZurozuvViewer", "zurozuv viewer", WS_OVERLAPPEDWINDOW, 0, 0, 480, 360, NULL,
                           makeMenu(), instance, NULL);
    progress = CreateWindowA(PROGRESS_CLASSA, NULL, WS_CHILD, 0, 0, 0, 0, window, NULL, instance, NULL);
    /* Three phases of 100 steps, matching the position that status computes. */
    SendMessageA(progress, PBM_SETRANGE, 0, MAKELPARAM(0, 300));
    ShowWindow(window, show);
    UpdateWindow(window);

    if (__argc == 4 && strcmp(__argv[1], "/selftest") == 0) return selfTest(__argv[2], __argv[3]);
    if (__argc == 2) openFile(__argv[1]);
    MSG msg;
    /* GetMessage returns 0 for WM_QUIT and -1 on an error; both end the loop. */
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}
