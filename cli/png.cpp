// PNG output: the decoded bitmap as an 8-bit palettised PNG. The palette is
// the bitmap's colour table entry for entry and the pixels are its indices,
// so a BMP and a PNG of one decode show the same image; only the row order
// (a DIB is stored bottom-up) and the padding of the rows differ.
//
// In a command linked statically libpng is linked with it, and only a PNG
// written touches its code. Otherwise libpng is loaded the first time a PNG
// is written, not linked: it brings zlib and the maths library with it, and
// mapping those into every run would raise the resident memory of each BMP
// decode by a third of a megabyte.
#if !defined(ZUROZUV_STATIC_CLI)
#include <dlfcn.h>
#endif
#include <png.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cli.h"

namespace {

#if !defined(ZUROZUV_STATIC_CLI)
// The shared library of the libpng whose header this is built with; its
// major and minor version are in the name, so the two always agree.
#define ZUROZUV_PNG_NAME(major, minor) "libpng" #major #minor ".so." #major #minor
#define ZUROZUV_PNG_SONAME(major, minor) ZUROZUV_PNG_NAME(major, minor)
constexpr const char* kLibpng = ZUROZUV_PNG_SONAME(PNG_LIBPNG_VER_MAJOR, PNG_LIBPNG_VER_MINOR);
#endif

struct Libpng {
    decltype(&png_create_write_struct) createWrite;
    decltype(&png_create_info_struct) createInfo;
    decltype(&png_destroy_write_struct) destroyWrite;
    decltype(&png_set_longjmp_fn) setLongjmp;
    decltype(&png_longjmp) longjmpTo;
    decltype(&png_set_write_fn) setWriteFn;
    decltype(&png_get_io_ptr) ioPtr;
    decltype(&png_get_error_ptr) errorPtr;
    decltype(&png_set_IHDR) setIhdr;
    decltype(&png_set_PLTE) setPlte;
    decltype(&png_write_info) writeInfo;
    decltype(&png_write_image) writeImage;
    decltype(&png_write_end) writeEnd;
};

// Filled once, by the first PNG written; the callbacks below only run after.
Libpng lib{};
bool libLoaded = false;
std::string libFailure;

#if defined(ZUROZUV_STATIC_CLI)
void loadLibpng() {
    lib = Libpng{&png_create_write_struct, &png_create_info_struct, &png_destroy_write_struct,
                 &png_set_longjmp_fn,      &png_longjmp,            &png_set_write_fn,
                 &png_get_io_ptr,          &png_get_error_ptr,      &png_set_IHDR,
                 &png_set_PLTE,            &png_write_info,         &png_write_image,
                 &png_write_end};
    libLoaded = true;
}
#else
template <class F>
bool bind(void* handle, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(handle, name));
    return f != nullptr;
}

void loadLibpng() {
    void* handle = dlopen(kLibpng, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        libFailure = std::string("PNG output needs ") + kLibpng + ": " + (why != nullptr ? why : "it cannot be loaded");
        return;
    }
    Libpng& f = lib;
    libLoaded = bind(handle, "png_create_write_struct", f.createWrite) &&
                bind(handle, "png_create_info_struct", f.createInfo) &&
                bind(handle, "png_destroy_write_struct", f.destroyWrite) &&
                bind(handle, "png_set_longjmp_fn", f.setLongjmp) && bind(handle, "png_longjmp", f.longjmpTo) &&
                bind(handle, "png_set_write_fn", f.setWriteFn) && bind(handle, "png_get_io_ptr", f.ioPtr) &&
                bind(handle, "png_get_error_ptr", f.errorPtr) && bind(handle, "png_set_IHDR", f.setIhdr) &&
                bind(handle, "png_set_PLTE", f.setPlte) && bind(handle, "png_write_info", f.writeInfo) &&
                bind(handle, "png_write_image", f.writeImage) && bind(handle, "png_write_end", f.writeEnd);
    if (!libLoaded) libFailure = std::string(kLibpng) + " lacks a function the PNG writer needs";
}
#endif

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

struct PngSink {
    std::vector<uint8_t>* out;
    std::string error;
};

extern "C" void appendBytes(png_structp png, png_bytep data, png_size_t size) {
    auto* sink = static_cast<PngSink*>(lib.ioPtr(png));
    sink->out->insert(sink->out->end(), data, data + size);
}

extern "C" void flushNothing(png_structp) {}

extern "C" void onPngError(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(lib.errorPtr(png));
    sink->error = message != nullptr ? message : "libpng error";
    lib.longjmpTo(png, 1);
}

extern "C" void onPngWarning(png_structp, png_const_charp) {}

}  // namespace

bool pngOutputBuilt() { return true; }

bool encodePng(std::span<const uint8_t> dib, std::vector<uint8_t>& png, std::string& error) {
    constexpr size_t kInfoHeader = 40;
    if (dib.size() < kInfoHeader || le32(dib.data()) != kInfoHeader) {
        error = "the library returned a block that is not a bitmap";
        return false;
    }
    const uint8_t* h = dib.data();
    auto width = static_cast<int32_t>(le32(h + 4));
    auto height = static_cast<int32_t>(le32(h + 8));
    unsigned bitCount = static_cast<unsigned>(h[14] | h[15] << 8);
    uint32_t colours = le32(h + 32);
    if (colours == 0) colours = 256;
    bool bottomUp = height > 0;
    uint32_t rows = static_cast<uint32_t>(bottomUp ? height : -height);
    uint32_t stride = (static_cast<uint32_t>(width) + 3) & ~3u;
    if (bitCount != 8 || width <= 0 || rows == 0 || colours > 256 ||
        kInfoHeader + 4ull * colours + uint64_t{stride} * rows > dib.size()) {
        error = "the library returned a bitmap the PNG writer does not take";
        return false;
    }
    const uint8_t* table = h + kInfoHeader;
    const uint8_t* pixels = table + 4 * colours;

    std::array<png_color, 256> palette{};
    for (uint32_t i = 0; i < colours; ++i) {
        palette[i].red = table[4 * i + 2];
        palette[i].green = table[4 * i + 1];
        palette[i].blue = table[4 * i];
    }
    std::vector<const uint8_t*> rowPointers(rows);
    for (uint32_t y = 0; y < rows; ++y) rowPointers[y] = pixels + size_t{stride} * (bottomUp ? rows - 1 - y : y);

    static std::once_flag once;
    std::call_once(once, loadLibpng);
    if (!libLoaded) {
        error = libFailure;
        return false;
    }
    png.clear();
    PngSink sink{&png, {}};
    png_structp writer = lib.createWrite(PNG_LIBPNG_VER_STRING, &sink, onPngError, onPngWarning);
    if (writer == nullptr) {
        error = "out of memory writing PNG";
        return false;
    }
    png_infop info = lib.createInfo(writer);
    if (info == nullptr || setjmp(*lib.setLongjmp(writer, longjmp, sizeof(jmp_buf))) != 0) {
        error = sink.error.empty() ? "out of memory writing PNG" : "PNG: " + sink.error;
        lib.destroyWrite(&writer, info != nullptr ? &info : nullptr);
        return false;
    }
    lib.setWriteFn(writer, &sink, appendBytes, flushNothing);
    lib.setIhdr(writer, info, static_cast<png_uint_32>(width), rows, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    lib.setPlte(writer, info, palette.data(), static_cast<int>(colours));
    lib.writeInfo(writer, info);
    lib.writeImage(writer, const_cast<png_bytepp>(rowPointers.data()));
    lib.writeEnd(writer, info);
    lib.destroyWrite(&writer, &info);
    return true;
}
