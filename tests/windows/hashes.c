/* Every call of the C interface on the JPEG files named on the command line,
 * at every option set, each written as one line: the case, a hash of its
 * output bytes and a hash of its status calls. The same source is built for
 * Linux, where it writes the expected lines, and for Windows, where it runs
 * under Wine against zurozuv.dll: the two outputs must be equal.
 *   hashes OUT-DIR FILE...   (OUT-DIR: where the crops to a file are written) */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#endif
#include "zurozuv.h"

#include "hashes.h"

/* Runs decode, info and crop calls from a path and from a memory block, and reduces what each
   yields to FNV-1a hashes that can be compared as text. runCases drives it: it resets the static
   trace before a decode or crop, the status callback folds its calls into it, and line prints it
   beside the output hash. That shared trace allows one traced call at a time. hashBytes takes the
   running hash as its seed, so pieces hashed in turn give the same result as their concatenation. */
uint64_t hashBytes(uint64_t h, const void* data, size_t n) {
    const unsigned char* p = (const unsigned char*)data;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ull;
    return h;
}

static uint64_t trace;

/* The value is narrowed to 32 bits so that builds with different pointer sizes hash the same
   bytes. For an error it is a pointer, which varies between runs, so the message text is hashed
   instead. */
static uint16_t ZUROZUV_CALLBACK status(uint16_t kind, uint16_t code, uintptr_t value) {
    uint16_t head[2] = {kind, code};
    trace = hashBytes(trace, head, sizeof head);
    if (kind == ZSTATUS_ERROR) {
        const char* message = (const char*)value;
        trace = hashBytes(trace, message, strlen(message));
    } else {
        const uint32_t v = (uint32_t)value;
        trace = hashBytes(trace, &v, sizeof v);
    }
    return 0;
}

/* Borrows the block: the caller still has to free it. A zero handle gives 0, which marks a failed
   call in the output. */
static uint64_t hashBlock(ZHANDLE h, uint32_t size) {
    if (h == 0) return 0;
    const void* p = GlobalLock(h);
    const uint64_t r = hashBytes(kHashStart, p, size);
    GlobalUnlock(h);
    return r;
}

/* The caller frees the result. An empty file gives a non-null buffer with size 0, as at least one
   byte is allocated; NULL means the file could not be opened or read. */
unsigned char* readWhole(const char* path, uint32_t* size) {
    FILE* f = fopen(path, "rb");
    if (f == NULL) return NULL;
    fseek(f, 0, SEEK_END);
    const long n = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* data = (unsigned char*)malloc(n > 0 ? (size_t)n : 1);
    if (data != NULL && fread(data, 1, (size_t)n, f) != (size_t)n) {
        free(data);
        data = NULL;
    }
    fclose(f);
    *size = (uint32_t)n;
    return data;
}

/* A moveable block's handle is not its address, so it is locked for the copy. The caller releases
   it with GlobalFree. */
ZHANDLE blockOf(const unsigned char* data, uint32_t size) {
    ZHANDLE h = GlobalAlloc(ZGMEM_MOVEABLE, size);
    if (h == 0) return 0;
    memcpy(GlobalLock(h), data, size);
    GlobalUnlock(h);
    return h;
}

/* Accepts both separators, so the printed name does not depend on the directory or system:
   "a/b\c.jpg" gives "c.jpg". The result points into path. */
static const char* baseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

static void line(FILE* out, const char* name, const char* what, unsigned arg, uint64_t output) {
    fprintf(out, "%s %s %u %016llx %016llx\n", name, what, arg, (unsigned long long)output, (unsigned long long)trace);
}

static const uint16_t kOptions[] = {0x00, 0x01, 0x40, 0x80, 0x02, 0x04, 0x05, 0x44, 0x84, 0x38};
static const uint16_t kCrops[][4] = {{0, 0, 0, 0}, {1, 1, 1, 1}, {2, 0, 3, 1}, {0x0102, 0, 0, 0}};

