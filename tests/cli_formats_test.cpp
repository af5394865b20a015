// What the command writes and says: info as JSON (read back with a small
// JSON parser), PNG output (read back with libpng against the BMP), hints
// for the formats the library refuses, large crops of the benchmark photos
// against jpegtran, per-command help and the version line.
#include <png.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "cli_support.h"

namespace {

using namespace test::cli;

// ---------------------------------------------------------------------------
// A JSON reader, strict enough to refuse what a JSON parser would.
struct Json {
    // The alternative held is the JSON type. Numbers are all kept as double, which is exact for
    // the whole numbers the tests compare. The vector and the map hold Json again, so a document
    // nests to any depth.
    std::variant<std::nullptr_t, bool, double, std::string, std::vector<Json>, std::map<std::string, Json>> value;
    bool isObject() const { return std::holds_alternative<std::map<std::string, Json>>(value); }
    bool isArray() const { return std::holds_alternative<std::vector<Json>>(value); }
    // The accessors that return a value are strict: std::get throws std::bad_variant_access when
    // the value has another type, so a wrong type in the output ends the test as a failure instead
    // of comparing a default.
    const std::vector<Json>& array() const { return std::get<std::vector<Json>>(value); }
    const std::map<std::string, Json>& object() const { return std::get<std::map<std::string, Json>>(value); }
    // Unlike the accessors, this answers false for a value that is not an object, so it can be
    // asked of anything.
    bool has(const std::string& key) const { return isObject() && object().count(key) != 0; }
    // Goes through at(), so a missing key throws std::out_of_range and nothing is inserted, as
    // std::map's own operator[] would do.
    const Json& operator[](const std::string& key) const { return object().at(key); }
    const std::string& str() const { return std::get<std::string>(value); }
    double num() const { return std::get<double>(value); }
};

// A recursive descent parser over one string. Each step moves pos_ forward and returns nullopt on
// a refusal; there is no backtracking, so one refusal passes up through every caller and ends the
// parse. A parser is good for one document, because pos_ is not set back.
class JsonParser {
public:
    explicit JsonParser(const std::string& text) : s_(text) {}
    std::optional<Json> parseDocument() {
        // The encoding is checked over the whole text first, which lets parseString copy bytes of
        // 0x80 and above without looking at them.
        if (!validUtf8(s_)) return std::nullopt;
        std::optional<Json> v = parseValue();
        skipSpace();
        // Only white space may follow the value. A second value or a stray bracket after it leaves
        // pos_ short of the end and refuses the document.
        if (!v || pos_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    // JSON text is UTF-8: no stray continuation bytes, overlong forms or
    // surrogates.
    static bool validUtf8(const std::string& text) {
        for (size_t i = 0; i < text.size();) {
            const auto c = static_cast<unsigned char>(text[i]);
            // The lead byte gives the length of the sequence; 0 marks a byte that cannot lead one:
            // a continuation byte (80 to BF), C0 and C1, which could only begin overlong forms,
            // and F5 upwards, which lies beyond U+10FFFF.
            size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
            if (n == 0 || i + n > text.size()) return false;
            // The mask keeps the payload bits of the lead byte: 0x7F >> n is 0x1F for two bytes,
            // 0x0F for three and 0x07 for four.
            unsigned value = n == 1 ? c : c & (0x7Fu >> n);
            for (size_t k = 1; k < n; ++k) {
                const auto d = static_cast<unsigned char>(text[i + k]);
                if ((d & 0xC0) != 0x80) return false;
                value = value << 6 | (d & 0x3Fu);
            }
            // Indexed by the length n: the smallest code point that needs that many bytes, so a
            // smaller one is an overlong form. E0 80 80 decodes to 0, below 0x800, and is refused;
            // ED A0 80 decodes to 0xD800, a surrogate, and is refused by the last condition.
            const unsigned lowest[] = {0, 0, 0x80, 0x800, 0x10000};
            if (value < lowest[n] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
            i += n;
        }
        return true;
    }
    void skipSpace() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
    }
    // Consumes c, after any white space, only if it comes next. On false the white space is gone
    // but the character is still there, so a caller can try another one.
    bool take(char c) {
        skipSpace();
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Reads a string from its opening quote to its closing one and returns it with the escapes
    // resolved. Text that ends before the closing quote is refused.
    std::optional<std::string> parseString() {
        if (!take('"')) return std::nullopt;
        std::string out;
        while (pos_ < s_.size()) {
            char c = s_[pos_++];
            if (c == '"') return out;
            // JSON wants control characters escaped, so a raw tab in a file name is an error here.
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
            // and count as below 0x20.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) return std::nullopt;
            char e = s_[pos_++];
            switch (e) {
                case '"': case '\\': case '/': out += e; break;
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                case 'r': out += '\r'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'u': {
                    if (pos_ + 4 > s_.size()) return std::nullopt;
                    unsigned code = static_cast<unsigned>(std::stoul(s_.substr(pos_, 4), nullptr, 16));
                    pos_ += 4;
                    if (code >= 0x80) return std::nullopt;  // the command escapes only control characters
                    out += static_cast<char>(code);
                    break;
                }
                default: return std::nullopt;
            }
        }
        return std::nullopt;
    }
    // Chooses by the first character that is not white space: an object, an array, a string, one
    // of the three words, and otherwise a number. Objects and arrays call back into this method
    // for what they contain.
    std::optional<Json> parseValue() {
        skipSpace();
        if (pos_ >= s_.size()) return std::nullopt;
        char c = s_[pos_];
        if (c == '{') {
            ++pos_;
            std::map<std::string, Json> members;
            // The empty object is taken before the loop because the loop demands a member after
            // every comma. That is what refuses a trailing comma: in {"a":1,} parseString finds a
            // brace where a quote must be.
            if (take('}')) return Json{members};
            do {
                skipSpace();
                std::optional<std::string> key = parseString();
                if (!key || !take(':')) return std::nullopt;
                std::optional<Json> v = parseValue();
                // A key given twice is refused; the map could hold only one of the two, and the
                // test would not notice the other.
                if (!v || members.count(*key) != 0) return std::nullopt;
                members.emplace(*key, *v);
            } while (take(','));
            if (!take('}')) return std::nullopt;
            return Json{members};
        }
        if (c == '[') {
            ++pos_;
            std::vector<Json> items;
            // As with objects, the empty array is handled apart, so that [1,] fails: parseValue
            // finds no value at the closing bracket.
            if (take(']')) return Json{items};
            do {
                std::optional<Json> v = parseValue();
                if (!v) return std::nullopt;
                items.push_back(*v);
            } while (take(','));
            if (!take(']')) return std::nullopt;
            return Json{items};
        }
        if (c == '"') {
            std::optional<std::string> str = parseString();
            if (!str) return std::nullopt;
            return Json{*str};
        }
        // The words are matched as prefixes. Letters that follow, as in truex, stay unread and are
        // refused by the caller, which accepts only a comma, a closing bracket or the end there.
        for (const auto& [word, v] : {std::pair<const char*, Json>{"true", Json{true}}, {"false", Json{false}},
                                      {"null", Json{nullptr}}})
            if (s_.compare(pos_, std::strlen(word), word) == 0) {
                pos_ += std::strlen(word);
                return v;
            }
        // Only whole numbers are read. In 1.5 the digits stop at the point, and the caller then
        // refuses the rest; an exponent goes the same way.
        size_t start = pos_;
        if (s_[pos_] == '-') ++pos_;
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
        // Refuses a character that begins no value at all, and a leading zero as in 012, while a
        // lone 0 passes.
        if (pos_ == start || (s_[start] == '0' && pos_ - start > 1)) return std::nullopt;
        return Json{std::stod(s_.substr(start, pos_ - start))};
    }
    // A reference, not a copy: the text must outlive the parser. The tests keep it in a named
    // CliRun while a temporary parser reads it; the Json returned owns its strings and needs
    // neither.
    const std::string& s_;
    size_t pos_ = 0;
};

// stdout only: the JSON; stderr goes to the test's own.
CliRun runStdout(const std::string& args) { return runShell(cliPath() + " " + args); }

// The output is one array with an entry for each input in the order given, even for a single file.
// A file that fails has its error object in its own place, so the others keep their positions, and
// the status becomes 1.
TEST_F(CliTest, InfoJsonIsAlwaysAnArray) {
    std::string garbage = path("garbage.jpg");
    test::writeFile(garbage, std::vector<uint8_t>(100, 0x42));
    // A quote, a backslash and a tab are characters JSON has to escape, so the name comes back
    // equal only if the command escapes them and the parser undoes it.
    std::string odd = path("quote\"back\\slash\ttab.jpg");
    fs::copy_file(samplePath(), odd);
    std::string missing = path("missing.jpg");

    CliRun one = runStdout("info --json " + shellQuoted(samplePath()));
    EXPECT_EQ(one.status, 0);
    std::optional<Json> doc = JsonParser(one.output).parseDocument();
    ASSERT_TRUE(doc) << one.output;
    ASSERT_TRUE(doc->isArray());
    ASSERT_EQ(doc->array().size(), 1u);
    // This refers into doc and is valid only until doc is assigned again for the next run; the
    // same goes for the references taken below.
    const Json& sample = doc->array()[0];
    EXPECT_EQ(sample["file"].str(), samplePath());
    EXPECT_FALSE(sample.has("file_bytes"));
    EXPECT_EQ(sample["width"].num(), 320);
    EXPECT_EQ(sample["height"].num(), 240);
    EXPECT_EQ(sample["sampling"].str(), "4:2:0");
    EXPECT_EQ(sample["mode"].num(), 2);
    EXPECT_FALSE(sample.has("error"));

    CliRun many = runStdout("info --json " + shellQuoted(odd) + " " + shellQuoted(garbage) + " " + shellQuoted(missing));
    EXPECT_EQ(many.status, 1);
    doc = JsonParser(many.output).parseDocument();
    ASSERT_TRUE(doc) << many.output;
    ASSERT_TRUE(doc->isArray());
    ASSERT_EQ(doc->array().size(), 3u);
    const Json& first = doc->array()[0];
    EXPECT_EQ(first["file"].str(), odd);
    EXPECT_EQ(first["width"].num(), 320);
    const Json& bad = doc->array()[1];
    EXPECT_EQ(bad["file"].str(), garbage);
    EXPECT_FALSE(bad.has("width"));
    EXPECT_EQ(bad["error"]["code"].num(), ZERR_NOT_JPEG);
    EXPECT_EQ(bad["error"]["message"].str(), "File doesn't look like a JPEG");
    const Json& gone = doc->array()[2];
    EXPECT_EQ(gone["error"]["code"].num(), ZERR_OPEN);
    EXPECT_EQ(gone["error"]["message"].str(), "can't open (No such file or directory)");

    // Names that are not UTF-8: each stray byte becomes U+FFFD, and the bytes
    // themselves come in hex; valid UTF-8 passes unchanged.
    struct Name {
        // name holds the bytes on disk, shown the name expected in the JSON, and hex the file
        // name's part of file_bytes. An empty hex means that the field must be absent.
        std::string name, shown, hex;
    };
    // In the first name E9 announces three bytes but a point follows, so it is stray. The third
    // begins with an overlong form (C0 AF) and a surrogate (ED A0 80): five bytes, and so five
    // replacement characters, not one for each sequence.
    const Name names[] = {
        {"caf\xe9.jpg", "caf\xef\xbf\xbd.jpg", "636166e92e6a7067"},
        {"\xc3\xa9t\xc3\xa9.jpg", "\xc3\xa9t\xc3\xa9.jpg", ""},
        {"\xc0\xaf\xed\xa0\x80.jpg", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd.jpg", "c0afeda0802e6a7067"},
    };
    for (const Name& n : names) {
        SCOPED_TRACE(n.hex);
        const std::string file = path(n.name);
        fs::copy_file(samplePath(), file);
        CliRun r = runStdout("info --json -v " + shellQuoted(file));
        EXPECT_EQ(r.status, 0);
        doc = JsonParser(r.output).parseDocument();
        ASSERT_TRUE(doc) << r.output;
        const Json& o = doc->array().at(0);
        EXPECT_EQ(o["file"].str(), path(n.shown));
        if (n.hex.empty()) {
            EXPECT_FALSE(o.has("file_bytes"));
        } else {
            std::string hexDir;
            // file_bytes covers the whole path, so the folder's bytes are turned to hex as well,
            // high digit first: a slash, 0x2f, becomes 2f. The unsigned type keeps the shift from
            // giving a negative index for bytes of 0x80 and above.
            for (unsigned char c : path("")) hexDir += "0123456789abcdef"[c >> 4], hexDir += "0123456789abcdef"[c & 15];
            EXPECT_EQ(o["file_bytes"].str(), hexDir + n.hex);
        }
        EXPECT_EQ(o["width"].num(), 320);
    }

    // -v adds the frame, its components and tables, and the decode sizes.
    CliRun verbose = runStdout("info --json -v " + shellQuoted(test::corpusFile("flower2.jpg").empty()
                                                                 ? samplePath()
                                                                 : test::corpusFile("flower2.jpg")));
    doc = JsonParser(verbose.output).parseDocument();
    ASSERT_TRUE(doc) << verbose.output;
    doc = doc->array().at(0);
    EXPECT_EQ((*doc)["frame"].str(), "baseline");
    EXPECT_EQ((*doc)["colour"].str(), "YCbCr");
    EXPECT_EQ((*doc)["precision"].num(), 8);
    ASSERT_EQ((*doc)["components"].array().size(), 3u);
    EXPECT_EQ((*doc)["components"].array()[0]["quant_table"].num(), 0);
    EXPECT_EQ((*doc)["components"].array()[1]["dc_table"].num(), 1);
    EXPECT_TRUE((*doc)["sizes"].has("1/8"));
    // The checks above hold for the photo and for the sample that stands in when there is no
    // corpus. These figures belong to the photo alone.
    if (!test::corpusFile("flower2.jpg").empty()) {
        EXPECT_EQ((*doc)["restart_interval"].num(), 38);
        EXPECT_EQ((*doc)["sizes"]["1/2"]["width"].num(), 151);
        EXPECT_EQ((*doc)["sizes"]["1/2"]["height"].num(), 113);
    }
}

// The whole text is compared, so any change to the layout of info -v shows here. The size is no
// multiple of 8 on purpose: the decode sizes round up, 37 x 21 becoming 19 x 11 at 1/2, 10 x 6 at
// 1/4 and 5 x 3 at 1/8.
TEST_F(CliTest, InfoVerboseLineShowsTheFrameAndTheDecodeSizes) {
    test::FixtureSpec spec;
    spec.width = 37;
    spec.height = 21;
    spec.hLuma = 2;
    spec.vLuma = 1;
    spec.restartInterval = 2;
    std::string file = path("f.jpg");
    test::writeFile(file, test::makeJpeg(spec));
    CliRun r = runCli("info -v " + shellQuoted(file));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, file +
                            ": 37 x 21, 4:2:2 (mode 1)\n  baseline (marker c0), 8-bit, components 1: 2x1 q0 dc0 ac0, "
                            "2: 1x1 q1 dc1 ac1, 3: 1x1 q1 dc1 ac1; colour YCbCr; restart interval 2; decode sizes 1 37x21 1/2 19x11 "
                            "1/4 10x6 1/8 5x3\n");
}

// ---------------------------------------------------------------------------
// PNG

struct Png {
    // The zeros double as the failure value: readPng returns a Png of width 0 when the file cannot
    // be opened or read, and the comparison with the BMP's width then stops the test.
    int width = 0, height = 0, bitDepth = 0, colourType = 0;
    std::vector<png_color> palette;
    std::vector<uint8_t> indices;  // top-down
};

// Reads a palette PNG with libpng, without any conversion, so that the test sees the indices as
// they are stored. The image must have one channel of 8 bits, since the buffer has one byte for
// each pixel.
Png readPng(const std::string& file) {
    Png out;
    // Closes the file on every way out, including the return after a libpng error.
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(file.c_str(), "rb"), std::fclose);
    if (!f) return out;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng reports an error by jumping back here, so every call
    // below needs this point set first. The structures are freed and whatever was read so far is
    // dropped.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        return Png{};
    }
    png_init_io(png, f.get());
    png_read_info(png, info);
    out.width = static_cast<int>(png_get_image_width(png, info));
    out.height = static_cast<int>(png_get_image_height(png, info));
    out.bitDepth = png_get_bit_depth(png, info);
    out.colourType = png_get_color_type(png, info);
    png_colorp palette = nullptr;
    int count = 0;
    // The palette pointer belongs to libpng and dies with the info structure, so the entries are
    // copied now. Without a PLTE chunk the vector stays empty and the check for 256 entries fails.
    if (png_get_PLTE(png, info, &palette, &count) != 0) out.palette.assign(palette, palette + count);
    out.indices.resize(static_cast<size_t>(out.width) * out.height);
    std::vector<png_bytep> rows(static_cast<size_t>(out.height));
    // libpng writes through one pointer for each row. They point into a single block without
    // padding, so pixel (x, y) is at y * width + x.
    for (int y = 0; y < out.height; ++y) rows[y] = &out.indices[static_cast<size_t>(y) * out.width];
    png_read_image(png, rows.data());
    // Reads on to the end of the file, so damage after the pixels is an error too.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

// Decodes each input twice with the same options, once to each format, and compares the palette
// and every index. The BMP serves as the reference, read at its byte offsets.
TEST_F(CliTest, PngHasTheBmpsPaletteAndIndices) {
    test::FixtureSpec grey;
    grey.components = 1;
    grey.width = 45;  // rows of a BMP are padded, a PNG's are not
    grey.height = 19;
    std::string greyFile = path("grey.jpg");
    test::writeFile(greyFile, test::makeJpeg(grey));
    struct Case {
        std::string input, options;
    };
    const Case cases[] = {{samplePath(), ""}, {samplePath(), "--scale 1/4"}, {greyFile, ""}, {samplePath(), "--luma"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " " + c.options);
        std::string bmpFile = path("out.bmp");
        std::string pngFile = path("out.png");
        std::string forced = path("forced.bmp");
        ASSERT_EQ(runCli("decode " + c.options + " " + shellQuoted(c.input) + " " + shellQuoted(bmpFile)).status, 0);
        ASSERT_EQ(runCli("decode " + c.options + " " + shellQuoted(c.input) + " " + shellQuoted(pngFile)).status, 0);
        // --format wins over the extension.
        ASSERT_EQ(runCli("decode --format png " + c.options + " " + shellQuoted(c.input) + " " + shellQuoted(forced)).status,
                  0);
        // The name ends in .bmp but the content must be the PNG, byte for byte.
        EXPECT_EQ(test::readFile(forced), test::readFile(pngFile));
        Bmp bmp = readBmp(bmpFile);
        Png png = readPng(pngFile);
        ASSERT_EQ(png.width, bmp.width);
        ASSERT_EQ(png.height, bmp.height);
        EXPECT_EQ(png.bitDepth, 8);
        EXPECT_EQ(png.colourType, PNG_COLOR_TYPE_PALETTE);
        ASSERT_EQ(png.palette.size(), 256u);
        for (size_t i = 0; i < 256; ++i) {
            // The colour table follows the 14-byte file header and the 40-byte info header, with
            // four bytes an entry in the order blue, green, red, reserved. Entry 1 thus begins at
            // byte 58.
            const uint8_t* entry = &bmp.bytes[14 + 40 + 4 * i];
            EXPECT_EQ(png.palette[i].red, entry[2]) << i;
            EXPECT_EQ(png.palette[i].green, entry[1]) << i;
            EXPECT_EQ(png.palette[i].blue, entry[0]) << i;
        }
        // A BMP row is padded to a multiple of four bytes: the grey image's 45 pixels take 48.
        uint32_t stride = (static_cast<uint32_t>(bmp.width) + 3) / 4 * 4;
        // The rows of the BMP are stored bottom-up, so row 0 of the PNG is matched with the last
        // row of the BMP. Differences are counted to give one failure instead of one for each
        // pixel.
        int differing = 0;
        for (int y = 0; y < bmp.height; ++y)
            for (int x = 0; x < bmp.width; ++x)
                differing += png.indices[static_cast<size_t>(y) * png.width + x] !=
                             bmp.bytes[bmp.offset + (bmp.height - 1 - y) * stride + x];
        EXPECT_EQ(differing, 0);
        fs::remove(bmpFile);
        fs::remove(pngFile);
        fs::remove(forced);
    }
    // An extension that names neither format needs --format.
    std::string odd = path("out.jpg");
    CliRun r = runCli("decode " + shellQuoted(samplePath()) + " " + shellQuoted(odd));
    // An error in the command line, hence status 2 and not the 1 of a file that fails; the output
    // must not have been created.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("give --format bmp|png"), std::string::npos) << r.output;
    EXPECT_FALSE(fs::exists(odd));
    r = runCli("decode --format bmp " + shellQuoted(samplePath()) + " " + shellQuoted(odd));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(readBmp(odd).width, 320);
}

// ---------------------------------------------------------------------------
// Hints

std::vector<uint8_t> withFrameByte(size_t offsetInFrame, uint8_t value) {
    // Returns the sample with one byte of its baseline frame header changed. The offset counts
    // from the FF of the marker: 1 is the marker code itself, and 4 is the precision, after the
    // two marker bytes and the two length bytes. Without an FF C0 the sample comes back unchanged.
    std::vector<uint8_t> bytes = test::readFile(samplePath());
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            bytes[i + offsetInFrame] = value;
            break;
        }
    return bytes;
}

// Each refused file goes through info, both ways of decoding, both ways of giving a crop, standard
// input and the JSON output. All of them must give the same hint, and none may leave an output
// file.
TEST_F(CliTest, RefusedFormatsGetAHintFromTheirHeaders) {
    struct Case {
        // With bytes, the name of the file to create in the test's folder; without them, the path
        // of an existing corpus file.
        std::string name;
        std::vector<uint8_t> bytes;  // empty: a corpus file
        std::string message, hint;
        // Progressive files are refused by info and decode only with this.
        std::string only = "";
    };
    test::Bytes cbTwoByTwo;
    // The second number of a component holds its sampling factors, horizontal in the high digit:
    // 0x22 is 2x2, here on the second component instead of the first. No coded data follows the
    // scan header, since the refusal comes from the headers.
    cbTwoByTwo.soi().dqt(0).dhtOne(0x00, 0).dhtOne(0x10, 0).sof(16, 16, {{1, 0x11, 0}, {2, 0x22, 0}, {3, 0x11, 0}});
    cbTwoByTwo.sos({{1, 0}, {2, 0}, {3, 0}}).eoi();
    test::Bytes twoComponents;
    twoComponents.soi().dqt(0).dhtOne(0x00, 0).dhtOne(0x10, 0).sof(16, 16, {{1, 0x11, 0}, {2, 0x11, 0}});
    twoComponents.sos({{1, 0}, {2, 0}}).eoi();
    // Factors whose block counts are those of a layout the library reads.
    auto lumaSampled = [](int factors) {
        // 0x41 gives the first component four blocks, as many as 2x2, and 0x12 gives it two, as
        // many as 2x1. A check of the block count alone would accept both.
        test::Bytes b;
        b.soi().dqt(0).dhtOne(0x00, 0).dhtOne(0x10, 0).sof(32, 32, {{1, factors, 0}, {2, 0x11, 0}, {3, 0x11, 0}});
        return b.sos({{1, 0}, {2, 0}, {3, 0}}).eoi();
    };
    std::vector<Case> cases = {
        {"luma41.jpg", lumaSampled(0x41), "File has a funny video format", "the sampling 4x1,1x1,1x1 is not supported"},
        {"luma12.jpg", lumaSampled(0x12), "File has a funny video format", "the sampling 1x2,1x1,1x1 is not supported"},
        {"progressive.jpg", withFrameByte(1, 0xC2), "Marker c2 shouldn't be here!", "this is a progressive JPEG",
         "--baseline-only "},
        {"lossless.jpg", withFrameByte(1, 0xC3), "Marker c3 shouldn't be here!", "this is a lossless JPEG"},
        {"hierarchical.jpg", withFrameByte(1, 0xC5), "Marker c5 shouldn't be here!", "this is a hierarchical JPEG"},
        {"arithmetic.jpg", withFrameByte(1, 0xC9), "Marker c9 shouldn't be here!", "this is an arithmetic-coded JPEG"},
        {"extended.jpg", withFrameByte(1, 0xC1), "Marker c1 shouldn't be here!", "this is an extended-sequential JPEG"},
        {"twelve.jpg", withFrameByte(4, 12), "12-bit precision not supported!", "this is a 12-bit JPEG"},
        {"cb22.jpg", cbTwoByTwo, "File has a funny video format", "the sampling 1x1,2x2,1x1 is not supported"},
        {"two.jpg", twoComponents, "File has a funny video format", "this is a JPEG with 2 components"},
    };
    if (!test::sharedDir().empty()) {
        cases.push_back({test::corpusFile("testimgari.jpg"), {}, "Marker c9", "this is an arithmetic-coded JPEG"});
        // This file and the last one of the list are both refused at marker c1; only the hint
        // tells a 12-bit file from an extended-sequential one.
        cases.push_back({test::corpusFile("monkey12.jpg"), {}, "Marker c1", "this is a 12-bit JPEG"});
        cases.push_back({test::corpusFile("pil_sample_cmyk.jpg"), {}, "funny video format", "this is a CMYK or YCCK JPEG"});
        cases.push_back(
            {test::corpusFile("icc_profile_big.jpg"), {}, "Marker c2", "this is a progressive JPEG", "--baseline-only "});
        cases.push_back(
            {test::corpusFile("truncated_jpeg.jpg"), {}, "Marker c2", "this is a progressive JPEG", "--baseline-only "});
        cases.push_back({test::corpusFile("hopper_16bit_qtables.jpg"), {}, "Marker c1", "this is an extended-sequential JPEG"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = c.bytes.empty() ? c.name : path(c.name);
        if (!c.bytes.empty()) test::writeFile(file, c.bytes);
        std::string in = shellQuoted(file);
        const std::string commands[] = {
            "info " + c.only + in,
            "decode " + c.only + in + " " + shellQuoted(path("out.bmp")),
            "decode --from-memory " + c.only + in + " " + shellQuoted(path("out.bmp")),
            "crop " + c.only + in + " " + shellQuoted(path("out.jpg")) + " --margins 2,2,2,2",
            "crop --crop 8x8+0+0 " + c.only + in + " " + shellQuoted(path("out.jpg")),
        };
        for (const std::string& command : commands) {
            SCOPED_TRACE(command);
            CliRun r = runCli(command);
            EXPECT_EQ(r.status, 1);
            // rfind with position 0 tests for a prefix: the message has to begin with the
            // command's name and the file.
            EXPECT_EQ(r.output.rfind("zurozuv: " + file + ": ", 0), 0u) << r.output;
            EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
            EXPECT_NE(r.output.find(" (" + c.hint), std::string::npos) << r.output;
            // Exactly one line, so the error is reported once and the hint is on the same line as
            // the message.
            EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
        }
        // Standard input, too.
        CliRun r = runShell(cliPath() + " decode " + c.only + "- " + shellQuoted(path("out.bmp")) + " < " + in + " 2>&1");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.output.find(c.hint), std::string::npos) << r.output;
        CliRun json = runStdout("info --json " + c.only + in);
        std::optional<Json> doc = JsonParser(json.output).parseDocument();
        ASSERT_TRUE(doc) << json.output;
        EXPECT_NE(doc->array().at(0)["error"]["hint"].str().find(c.hint), std::string::npos);
        // Checked once after all the commands, because they share these two output names.
        EXPECT_FALSE(fs::exists(path("out.bmp")));
        EXPECT_FALSE(fs::exists(path("out.jpg")));
    }
}

// Beyond 32767 pixels each way the library refuses the image; the command
// says what the limit is, and info still gives the size from the frame
// header, with the reason it cannot be decoded.
TEST_F(CliTest, ImagesTooLargeToDecodeGetTheirSizeAndTheLimit) {
    // Only the size in the frame header is changed, five bytes after the FF of the marker; the
    // coded data remains that of the small sample. The answers below must therefore come from the
    // header.
    std::vector<uint8_t> bytes = test::readFile(samplePath());
    for (size_t i = 0; i + 1 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            // Big-endian, with the height first: 30000 is 75 30 and 40000 is 9c 40. Only the width
            // is above 32767, which is enough for the refusal.
            const uint8_t size[] = {30000 >> 8, 30000 & 255, 40000 >> 8, 40000 & 255};  // height, width
            std::copy(std::begin(size), std::end(size), bytes.begin() + static_cast<ptrdiff_t>(i + 5));
            break;
        }
    const std::string file = path("huge.jpg");
    test::writeFile(file, bytes);
    const std::string limit = "the image is 40000 x 30000 pixels: zurozuv decodes images of at most 32767 x 32767 pixels";
    for (const std::string& command : {"decode " + shellQuoted(file) + " " + shellQuoted(path("out.bmp")),
                                       "crop --margins 2,2,2,2 " + shellQuoted(file) + " " + shellQuoted(path("out.jpg"))}) {
        CliRun r = runCli(command);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "zurozuv: " + file + ": File has a funny video format (" + limit + ")\n");
    }
    CliRun r = runStdout("info " + shellQuoted(file));
    // The size is printed and the status is still 1, so a script can tell that the file will not
    // decode.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, file + ": 40000 x 30000, 4:2:0 (mode 2), too large to decode\n");
    r = runStdout("info --json " + shellQuoted(file));
    EXPECT_EQ(r.status, 1);
    std::optional<Json> doc = JsonParser(r.output).parseDocument();
    ASSERT_TRUE(doc) << r.output;
    const Json& o = doc->array().at(0);
    EXPECT_EQ(o["width"].num(), 40000);
    EXPECT_EQ(o["height"].num(), 30000);
    EXPECT_EQ(o["sampling"].str(), "4:2:0");
    // The JSON entry has the size and the error together, unlike that of a file whose header could
    // not be read.
    EXPECT_EQ(o["error"]["code"].num(), ZERR_VIDEO_FORMAT);
    EXPECT_EQ(o["error"]["hint"].str(), limit);
}

// ---------------------------------------------------------------------------
// Crops of the benchmark photos, with margins a byte cannot hold, against
// jpegtran's crop of the same region: both keep the coefficients, so both
// decode to the same pixels.

TEST_F(CliTest, LargeCropsOfThePhotosMatchJpegtran) {
    std::string shared = test::sharedDir();
    if (shared.empty()) GTEST_SKIP() << "no shared folder";
    if (std::system("command -v jpegtran >/dev/null 2>&1") != 0) GTEST_SKIP() << "jpegtran is not installed";
    struct Case {
        const char* file;
        std::array<int, 4> margins;  // even, so that no layout rounds them
    };
    // The margins are left, top, right and bottom in blocks of 8 pixels, with at least one above
    // 255 in each row. The odd ones belong to the 4:4:4 and grey photos, where an MCU is a single
    // block and nothing needs rounding.
    const Case cases[] = {
        {"big420.jpg", {300, 260, 0, 0}},     {"big420.jpg", {256, 300, 264, 40}},
        {"big420rst.jpg", {2, 258, 400, 2}},  {"big422.jpg", {270, 0, 280, 300}},
        {"big444.jpg", {301, 257, 3, 99}},    {"biggrey.jpg", {511, 1, 41, 300}},
    };
    for (const Case& c : cases) {
        std::string in = shared + "/bench/" + c.file;
        std::string margins = std::to_string(c.margins[0]) + "," + std::to_string(c.margins[1]) + "," +
                              std::to_string(c.margins[2]) + "," + std::to_string(c.margins[3]);
        SCOPED_TRACE(std::string(c.file) + " " + margins);
        std::string ours = path("ours.jpg");
        std::string theirs = path("theirs.jpg");
        CliRun r = runCli("crop " + shellQuoted(in) + " " + shellQuoted(ours) + " --margins " + margins);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "");
        test::PeerImage a = test::peerDecode(test::readFile(ours));
        ASSERT_GT(a.width, 0);
        // 4536 x 3024 is 567 x 378 blocks; a cropped edge ends on a block.
        int expectedWidth = c.margins[2] == 0 ? 4536 - 8 * c.margins[0] : 8 * (567 - c.margins[0] - c.margins[2]);
        // 567 is odd, so MCUs two blocks wide reach to block 568 and the right margin counts from
        // there. Margins 256 and 264 leave 568 - 256 - 264 = 48 blocks, or 384 pixels. With no
        // right margin the image keeps its own edge: 4536 - 8 * 300 = 2136. The height needs no
        // such step, as 378 is even.
        if (c.margins[2] != 0 && std::string(c.file).find("42") != std::string::npos)
            expectedWidth += 8;  // the MCUs of a subsampled image are counted to 568 blocks
        EXPECT_EQ(a.width, expectedWidth);
        EXPECT_EQ(a.height, 8 * (378 - c.margins[1] - c.margins[3]));
        // Built from the size of our own output, once that has been checked, and the left and top
        // margins in pixels. These offsets lie on MCU boundaries, so jpegtran has no reason to
        // move them.
        std::string region = std::to_string(a.width) + "x" + std::to_string(a.height) + "+" +
                             std::to_string(8 * c.margins[0]) + "+" + std::to_string(8 * c.margins[1]);
        ASSERT_EQ(std::system(("jpegtran -crop " + region + " -outfile " + shellQuoted(theirs) + " " + shellQuoted(in))
                                  .c_str()),
                  0);
        // Both files go through the same decoder, so a difference in the pixels comes from the
        // crops and not from the decoding.
        test::PeerImage b = test::peerDecode(test::readFile(theirs));
        ASSERT_EQ(b.width, a.width);
        ASSERT_EQ(b.height, a.height);
        EXPECT_TRUE(a.pixels == b.pixels);
    }
    // The README's example.
    CliRun r = runCli("crop " + shellQuoted(shared + "/bench/big420.jpg") + " " + shellQuoted(path("m.jpg")) +
                      " --crop 640x480+800+600");
    // Only the status is checked here, not the resulting picture.
    EXPECT_EQ(r.status, 0) << r.output;
}

// ---------------------------------------------------------------------------
// Help and version

TEST(CliHelp, EveryCommandHasItsOwnHelp) {
    struct Case {
        const char* args;
        const char* shows;
    };
    // Help can be asked for with --help or -h after a command, or with help before it. For version
    // the general text with the list of commands appears.
    const Case cases[] = {
        {"decode --help", "usage: zurozuv decode IN.jpg OUT.bmp|OUT.png"},
        {"decode -h", "--format bmp|png"},
        {"help decode", "--scale S"},
        {"crop --help", "--margins L,T,R,B"},
        {"help crop", "rounds each margin"},
        {"info --help", "--json"},
        {"help info", "restart interval"},
        {"version --help", "Commands:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        CliRun r = runCli(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.output.find(c.shows), std::string::npos) << r.output;
    }
    CliRun r = runCli("help frobnicate");
    // An unknown command is a usage error. The message names every command in order, so a new
    // command changes the text expected below.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("help: there is no command 'frobnicate'; the commands are info, decode, crop, version, "
                            "about and help"),
              std::string::npos)
        << r.output;
}

// Compares the complete output, so this text has to change together with either version number.
TEST(CliVersion, DashDashVersionNamesTheCommandAndTheLibrary) {
    CliRun r = runCli("--version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "zurozuv 2.0 (library 2.0)\n");
}

}  // namespace
