/* FreeLibrary and the DLL's detach while its worker threads live: the
 * library is loaded with LoadLibrary alone (this program does not link its
 * import library), decodes on one thread and is unloaded, then decodes on 8
 * threads, is freed, loaded again and decodes the same bytes; then the
 * process ends with the workers still there.
 *   unload_test FILE */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zurozuv.h"

static int failures;

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                          \
        }                                                                        \
    } while (0)

static uint64_t hashBytes(const void* data, size_t n) {
    const unsigned char* p = (const unsigned char*)data;
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

/* FreeLibrary while the library's workers live, and the process's exit. */
typedef HGLOBAL(WINAPI* DecodeMemProc)(HGLOBAL, uint32_t, uint16_t, uint32_t, StatusCallback);
typedef uint32_t(WINAPI* SetLimitProc)(uint16_t, uint32_t);

static uint64_t unloadRound(HGLOBAL mem, uint32_t size, uint32_t threads) {
    HMODULE dll = LoadLibraryA("zurozuv.dll");
    CHECK(dll != NULL);
    if (dll == NULL) return 0;
    DecodeMemProc decode = (DecodeMemProc)(void (*)(void))GetProcAddress(dll, MAKEINTRESOURCEA(2));
    SetLimitProc setLimit = (SetLimitProc)(void (*)(void))GetProcAddress(dll, MAKEINTRESOURCEA(11));
    setLimit(ZLIMIT_THREADS, threads);
    HGLOBAL h = decode(mem, size, 0, 0, NULL);
    CHECK(h != NULL);
    uint64_t r = 0;
    if (h != NULL) {
        r = hashBytes(GlobalLock(h), GlobalSize(h));
        GlobalUnlock(h);
        GlobalFree(h);
    }
    CHECK(FreeLibrary(dll));
    return r;
}

static int unloadTest(const char* path) {
    FILE* f = fopen(path, "rb");
    CHECK(f != NULL);
    if (f == NULL) return 1;
    fseek(f, 0, SEEK_END);
    const uint32_t size = (uint32_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, size);
    CHECK(fread(GlobalLock(mem), 1, size, f) == size);
    GlobalUnlock(mem);
    fclose(f);
    /* On one thread no worker starts: FreeLibrary really unloads the DLL,
     * and it loads again as new. */
    const uint64_t alone = unloadRound(mem, size, 1);
    CHECK(GetModuleHandleA("zurozuv.dll") == NULL);
    /* With workers the DLL stays, pinned, through FreeLibrary. */
    const uint64_t first = unloadRound(mem, size, 8);
    CHECK(GetModuleHandleA("zurozuv.dll") != NULL);
    const uint64_t second = unloadRound(mem, size, 8);
    CHECK(alone != 0 && first == alone && second == alone);
    GlobalFree(mem);
    printf("unload: %d failures\n", failures);
    return failures != 0;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: unload_test FILE\n");
        return 2;
    }
    return unloadTest(argv[1]);
}
