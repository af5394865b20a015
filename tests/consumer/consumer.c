/* A program that depends on the installed library, as a user's would: decodes
 * a JPEG file and checks what came back. Prints "ok" and exits 0 when all is
 * as expected. */
#include <stdio.h>
#include <string.h>

#include <zurozuv.h>

static int fail(const char* what) {
    fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

static uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: consumer FILE.jpg");
    if (ZAT_VERSION() != ZAT_VERSION_NUMBER) return fail("unexpected version");

    uint16_t width = 0, height = 0, mode = 0;
    if (ZAT_INFO(argv[1], &width, &height, &mode) != 0) return fail("ZAT_INFO failed");

    ZHANDLE bitmap = ZAT_DECODE(argv[1], 0, 0, 0);
    if (bitmap == 0) return fail("ZAT_DECODE failed");
    const uint8_t* dib = (const uint8_t*)GlobalLock(bitmap);
    if (dib == NULL) return fail("GlobalLock failed");
    uint32_t stride = ((uint32_t)width + 3u) & ~3u;
    int ok = le32(dib) == 40 && le32(dib + 4) == width && le32(dib + 8) == height && dib[12] == 1 &&
             dib[14] == 8 && GlobalSize(bitmap) >= 40u + 256u * 4u + stride * height;
    GlobalUnlock(bitmap);
    if (GlobalFree(bitmap) != 0) return fail("GlobalFree failed");
    if (!ok) return fail("unexpected bitmap header");
    printf("ok: %u x %u, mode %u\n", (unsigned)width, (unsigned)height, (unsigned)mode);
    return 0;
}