void runCases(FILE* out, const char* outDir, int count, char** paths) {
    char outPath[4096];
    for (int i = 0; i < count; ++i) {
        uint32_t size = 0;
        unsigned char* data = readWhole(paths[i], &size);
        if (data == NULL) continue;
        const char* name = baseName(paths[i]);
        ZHANDLE mem = blockOf(data, size);
        for (size_t k = 0; k < sizeof kOptions / sizeof kOptions[0]; ++k) {
            /* The tag differs for each option set and is never zero: k = 0 gives 0x01000000, k = 9
               gives 0x0A000000. */
            const uint32_t tag = (uint32_t)(k + 1) << 24;
            trace = kHashStart;
            ZHANDLE h = ZAT_DECODE(paths[i], kOptions[k], tag, status);
            line(out, name, "decode", kOptions[k], hashBlock(h, h ? GlobalSize(h) : 0));
            if (h) GlobalFree(h);
            trace = kHashStart;
            h = ZAT_DECODEMEM(mem, size, kOptions[k], tag, status);
            line(out, name, "decodemem", kOptions[k], hashBlock(h, h ? GlobalSize(h) : 0));
            if (h) GlobalFree(h);
        }
        uint16_t w = 0, ht = 0, mode = 0;
        trace = kHashStart;
        int16_t r = ZAT_INFO(paths[i], &w, &ht, &mode);
        fprintf(out, "%s info %d %u %u %u\n", name, r, w, ht, mode);
        r = ZAT_INFOMEM(mem, size, &w, &ht, &mode);
        fprintf(out, "%s infomem %d %u %u %u\n", name, r, w, ht, mode);
        for (size_t k = 0; k < sizeof kCrops / sizeof kCrops[0]; ++k) {
            uint32_t outSize = 0;
            trace = kHashStart;
            ZHANDLE h = ZAT_CROP(paths[i], 0, 0, 0x7F000000u, kCrops[k], NULL, &outSize, status);
            line(out, name, "crop", (unsigned)k, hashBlock(h, outSize));
            if (h) GlobalFree(h);
            trace = kHashStart;
            h = ZAT_CROPEX(NULL, mem, size, 0, kCrops[k], NULL, &outSize, status);
            line(out, name, "cropexmem", (unsigned)k, hashBlock(h, outSize));
            if (h) GlobalFree(h);
            snprintf(outPath, sizeof outPath, "%s/%s.crop%u.jpg", outDir, name, (unsigned)k);
            trace = kHashStart;
            /* With an output path the result is only a success flag, not a block, so it is tested
               but not freed; the output hash comes from reading the file back. */
            h = ZAT_CROP(NULL, mem, size, 0, kCrops[k], outPath, NULL, status);
            uint32_t written = 0;
            unsigned char* file = h ? readWhole(outPath, &written) : NULL;
            line(out, name, "cropfile", (unsigned)k, file ? hashBytes(kHashStart, file, written) : 0);
            free(file);
            remove(outPath);
        }
        GlobalFree(mem);
        free(data);
    }
    /* The failures are part of the protocol too. */
    trace = kHashStart;
    /* The call runs while the arguments are evaluated, so line sees its finished trace. The output
       column is 1 when the call fails as expected. */
    line(out, "missing.jpg", "decode", 0, ZAT_DECODE("no/such/file.jpg", 0, 0, status) == 0);
    trace = kHashStart;
    line(out, "missing.jpg", "crop", 0, ZAT_CROP("no/such/file.jpg", 0, 0, 0, NULL, NULL, NULL, status) == 0);
}

#if !defined(ZUROZUV_HASHES_NO_MAIN)
int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: hashes OUT-DIR FILE...\n");
        return 2;
    }
    runCases(stdout, argv[1], argc - 2, argv + 2);
    return 0;
}
#endif
