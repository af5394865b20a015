// End-to-end tests of the zurozuv command: it is run as a program, its exit
// status and output are checked, and the files it writes are read back, the
// JPEG ones with libjpeg.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cli_support.h"

namespace {

using namespace test::cli;

// ---------------------------------------------------------------------------
// Usage

TEST(CliHelp, PrintsHelpAndExitsZero) {
    // Each spelling runs in its own process, and SCOPED_TRACE names it in a failure. The texts are
    // searched as substrings, so the rest of the help may change freely.
    for (const char* flag : {"--help", "-h", "help"}) {
        SCOPED_TRACE(flag);
        CliRun r = runCli(flag);
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.output.find("decode IN.jpg OUT.bmp"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("--crop WxH+X+Y"), std::string::npos);
        EXPECT_NE(r.output.find("rounds each margin"), std::string::npos);
    }
}

// Status 2 is for a command line that is itself wrong; input that can't be used gives 1. No test
// creates a.jpg or the other names used here, so the arguments have to be rejected before a file
// is opened, or the missing input would be reported with status 1 instead.
TEST(CliUsage, BadUsageExitsTwoWithAShortUsage) {
    // Each entry goes to the shell as it stands and is split at the blanks; the empty string runs
    // the command with no arguments. A zero width, as in 0x8+0+0, counts as bad usage, since no
    // image is needed to see that it is wrong.
    const char* cases[] = {
        "",
        "frobnicate",
        "info",
        "info --bogus x.jpg",
        "decode only-input.jpg",
        "decode a.jpg b.bmp c.bmp",
        "decode a.jpg b.bmp --scale 1/3",
        "decode a.jpg b.bmp --scale",
        "decode a.jpg b.bmp --fast",
        "crop a.jpg b.jpg",
        "crop a.jpg b.jpg --margins 1,2,3",
        "crop a.jpg b.jpg --margins 1,2,3,x",
        "crop a.jpg b.jpg --margins 1,2,3,4 --crop 8x8+0+0",
        "crop a.jpg b.jpg --crop 0x8+0+0",
        "crop a.jpg b.jpg --crop 8x8+0",
        "version extra",
        "help extra",
    };
    for (const char* args : cases) {
        SCOPED_TRACE(args);
        CliRun r = runCli(args);
        EXPECT_EQ(r.status, 2) << r.output;
        // runCli joins stdout and stderr, so this holds whichever of the two gets the usage.
        EXPECT_NE(r.output.find("usage: zurozuv"), std::string::npos) << r.output;
    }
}

TEST(CliVersion, PrintsTwoPointZero) {
    CliRun r = runCli("version");
    EXPECT_EQ(r.status, 0);
    // The whole output is compared, so a warning on stderr or a missing newline would fail here
    // too.
    EXPECT_EQ(r.output, "2.0\n");
}

TEST(CliAbout, PrintsTheDialogTextsAndTheVersionResource) {
    CliRun r = runCli("about");
    EXPECT_EQ(r.status, 0);
    // Searching backwards from position 0 can only match at the very start, so rfind(text, 0) == 0
    // means "begins with". The later tests use the same form for messages.
    EXPECT_EQ(r.output.rfind("DivIZO Dynamic Link Library Version 2.0\n", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("0xfeef04bd"), std::string::npos);
    EXPECT_NE(r.output.find("file version      0.2.0.0"), std::string::npos);
    EXPECT_NE(r.output.find("16-bit Windows (1)"), std::string::npos);
    EXPECT_NE(r.output.find("dynamic-link library (2)"), std::string::npos);
}

// ---------------------------------------------------------------------------
// info

TEST_F(CliTest, InfoNamesEveryLayout) {
    struct Case {
        int components, h, v;
        const char* layout;
    };
    // The sampling factors of the luma decide the layout: 2 x 1 is 4:2:2, 2 x 2 is 4:2:0 and 1 x 1
    // is 4:4:4, while a single component is grey.
    const Case cases[] = {{1, 1, 1, "grey (mode 0)"},
                          {3, 2, 1, "4:2:2 (mode 1)"},
                          {3, 2, 2, "4:2:0 (mode 2)"},
                          {3, 1, 1, "4:4:4 (mode 3)"}};
    // All four files go to one run, and the expected text grows in the same order, so the test
    // also fixes one line per file in the order of the arguments.
    std::string args = "info";
    std::string expected;
    int n = 0;
    for (const Case& c : cases) {
        test::FixtureSpec fixture;
        // Neither 37 nor 21 is a multiple of 8, so a size rounded up to whole blocks, 40 x 24,
        // would not match the expected line.
        fixture.width = 37;
        fixture.height = 21;
        fixture.components = c.components;
        fixture.hLuma = c.h;
        fixture.vLuma = c.v;
        std::string file = path("layout" + std::to_string(n++) + ".jpg");
        test::writeFile(file, test::makeJpeg(fixture));
        args += " " + shellQuoted(file);
        // The path is quoted only for the shell; the command receives and prints it without the
        // quotes.
        expected += file + ": 37 x 21, " + c.layout + "\n";
    }
    CliRun r = runCli(args);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, expected);
}

TEST_F(CliTest, InfoFailuresCarryTheLibraryMessageOrTheSystemsReason) {
    std::string missing = path("missing.jpg");
    std::string garbage = path("garbage.jpg");
    std::string folder = path("folder.jpg");
    // A JPEG starts with the bytes FF D8, so a run of 0x42 is rejected by its first bytes.
    test::writeFile(garbage, std::vector<uint8_t>(100, 0x42));
    fs::create_directory(folder);
    // The good file comes first and three bad ones follow. Its line must still be printed, a
    // failure must not stop the files after it, and one failure is enough to make the status 1.
    CliRun r = runCli("info " + shellQuoted(samplePath()) + " " + shellQuoted(missing) + " " + shellQuoted(garbage) +
                      " " + shellQuoted(folder));
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(samplePath() + ": 320 x 240, 4:2:0 (mode 2)\n"), std::string::npos) << r.output;
    // Each names the file once, and the three system failures differ.
    EXPECT_NE(r.output.find("zurozuv: " + missing + ": can't open (No such file or directory)\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("zurozuv: " + garbage + ": File doesn't look like a JPEG\n"), std::string::npos)
        << r.output;
    // On Linux a directory can be opened for reading and only the read fails, which is why this
    // says "can't read" where the missing file says "can't open".
    EXPECT_NE(r.output.find("zurozuv: " + folder + ": can't read (Is a directory)\n"), std::string::npos) << r.output;
    if (::geteuid() != 0) {  // root reads any file
        std::string locked = path("locked.jpg");
        fs::copy_file(samplePath(), locked);
        // The copy is made before the permissions are taken away. TearDown can still delete the
        // file, because removal depends on the rights of the directory and not on those of the
        // file.
        fs::permissions(locked, fs::perms::none);
        r = runCli("info " + shellQuoted(locked));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "zurozuv: " + locked + ": can't open (Permission denied)\n");
    }
}

// ---------------------------------------------------------------------------
// decode

TEST_F(CliTest, DecodeWritesABmpWhosePixelsShowThePicture) {
    std::string out = path("sample.bmp");
    CliRun r = runCli("decode " + shellQuoted(samplePath()) + " " + shellQuoted(out));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    // The directory was empty at the start, so this also shows that no temporary file is left
    // beside the output.
    EXPECT_EQ(entries(), std::vector<std::string>{"sample.bmp"});
    Bmp bmp = readBmp(out);
    // These are ASSERTs because the loops below index both pictures as 320 x 240 and would read
    // out of bounds on a smaller one.
    ASSERT_EQ(bmp.width, 320);
    ASSERT_EQ(bmp.height, 240);

    // The colours are reduced with error diffusion, so single pixels stray;
    // the means of 8x8 squares must stay close to libjpeg's picture.
    test::PeerImage peer = test::peerDecode(test::readFile(samplePath()));
    ASSERT_EQ(peer.width, 320);
    ASSERT_EQ(peer.height, 240);
    double totalError = 0;
    int worst = 0;
    int squares = 0;
    for (int sy = 0; sy < 240; sy += 8)
        for (int sx = 0; sx < 320; sx += 8) {
            for (int channel = 0; channel < 3; ++channel) {
                int ours = 0, theirs = 0;
                for (int y = sy; y < sy + 8; ++y)
                    for (int x = sx; x < sx + 8; ++x) {
                        // The palette holds blue, green, red and libjpeg's picture red, green,
                        // blue, so channel 0, red, is byte 2 of the palette entry.
                        ours += bmp.colour(x, y)[2 - channel];
                        theirs += peer.pixels[(static_cast<size_t>(y) * 320 + x) * 3 + channel];
                    }
                // The sums cover 64 pixels, so dividing their difference by 64 gives the
                // difference of the means, cut to a whole number: sums 100 apart count as 1, and
                // sums less than 64 apart as 0.
                int error = std::abs(ours - theirs) / 64;
                totalError += error;
                worst = std::max(worst, error);
            }
            ++squares;
        }
    // There are 40 x 30 = 1200 squares with three channels each, so the mean is over 3600 errors.
    // It catches a slight shift of the whole picture, while the bound on the worst square catches
    // damage confined to one place.
    EXPECT_LT(totalError / (3.0 * squares), 3.0);
    EXPECT_LE(worst, 24);
}

TEST_F(CliTest, DecodeScalesAndReadsFromMemoryAlike) {
    struct Case {
        const char* scale;
        int width, height;
    };
    // For this picture "auto" has to choose the full size, the same as "1".
    const Case cases[] = {{"1", 320, 240}, {"1/2", 160, 120}, {"1/4", 80, 60}, {"1/8", 40, 30}, {"auto", 320, 240}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        std::string fromFile = path("file.bmp");
        std::string fromMemory = path("memory.bmp");
        CliRun a = runCli("decode " + shellQuoted(samplePath()) + " " + shellQuoted(fromFile) + " --scale " + c.scale);
        // Besides the memory path, this run puts the options before the file names and writes
        // --scale=1/2 with an equals sign, so both ways of giving an option must mean the same.
        CliRun b = runCli("decode --from-memory --scale=" + std::string(c.scale) + " " + shellQuoted(samplePath()) + " " +
                       shellQuoted(fromMemory));
        ASSERT_EQ(a.status, 0) << a.output;
        ASSERT_EQ(b.status, 0) << b.output;
        Bmp bmp = readBmp(fromFile);
        EXPECT_EQ(bmp.width, c.width);
        EXPECT_EQ(bmp.height, c.height);
        // The file's bytes were already checked by readBmp, so equality carries its header checks
        // over to the output decoded from memory.
        EXPECT_EQ(test::readFile(fromMemory), bmp.bytes);
    }
}

// On several threads the command makes room in the file while the library
// decodes; the file must still hold exactly the bitmap, palette and all, as
// standard output (written straight, with no room made) gets it.
TEST_F(CliTest, DecodeIntoAFileOnSeveralThreadsWritesExactlyTheBitmap) {
    const char* options[] = {"--threads 4", "--threads 4 --scale 1/2", "--threads 4 --luma", "--threads 1"};
    std::string out = path("out.bmp");
    std::string piped = path("piped.bmp");
    for (const char* o : options) {
        SCOPED_TRACE(o);
        CliRun a = runCli("decode " + std::string(o) + " " + shellQuoted(samplePath()) + " " + shellQuoted(out));
        // This needs runShell: runCli would add 2>&1 after the redirection and so send error
        // messages into piped.bmp, among the bitmap's bytes.
        CliRun b = runShell(cliPath() + " decode " + o + " " + shellQuoted(samplePath()) + " - > " + shellQuoted(piped));
        ASSERT_EQ(a.status, 0) << a.output;
        ASSERT_EQ(b.status, 0) << b.output;
        // readBmp also compares the file's length with the sizes in its headers, so room made in
        // the file and not filled or cut off would show there as well.
        EXPECT_EQ(readBmp(out).bytes, test::readFile(piped));
    }
}

TEST_F(CliTest, DecodeFailureLeavesNoFileAndKeepsAnOldOne) {
    std::string garbage = path("garbage.jpg");
    test::writeFile(garbage, std::vector<uint8_t>(300, 0x42));
    std::string truncated = path("truncated.jpg");
    std::vector<uint8_t> sample = test::readFile(samplePath());
    // The first 2000 bytes still begin like a JPEG, so this input is not turned away by the check
    // that stops garbage.jpg. The sample has to be at least that long for the iterator to be
    // valid.
    test::writeFile(truncated, std::vector<uint8_t>(sample.begin(), sample.begin() + 2000));
    std::string missing = path("missing.jpg");
    struct Case {
        std::string input, options, message;
    };
    // The messages are compared as prefixes. For the truncated file they end after the path, which
    // leaves the reason open, as it may differ with where decoding stops.
    const Case cases[] = {
        {missing, "", "zurozuv: " + missing + ": can't open (No such file or directory)\n"},
        {garbage, "", "zurozuv: " + garbage + ": File doesn't look like a JPEG\n"},
        {garbage, "--from-memory", "zurozuv: " + garbage + ": File doesn't look like a JPEG\n"},
        {truncated, "", "zurozuv: " + truncated + ": "},
        {truncated, "--from-memory --scale 1/8", "zurozuv: " + truncated + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input + " " + c.options);
        std::string fresh = path("fresh.bmp");
        CliRun r = runCli("decode " + c.options + " " + shellQuoted(c.input) + " " + shellQuoted(fresh));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output.rfind(c.message, 0), 0u) << r.output;
        EXPECT_FALSE(fs::exists(fresh));

        // The second run has an existing output file. Its three bytes must survive, so a failed
        // decode may neither truncate the old file nor delete it.
        std::string old = path("old.bmp");
        test::writeFile(old, {'o', 'l', 'd'});
        r = runCli("decode " + c.options + " " + shellQuoted(c.input) + " " + shellQuoted(old));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(test::readFile(old), (std::vector<uint8_t>{'o', 'l', 'd'}));
        fs::remove(old);
    }
    // Only the two inputs may remain after ten failed runs; a temporary file left by any of them
    // would appear here.
    EXPECT_EQ(entries(), (std::vector<std::string>{"garbage.jpg", "truncated.jpg"}));
}

