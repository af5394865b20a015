/* The Windows DLL's own tests, run under Wine (or on Windows). One program,
 * so that a few processes cover everything:
 *   wine_test exports             the exports by name and by ordinal, the
 *                                 version resource, the icon, real HGLOBALs
 *   wine_test cases DIR FILE...   the lines of hashes.c, for comparison with
 *                                 the Linux build's
 *   wine_test threads FILE...     8 threads decoding at once, their blocks
 *                                 freed on another thread
 *   wine_test paths FILE          long and non-ASCII file names, in the
 *                                 ANSI code page and in UTF-8; the wait
 *                                 cursor during a call and after it
 *   wine_test about DIR           the About dialog closed by OK, Escape and
 *                                 the system menu's Close; DIR/shown is
 *                                 written while the first one is up, and the
 *                                 dialog waits for DIR/taken (a screenshot)
 * Each prints what failed and returns nonzero on a failure. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "hashes.h"
#include "zurozuv.h"

static int failures;

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

static const struct {
    const char* name;
    int ordinal;
} kExports[] = {{"ZAT_DECODE", 1}, {"ZAT_DECODEMEM", 2}, {"ZAT_INFO", 3},      {"ZAT_INFOMEM", 4},
                {"ZAT_VERSION", 5}, {"WEP", 6},          {"JPEG_DECODE", 7},    {"ABOUTDLGPROC", 8},
                {"ZAT_CROP", 9},    {"ZAT_CROPEX", 10},  {"ZAT_SETLIMIT", 11},
                {"ZAT_ABOUTTEXT", 12}, {"ZAT_VERSIONINFO", 13}, {"ZAT_DECODEEX", 14}, {"ZAT_INFOEX", 15},
                {"ZAT_CROPFLAGS", 16}};

static int exportsTest(void) {
    HMODULE dll = LoadLibraryA("zurozuv.dll");
    CHECK(dll != NULL);
    if (dll == NULL) return 1;
    for (size_t i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) {
        FARPROC byName = GetProcAddress(dll, kExports[i].name);
        FARPROC byOrdinal = GetProcAddress(dll, MAKEINTRESOURCEA(kExports[i].ordinal));
        if (byName == NULL || byName != byOrdinal) {
            fprintf(stderr, "export %s (%d): %p by name, %p by ordinal\n", kExports[i].name, kExports[i].ordinal,
                    (void*)byName, (void*)byOrdinal);
            ++failures;
        }
    }
    /* No Global* of the library's own: the caller's are kernel32's. */
    CHECK(GetProcAddress(dll, "GlobalAlloc") == NULL);
    /* Nothing past the table's last ordinal. */
    CHECK(GetProcAddress(dll, MAKEINTRESOURCEA(sizeof kExports / sizeof kExports[0] + 1)) == NULL);
    /* The newer exports by ordinal, called with the system's convention. */
    typedef const char*(WINAPI * AboutTextProc)(uint16_t);
    typedef void(WINAPI * VersionInfoProc)(ZVERSIONINFO*);
    AboutTextProc aboutText = (AboutTextProc)(void (*)(void))GetProcAddress(dll, MAKEINTRESOURCEA(12));
    VersionInfoProc versionInfo = (VersionInfoProc)(void (*)(void))GetProcAddress(dll, MAKEINTRESOURCEA(13));
    CHECK(aboutText != NULL && aboutText(0) != NULL && aboutText(0) == ZAT_ABOUTTEXT(0));
    ZVERSIONINFO v = {0};
    if (versionInfo != NULL) versionInfo(&v);
    CHECK(v.signature == 0xFEEF04BD && v.fileVersionMs == 0x00000002);
    typedef uint16_t(WINAPI * VersionProc)(void);
    VersionProc version = (VersionProc)(void (*)(void))GetProcAddress(dll, MAKEINTRESOURCEA(5));
    CHECK(version != NULL && version() == 0x0200);
    CHECK(ZAT_VERSION() == 0x0200);

    char path[MAX_PATH];
    CHECK(GetModuleFileNameA(dll, path, sizeof path) > 0);
    DWORD ignored = 0;
    const DWORD infoSize = GetFileVersionInfoSizeA(path, &ignored);
    CHECK(infoSize > 0);
    void* info = malloc(infoSize);
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT fixedSize = 0;
    CHECK(info != NULL && GetFileVersionInfoA(path, 0, infoSize, info));
    CHECK(VerQueryValueA(info, "\\", (void**)&fixed, &fixedSize) && fixedSize >= sizeof *fixed);
    if (fixed != NULL) {
        CHECK(fixed->dwSignature == 0xFEEF04BD);
        CHECK(fixed->dwFileVersionMS == 0x00000002 && fixed->dwFileVersionLS == 0);
        CHECK(fixed->dwProductVersionMS == 0x00000002 && fixed->dwProductVersionLS == 0);
        CHECK(fixed->dwFileType == VFT_DLL);
        CHECK(fixed->dwFileOS == VOS_NT_WINDOWS32);
    }
    free(info);
    CHECK(LoadIconA(dll, "DLL") != NULL);
    CHECK(FindResourceA(dll, "RADUROVI", MAKEINTRESOURCEA(5) /* RT_DIALOG */) != NULL);

    /* The results are the system's blocks: its functions work on them, and
     * the application's own HGLOBAL is taken as input. */
    static const unsigned char notJpeg[] = {0x00, 0x01};
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, sizeof notJpeg);
    memcpy(GlobalLock(mem), notJpeg, sizeof notJpeg);
    GlobalUnlock(mem);
    CHECK(ZAT_DECODEMEM(mem, sizeof notJpeg, 0, 0, NULL) == NULL);
    CHECK((GlobalFlags(mem) & GMEM_LOCKCOUNT) == 0);
    GlobalFree(mem);
    CHECK(ZAT_SETLIMIT(ZLIMIT_UTF8_PATHS, 0) == 0);
    CHECK(ZAT_SETLIMIT(99, 0) == 0xFFFFFFFFu);
    printf("exports: %d failures\n", failures);
    return failures != 0;
}

