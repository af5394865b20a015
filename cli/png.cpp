// PNG output: the decoded bitmap as an 8-bit palettised PNG. The palette is
// the bitmap's colour table entry for entry and the pixels are its indices,
// so a BMP and a PNG of one decode show the same image; only the row order
// (a DIB is stored bottom-up) and the padding of the rows differ.
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli.h"

namespace {

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

struct PngSink {
    std::vector<uint8_t>* out;
    std::string error;
};

extern "C" void appendBytes(png_structp png, png_bytep data, png_size_t size) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->out->insert(sink->out->end(), data, data + size);
}

extern "C" void flushNothing(png_structp) {}

extern "C" void onPngError(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    sink->error = message != nullptr ? message : "libpng error";
    png_longjmp(png, 1);
}

extern "C" void onPngWarning(png_structp, png_const_charp) {}

}  // namespace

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

    png.clear();
    PngSink sink{&png, {}};
    png_structp writer = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, onPngError, onPngWarning);
    if (writer == nullptr) {
        error = "out of memory writing PNG";
        return false;
    }
    png_infop info = png_create_info_struct(writer);
    if (info == nullptr || setjmp(png_jmpbuf(writer)) != 0) {
        error = sink.error.empty() ? "out of memory writing PNG" : "PNG: " + sink.error;
        png_destroy_write_struct(&writer, info != nullptr ? &info : nullptr);
        return false;
    }
    png_set_write_fn(writer, &sink, appendBytes, flushNothing);
    png_set_IHDR(writer, info, static_cast<png_uint_32>(width), rows, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_PLTE(writer, info, palette.data(), static_cast<int>(colours));
    png_write_info(writer, info);
    png_write_image(writer, const_cast<png_bytepp>(rowPointers.data()));
    png_write_end(writer, info);
    png_destroy_write_struct(&writer, &info);
    return true;
}