// ---------------------------------------------------------------------------
// crop

TEST_F(CliTest, CropRegionBecomesWholeBlockMarginsRoundedForTheChroma) {
    // The sample is 320 x 240 in 4:2:0: 40 x 30 blocks, whose MCUs are 2 x 2
    // blocks, so every margin ends up even.
    struct Case {
        const char* region;
        int x, y, width, height;  // what the output must be: its place in the input and its size
    };
    // Margins are left, top, right, bottom in blocks of 8 pixels. For 100x50+20+36 the left is 20
    // / 8 = 2 and the right (320 - 120) / 8 = 25, which rounds down to 24. That keeps 40 - 2 - 24
    // = 14 blocks, or 112 pixels, starting at x = 16. Rounding down can only keep more than was
    // asked: the single pixel at 17,17 becomes a whole MCU of 16 x 16.
    const Case cases[] = {
        {"100x50+20+36", 16, 32, 112, 64},  // margins 2,4,25,19 -> 2,4,24,18
        {"50x30+9+9", 0, 0, 64, 48},        // 1,1,32,25 -> 0,0,32,24
        {"320x240+0+0", 0, 0, 320, 240},
        {"10x10+310+230", 304, 224, 16, 16},  // 38,28,0,0: uncropped edges keep their exact size
        {"1x1+17+17", 16, 16, 16, 16},
    };
    test::PeerImage original = test::peerDecode(test::readFile(samplePath()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.region);
        std::string out = path("crop.jpg");
        CliRun r = runCli("crop " + shellQuoted(samplePath()) + " " + shellQuoted(out) + " --crop " + c.region);
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(entries(), std::vector<std::string>{"crop.jpg"});
        test::PeerImage cropped = test::peerDecode(test::readFile(out));
        ASSERT_EQ(cropped.width, c.width);
        ASSERT_EQ(cropped.height, c.height);
        // Every sample must equal the one at the same place in the original, shifted by c.x and
        // c.y. Counting the differences gives one failure for a bad crop instead of one for each
        // sample.
        int differing = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                for (int channel = 0; channel < 3; ++channel)
                    differing += cropped.pixels[(static_cast<size_t>(y) * c.width + x) * 3 + channel] !=
                                 original.pixels[(static_cast<size_t>(y + c.y) * 320 + x + c.x) * 3 + channel];
        EXPECT_EQ(differing, 0);
        // Without this the next region would find the previous output in place, and a run that
        // wrote nothing would go unnoticed by the check of the directory.
        fs::remove(out);
    }
}