static uint64_t decodeHash(HGLOBAL mem, uint32_t size, uint16_t options) {
    HGLOBAL h = ZAT_DECODEMEM(mem, size, options, 0, NULL);
    if (h == NULL) return 0;
    const uint64_t r = hashBytes(kHashStart, GlobalLock(h), GlobalSize(h));
    GlobalUnlock(h);
    GlobalFree(h);
    return r;
}

/* Eight threads decode the same inputs at once and hand their blocks to the
 * main thread, which checks and frees them. */
enum { kThreads = 8, kRounds = 3, kMaxFiles = 8 };
static HGLOBAL inputs[kMaxFiles];
static uint32_t inputSizes[kMaxFiles];
static uint64_t expected[kMaxFiles];
static int fileCount;
static CRITICAL_SECTION handOver;
static HGLOBAL handed[kThreads * kRounds * kMaxFiles];
static int handedFile[kThreads * kRounds * kMaxFiles];
static LONG handedCount;

static uint16_t ZUROZUV_CALLBACK reportErrors(uint16_t kind, uint16_t code, uintptr_t value) {
    if (kind == ZSTATUS_ERROR) fprintf(stderr, "error %u: %s", code, (const char*)value);
    return 0;
}

static DWORD WINAPI decodeThread(void* arg) {
    const int first = (int)(intptr_t)arg;
    for (int round = 0; round < kRounds; ++round) {
        for (int k = 0; k < fileCount; ++k) {
            const int f = (first + k) % fileCount;
            HGLOBAL h = ZAT_DECODEMEM(inputs[f], inputSizes[f], 0, 0, reportErrors);
            EnterCriticalSection(&handOver);
            handed[handedCount] = h;
            handedFile[handedCount] = f;
            ++handedCount;
            LeaveCriticalSection(&handOver);
        }
    }
    return 0;
}

