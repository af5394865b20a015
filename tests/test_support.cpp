/*
 * Compresses synthetic pictures to JPEG in memory and decodes JPEG bytes back to packed pixels,
 * both through libjpeg. The two functions share no state: each takes its own libjpeg object from
 * creation to destruction. Both install the standard error manager, which ends the process on a
 * fatal error, so settings and bytes must be ones libjpeg accepts.
 */
#include "test_support.h"

#include <cstdio>
#include <jpeglib.h>

namespace test {

std::vector<uint8_t> makeJpeg(const FixtureSpec& spec) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_compress(&cinfo);
    // Starting from null and zero, libjpeg allocates and grows the buffer itself, and this
    // function must free it.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(spec.width);
    cinfo.image_height = static_cast<JDIMENSION>(spec.height);
    cinfo.input_components = spec.components;
    cinfo.in_color_space = spec.components == 3 ? JCS_RGB : JCS_GRAYSCALE;
    // Needs in_color_space, and resets the restart interval and Huffman optimisation, so the
    // spec's values go in later.
    jpeg_set_defaults(&cinfo);
    if (spec.rgb) jpeg_set_colorspace(&cinfo, JCS_RGB);
    jpeg_set_quality(&cinfo, spec.quality, TRUE);
    if (spec.components == 3) {
        // The colour space calls reset these factors, so they come first. At 2x2 an MCU covers
        // 16x16 pixels: 64x48 makes 4 * 3 = 12 MCUs.
        cinfo.comp_info[0].h_samp_factor = spec.hLuma;
        cinfo.comp_info[0].v_samp_factor = spec.vLuma;
        cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[1].v_samp_factor = 1;
        cinfo.comp_info[2].h_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
    }
    cinfo.restart_interval = static_cast<unsigned>(spec.restartInterval);
    cinfo.optimize_coding = spec.optimize ? TRUE : FALSE;
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(static_cast<size_t>(spec.width) * spec.components);
    while (cinfo.next_scanline < cinfo.image_height) {
        int y = static_cast<int>(cinfo.next_scanline);
        for (int x = 0; x < spec.width; ++x) {
            if (spec.smooth) smoothPixel(x, y, spec.components, &row[x * spec.components]);
            else fixturePixel(x, y, spec.components, &row[x * spec.components]);
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    // The pointer and size are final only after the finish call.
    std::vector<uint8_t> out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

PeerImage peerDecode(const std::vector<uint8_t>& bytes, int denominator, bool grey) {
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr jerr{};
    cinfo.err = jpeg_std_error(&jerr);
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Reading the header resets these options, and starting fixes the output size, rounded up:
    // width 50 at 1/8 gives 7.
    cinfo.scale_num = 1;
    cinfo.scale_denom = static_cast<unsigned>(denominator);
    cinfo.do_fancy_upsampling = FALSE;
    if (grey) cinfo.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&cinfo);
    PeerImage p;
    p.width = static_cast<int>(cinfo.output_width);
    p.height = static_cast<int>(cinfo.output_height);
    p.components = cinfo.output_components;
    p.pixels.resize(static_cast<size_t>(p.width) * p.height * p.components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = &p.pixels[static_cast<size_t>(cinfo.output_scanline) * p.width * p.components];
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return p;
}

}  // namespace test