TEST_F(CliTest, CropThroughMemoryGivesTheSameBytes) {
    std::string reference = path("file.jpg");
    // All four margins are even, so nothing is rounded for 4:2:0 and the same crop can be asked
    // exactly in pixels at the end of the test.
    CliRun r = runCli("crop " + shellQuoted(samplePath()) + " " + shellQuoted(reference) + " --margins 2,4,6,2");
    ASSERT_EQ(r.status, 0) << r.output;
    std::vector<uint8_t> expected = test::readFile(reference);
    // Guards the comparisons below, which would also hold between two empty results.
    ASSERT_FALSE(expected.empty());
    for (const char* options : {"--to-memory", "--from-memory", "--to-memory --from-memory"}) {
        SCOPED_TRACE(options);
        std::string out = path("memory.jpg");
        r = runCli("crop " + std::string(options) + " " + shellQuoted(samplePath()) + " " + shellQuoted(out) +
                   " --margins=2,4,6,2");
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(test::readFile(out), expected);
    }
    // The same region asked in pixels.
    std::string byRegion = path("region.jpg");
    // In blocks: left 16 / 8 = 2, top 32 / 8 = 4, right (320 - 272) / 8 = 6, bottom (240 - 224) /
    // 8 = 2, the margins used above.
    r = runCli("crop " + shellQuoted(samplePath()) + " " + shellQuoted(byRegion) + " --crop 256x192+16+32");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(test::readFile(byRegion), expected);
}