static int threadsTest(int count, char** paths) {
    fileCount = count < kMaxFiles ? count : kMaxFiles;
    for (int f = 0; f < fileCount; ++f) {
        unsigned char* data = readWhole(paths[f], &inputSizes[f]);
        CHECK(data != NULL);
        if (data == NULL) return 1;
        inputs[f] = blockOf(data, inputSizes[f]);
        free(data);
        expected[f] = decodeHash(inputs[f], inputSizes[f], 0);
        CHECK(expected[f] != 0);
    }
    InitializeCriticalSection(&handOver);
    HANDLE threads[kThreads];
    for (int t = 0; t < kThreads; ++t) threads[t] = CreateThread(NULL, 0, decodeThread, (void*)(intptr_t)t, 0, NULL);
    int checked = 0;
    const int total = kThreads * kRounds * fileCount;
    while (checked < total) {
        EnterCriticalSection(&handOver);
        const int ready = (int)handedCount;
        LeaveCriticalSection(&handOver);
        for (; checked < ready; ++checked) {
            HGLOBAL h = handed[checked];
            CHECK(h != NULL);
            if (h == NULL) continue;
            CHECK(hashBytes(kHashStart, GlobalLock(h), GlobalSize(h)) == expected[handedFile[checked]]);
            GlobalUnlock(h);
            CHECK(GlobalFree(h) == NULL);
        }
        Sleep(1);
    }
    WaitForMultipleObjects(kThreads, threads, TRUE, INFINITE);
    for (int t = 0; t < kThreads; ++t) CloseHandle(threads[t]);
    for (int f = 0; f < fileCount; ++f) {
        CHECK((GlobalFlags(inputs[f]) & GMEM_LOCKCOUNT) == 0);
        GlobalFree(inputs[f]);
    }
    printf("threads: %d decodes, %d failures\n", total, failures);
    return failures != 0;
}

/* The About dialog, closed from a second thread by posted messages. */
static const char* shotDir;
static volatile LONG closer;

static HWND findDialog(void) {
    for (int i = 0; i < 1000; ++i) {
        HWND w = FindWindowA(MAKEINTATOM(0x8002), NULL);
        if (w != NULL && IsWindowVisible(w)) return w;
        Sleep(10);
    }
    return NULL;
}

static int exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

static DWORD WINAPI closeThread(void* arg) {
    (void)arg;
    HWND dialog = findDialog();
    if (dialog == NULL) return 1;
    if (closer == 0 && shotDir != NULL) {
        char shown[MAX_PATH], taken[MAX_PATH];
        snprintf(shown, sizeof shown, "%s\\shown", shotDir);
        snprintf(taken, sizeof taken, "%s\\taken", shotDir);
        Sleep(500); /* painted */
        FILE* f = fopen(shown, "w");
        if (f != NULL) fclose(f);
        for (int i = 0; i < 1000 && !exists(taken); ++i) Sleep(10);
    }
    switch (closer) {
        case 0: PostMessageA(dialog, WM_COMMAND, IDOK, 0); break;
        case 1: {
            /* Escape at the focused control, as the keyboard would send it. */
            HWND focus = GetDlgItem(dialog, IDOK);
            PostMessageA(focus != NULL ? focus : dialog, WM_KEYDOWN, VK_ESCAPE, 1);
            break;
        }
        default: PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); break;
    }
    return 0;
}

static int aboutTest(const char* dir) {
    shotDir = dir;
    HMODULE dll = GetModuleHandleA("zurozuv.dll");
    CHECK(dll != NULL);
    static const char* const ways[] = {"OK", "Escape", "Close"};
    for (closer = 0; closer < 3; ++closer) {
        HANDLE t = CreateThread(NULL, 0, closeThread, NULL, 0, NULL);
        const INT_PTR r = DialogBoxParamA(dll, "RADUROVI", NULL, ABOUTDLGPROC, 0);
        WaitForSingleObject(t, INFINITE);
        DWORD code = 1;
        GetExitCodeThread(t, &code);
        CloseHandle(t);
        printf("about: closed by %s, result %d\n", ways[closer], (int)r);
        CHECK(code == 0);
        CHECK(r == 0);
    }
    return failures != 0;
}

/* File names: long ones (past MAX_PATH) and ones outside ASCII, in the ANSI
 * code page and, with ZLIMIT_UTF8_PATHS, in UTF-8. The files are made with
 * the wide functions, so they exist whatever the library does. */
static void fullWide(const wchar_t* relative, wchar_t* out, DWORD capacity) {
    wchar_t full[1024];
    GetFullPathNameW(relative, 1024, full, NULL);
    _snwprintf(out, capacity, L"\\\\?\\%ls", full);
}