TEST_F(CliTest, CropRefusesWhatNoImageCanGive) {
    std::string out = path("out.jpg");
    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    // A margin of 256 cut to one byte would be 0 and the crop would succeed, so the first case
    // shows that the full value is used. 20 + 20 takes exactly all 40 columns. 70000 is beyond any
    // JPEG, whose sides end at 65535 pixels, so it is bad usage with status 2; the others depend
    // on the input and give 1.
    const Case cases[] = {
        // The sample is 40 x 30 blocks.
        {shellQuoted(samplePath()) + " " + shellQuoted(out) + " --margins 256,0,0,0", 1,
         "Crop leaves no block (the margins 256,0,0,0 remove all of the image's 40 x 30 blocks)"},
        {shellQuoted(samplePath()) + " " + shellQuoted(out) + " --margins 20,0,20,0", 1, "Crop leaves no block"},
        {shellQuoted(samplePath()) + " " + shellQuoted(out) + " --margins 0,0,0,70000", 2, "more than any image has"},
        {shellQuoted(samplePath()) + " " + shellQuoted(out) + " --crop 100x100+300+0", 1, "not inside the image of 320 x 240"},
        {shellQuoted(samplePath()) + " " + shellQuoted(out) + " --crop 1x241+0+0", 1, "not inside"},
        {shellQuoted(path("missing.jpg")) + " " + shellQuoted(out) + " --crop 8x8+0+0", 1, "can't open"},
        {shellQuoted(path("missing.jpg")) + " " + shellQuoted(out) + " --margins 0,0,0,0", 1, "can't open"},
        {shellQuoted(path("missing.jpg")) + " " + shellQuoted(out) + " --margins 0,0,0,0 --from-memory", 1, "can't open"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        CliRun r = runCli("crop " + c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // The error has to be the first thing printed, whether the arguments or the input are to
        // blame.
        EXPECT_EQ(r.output.rfind("zurozuv: ", 0), 0u) << r.output;
        EXPECT_FALSE(fs::exists(out));
    }
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(CliTest, CropTakesMarginsAboveAByte) {
    // 2100 pixels are 263 blocks: a region at the right edge needs a left
    // margin of 261 blocks, which the one-byte interface could not take.
    test::FixtureSpec wide;
    wide.width = 2100;
    wide.height = 16;
    // With one component an MCU is a single block, so the odd margin of 261 is kept and not
    // rounded down to 260.
    wide.components = 1;
    std::string wideFile = path("wide.jpg");
    test::writeFile(wideFile, test::makeJpeg(wide));
    std::string out = path("out.jpg");
    CliRun r = runCli("crop " + shellQuoted(wideFile) + " " + shellQuoted(out) + " --crop 8x8+2090+0");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    test::PeerImage original = test::peerDecode(test::readFile(wideFile));
    test::PeerImage cropped = test::peerDecode(test::readFile(out));
    // Blocks 261 and 262 of the top row, the last one partial: 2088 to 2099.
    ASSERT_EQ(cropped.width, 12);
    ASSERT_EQ(cropped.height, 8);
    // A grey picture has one byte per pixel, so the index has no factor of 3. Column 0 of the crop
    // is column 261 * 8 = 2088 of the original.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 12; ++x)
            EXPECT_EQ(cropped.pixels[static_cast<size_t>(y) * 12 + x],
                      original.pixels[static_cast<size_t>(y) * 2100 + 2088 + x]);
}

TEST_F(CliTest, CropSaysWhenRoundingKeepsMoreOrNothingIsRemoved) {
    // 32 x 32 in 4:2:0 is two MCUs each way: margins of one block round to 0.
    test::FixtureSpec small;
    // Components and sampling keep the defaults of FixtureSpec; the notes expected below rely on
    // these giving 4:2:0.
    small.width = 32;
    small.height = 32;
    std::string in = path("small.jpg");
    test::writeFile(in, test::makeJpeg(small));
    std::string out = path("out.jpg");
    struct Case {
        const char* options;
        std::string note;  // "" for none
    };
    // A note appears when rounding changed a margin or when nothing is removed. Margin 3 becomes
    // 2, leaving 4 - 2 = 2 blocks, or 16 pixels, of the width. Margin 2 is kept as asked and
    // removes something, so it is silent, and -q silences a note that would otherwise appear. The
    // status is 0 in each case.
    const Case cases[] = {
        {"--margins 1,1,1,1",
         "zurozuv: " + in + ": margins 1,1,1,1 rounded down to 0,0,0,0 to keep whole 4:2:0 MCUs; nothing to remove, "
                            "kept the whole 32 x 32 pixels\n"},
        {"--margins 0,0,0,0", "zurozuv: " + in + ": nothing to remove, kept the whole 32 x 32 pixels\n"},
        {"--margins 3,0,0,0",
         "zurozuv: " + in + ": margins 3,0,0,0 rounded down to 2,0,0,0 to keep whole 4:2:0 MCUs; kept 16 x 32 pixels\n"},
        {"--margins 2,0,0,0", ""},
        {"-q --margins 1,1,1,1", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        CliRun r = runCli("crop " + shellQuoted(in) + " " + shellQuoted(out) + " " + c.options);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, c.note);
        EXPECT_TRUE(fs::exists(out));
    }
}

TEST_F(CliTest, CropFailureLeavesNoFile) {
    std::string garbage = path("garbage.jpg");
    test::writeFile(garbage, std::vector<uint8_t>(300, 0x42));
    // The three runs cover file to file, output through memory and input through memory; the
    // message must be the same for all of them.
    for (const char* options : {"", "--to-memory", "--from-memory"}) {
        SCOPED_TRACE(options);
        std::string out = path("out.jpg");
        CliRun r = runCli("crop " + std::string(options) + " " + shellQuoted(garbage) + " " + shellQuoted(out) +
                       " --margins 0,0,0,0");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "zurozuv: " + garbage + ": File doesn't look like a JPEG\n");
        EXPECT_EQ(entries(), std::vector<std::string>{"garbage.jpg"});
    }
}

}  // namespace