static int writeWide(const wchar_t* path, const unsigned char* data, uint32_t size) {
    HANDLE f = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) return 0;
    DWORD n = 0;
    const BOOL ok = WriteFile(f, data, size, &n, NULL) && n == size;
    CloseHandle(f);
    return ok;
}

static uint64_t decodedHash(HGLOBAL h) {
    if (h == NULL) return 0;
    const uint64_t r = hashBytes(kHashStart, GlobalLock(h), GlobalSize(h));
    GlobalUnlock(h);
    GlobalFree(h);
    return r;
}

/* The wait cursor during a call: the decode reads a pipe, and the thread
 * that feeds it stops halfway and looks at the decoding thread's cursor,
 * which it shares once it has attached its input to that thread's. */
typedef struct {
    HANDLE pipe;
    const unsigned char* data;
    uint32_t size;
    DWORD decoder;
    int polls; /* of 10 ms, while the decode waits for the second half */
    int sawWait;
} PipeFeed;

static int writeAll(HANDLE f, const unsigned char* data, uint32_t size) {
    DWORD n = 0;
    return WriteFile(f, data, size, &n, NULL) && n == size;
}

static DWORD WINAPI feedPipe(void* arg) {
    PipeFeed* feed = (PipeFeed*)arg;
    MSG msg;
    PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE); /* a message queue, which attaching needs */
    if (!ConnectNamedPipe(feed->pipe, NULL) && GetLastError() != ERROR_PIPE_CONNECTED) return 1;
    const uint32_t half = feed->size / 2;
    if (!writeAll(feed->pipe, feed->data, half)) return 1;
    const HCURSOR wait = LoadCursorA(NULL, MAKEINTRESOURCEA(32514)); /* IDC_WAIT */
    if (AttachThreadInput(GetCurrentThreadId(), feed->decoder, TRUE)) {
        for (int i = 0; i < feed->polls && !feed->sawWait; ++i) {
            if (GetCursor() == wait) feed->sawWait = 1;
            else Sleep(10);
        }
        AttachThreadInput(GetCurrentThreadId(), feed->decoder, FALSE);
    }
    writeAll(feed->pipe, feed->data + half, feed->size - half);
    FlushFileBuffers(feed->pipe);
    CloseHandle(feed->pipe);
    return 0;
}

static uint16_t CALLBACK quietStatus(uint16_t kind, uint16_t code, uintptr_t value) {
    (void)kind, (void)code, (void)value;
    return 0;
}

/* With a status procedure the caller shows progress itself: no wait cursor. */
static void waitCursorTest(const unsigned char* data, uint32_t size, uint64_t expect, StatusCallback status) {
    const char* name = "\\\\.\\pipe\\zurozuv-wait-cursor";
    MSG msg;
    PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE);
    PipeFeed feed = {CreateNamedPipeA(name, PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, NULL),
                     data, size, GetCurrentThreadId(), status == NULL ? 500 : 30, 0};
    CHECK(feed.pipe != INVALID_HANDLE_VALUE);
    if (feed.pipe == INVALID_HANDLE_VALUE) return;
    HANDLE thread = CreateThread(NULL, 0, feedPipe, &feed, 0, NULL);
    const HCURSOR arrow = LoadCursorA(NULL, MAKEINTRESOURCEA(32512));
    SetCursor(arrow);
    CHECK(decodedHash(ZAT_DECODE(name, 0x80, 0, status)) == expect);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CHECK(feed.sawWait == (status == NULL));
    CHECK(GetCursor() == arrow);
}

static int pathsTest(const char* jpeg) {
    uint32_t size = 0;
    unsigned char* data = readWhole(jpeg, &size);
    CHECK(data != NULL);
    if (data == NULL) return 1;
    HGLOBAL mem = blockOf(data, size);
    /* Without a status procedure the call shows the wait cursor and puts
     * back the one it found. */
    HCURSOR arrow = LoadCursorA(NULL, MAKEINTRESOURCEA(32512));
    SetCursor(arrow);
    const uint64_t expect = decodedHash(ZAT_DECODEMEM(mem, size, 0x80, 0, NULL));
    CHECK(expect != 0);
    CHECK(GetCursor() == arrow);
    /* The library reads its input in chunks of 1000 bytes: the first half
     * of the file must hold a few for the call to be under way when it waits. */
    if (size >= 8192) {
        waitCursorTest(data, size, expect, NULL);
        waitCursorTest(data, size, expect, quietStatus);
    } else {
        printf("paths: the wait cursor not tested: %s has only %u bytes\n", jpeg, (unsigned)size);
    }

    /* A directory three levels of 100 characters deep. */
    wchar_t dir[2048], name[2048];
    fullWide(L"paths-test", dir, 2048);
    CreateDirectoryW(dir, NULL);
    for (int level = 0; level < 3; ++level) {
        wcscat(dir, L"\\");
        for (int i = 0; i < 100; ++i) wcscat(dir, level == 1 ? L"y" : L"x");
        CreateDirectoryW(dir, NULL);
    }
    CHECK(wcslen(dir) > MAX_PATH);
    const wchar_t* const names[] = {L"caf\u00e9.jpg", L"\u0444\u0430\u0439\u043b.jpg"};
    char ansi[2048], utf8[2048], out[2048];
    for (int k = 0; k < 2; ++k) {
        _snwprintf(name, 2048, L"%ls\\%ls", dir, names[k]);
        CHECK(writeWide(name, data, size));
        /* What an application passes: the name without the prefix. */
        const int inAnsi = k == 0;
        if (inAnsi) {
            CHECK(WideCharToMultiByte(CP_ACP, 0, name + 4, -1, ansi, sizeof ansi, NULL, NULL) > 0);
            CHECK(ZAT_SETLIMIT(ZLIMIT_UTF8_PATHS, 0) == 0);
            CHECK(decodedHash(ZAT_DECODE(ansi, 0x80, 0, NULL)) == expect);
            uint16_t w = 0, h = 0, mode = 0;
            CHECK(ZAT_INFO(ansi, &w, &h, &mode) == 0 && w > 0);
            /* A crop onto a long name, made and then replaced. */
            snprintf(out, sizeof out, "%s.crop.jpg", ansi);
            CHECK(ZAT_CROP(ansi, NULL, 0, 0, NULL, out, NULL, NULL) == (HGLOBAL)1);
            CHECK(ZAT_CROP(ansi, NULL, 0, 0, NULL, out, NULL, NULL) == (HGLOBAL)1);
            CHECK(decodedHash(ZAT_DECODE(out, 0x80, 0, NULL)) == expect);
        } else {
            CHECK(WideCharToMultiByte(CP_UTF8, 0, name + 4, -1, utf8, sizeof utf8, NULL, NULL) > 0);
            CHECK(ZAT_SETLIMIT(ZLIMIT_UTF8_PATHS, 1) == 0);
            CHECK(decodedHash(ZAT_DECODE(utf8, 0x80, 0, NULL)) == expect);
            snprintf(out, sizeof out, "%s.\xd0\xba.jpg", utf8);
            CHECK(ZAT_CROP(utf8, NULL, 0, 0, NULL, out, NULL, NULL) == (HGLOBAL)1);
            CHECK(decodedHash(ZAT_DECODE(out, 0x80, 0, NULL)) == expect);
            /* The same bytes taken as ANSI name another file. */
            CHECK(ZAT_SETLIMIT(ZLIMIT_UTF8_PATHS, 0) == 1);
            if (GetACP() != CP_UTF8) CHECK(ZAT_DECODE(utf8, 0x80, 0, NULL) == NULL);
        }
    }
    GlobalFree(mem);
    free(data);
    printf("paths: %d failures\n", failures);
    return failures != 0;
}

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "exports") == 0) return exportsTest();
    if (argc >= 3 && strcmp(argv[1], "cases") == 0) {
        runCases(stdout, argv[2], argc - 3, argv + 3);
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "threads") == 0) return threadsTest(argc - 2, argv + 2);
    if (argc >= 3 && strcmp(argv[1], "paths") == 0) return pathsTest(argv[2]);
    if (argc >= 2 && strcmp(argv[1], "about") == 0) return aboutTest(argc >= 3 ? argv[2] : NULL);
    fprintf(stderr, "usage: wine_test exports | cases DIR FILE... | threads FILE... | paths FILE | about [DIR]\n");
    return 2;
}
