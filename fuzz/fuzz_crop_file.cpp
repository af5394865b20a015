// Crops the input, read from a file, into a file, then decodes that file.
// Parameter bytes: the four margins, the status byte as in the decode target,
// the option word of the decode, and a fault of the file crop's host: v from
// 1 to 127 lets the output's writes fall short once (v - 1) * 32 bytes are
// written, v from 128 fails the (v - 127)-th read of the input. The same crop
// made from memory into memory must agree: both succeed with the same bytes,
// or both fail (or the file crop fails of its fault). A failed crop leaves
// nothing at the output path and no temporary file beside it; a successful
// one leaves exactly the image the memory crop produced.
//
// The input lives in a memory file, rewritten in place for each input and
// opened by the library through its /proc/self/fd name (a file in the work
// directory where there is no memfd_create). The memory crop is made only
// when its result is compared: not after a crop to a file that failed of
// its fault.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

// A directory of this process's own, so that parallel runs never meet.
std::string workDir;
std::string inPath;
std::string outPath;
int inMemory = -1;  // the memory file of the input, or -1: in.jpg in workDir

void removeWorkDir() {
    if (workDir.empty()) return;
    if (DIR* d = ::opendir(workDir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                ::unlink((workDir + "/" + e->d_name).c_str());
        }
        ::closedir(d);
    }
    ::rmdir(workDir.c_str());
}

void writeInput(const uint8_t* data, size_t size) {
    const int fd = inMemory >= 0 ? inMemory : ::open(inPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    fuzz::check(fd >= 0, "the input file cannot be created");
    fuzz::check(inMemory < 0 || ::ftruncate(fd, static_cast<off_t>(size)) == 0, "the input file cannot be resized");
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        fuzz::check(n > 0, "the input file cannot be written");
        done += static_cast<size_t>(n);
    }
    if (inMemory < 0) ::close(fd);
}

bool readWhole(const std::string& path, std::vector<uint8_t>* bytes) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bytes->clear();
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        fuzz::check(n >= 0, "the output file cannot be read");
        if (n == 0) break;
        bytes->insert(bytes->end(), chunk, chunk + n);
    }
    ::close(fd);
    return true;
}

// Only the input file, unless it is in memory, may be in the directory
// between iterations.
void checkOnlyInput() {
    DIR* d = ::opendir(workDir.c_str());
    fuzz::check(d != nullptr, "the work directory is gone");
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 ||
            std::strcmp(e->d_name, "in.jpg") == 0)
            continue;
        std::fprintf(stderr, "left behind: %s/%s\n", workDir.c_str(), e->d_name);
        fuzz::fail("a crop left a file behind");
    }
    ::closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::initialise();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zurozuv-fuzz-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    fuzz::check(::mkdtemp(name.data()) != nullptr, "no work directory can be made");
    workDir = name.data();
    inPath = workDir + "/in.jpg";
    outPath = workDir + "/out.jpg";
#if defined(MFD_CLOEXEC)
    inMemory = ::memfd_create("in.jpg", MFD_CLOEXEC);
    if (inMemory >= 0) inPath = "/proc/self/fd/" + std::to_string(inMemory);
    if (inMemory >= 0 && ::access(inPath.c_str(), R_OK) != 0) {
        ::close(inMemory);
        inMemory = -1;
        inPath = workDir + "/in.jpg";
    }
#endif
    std::atexit(removeWorkDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto p = fuzz::leadingParameters<7>(data, size);
    uint16_t rect[4];
    fuzz::marginsFrom(p.byte, rect);
    const bool withStatus = (p.byte[4] & 0x80u) == 0;
    const uint32_t abortAt = p.byte[4] & 0x7Fu;
    const uint16_t options = p.byte[5];
    const StatusCallback status = withStatus ? fuzz::checkingStatus : nullptr;
    writeInput(data, size);

    const fuzz::HostCounts before = fuzz::hostCounts();

    fuzz::resetStatus(abortAt);
    const uint8_t fault = p.byte[6];
    const int64_t shortAfter = fault >= 1 && fault < 128 ? (fault - 1) * 32 : -1;
    platform::shortWritesAfter(shortAfter);
    platform::failReadAt(fault >= 128 ? fault - 127u : 0u);
    const ZHANDLE r = ZAT_CROP(inPath.c_str(), 0, 0, fuzz::kTag, rect, outPath.c_str(), nullptr, status);
    platform::shortWritesAfter(-1);
    platform::failReadAt(0);
    fuzz::checkBalanced(before);
    fuzz::check(r == 0 || r == 1, "a crop to a file returned neither 0 nor 1");
    if (fuzz::statusState().aborted) fuzz::check(r == 0, "an aborted crop succeeded");

    // The reference: the same crop from memory into memory.
    const bool compared = r == 1 || fault == 0;
    std::vector<uint8_t> expected;
    ZHANDLE mem = 0;
    if (compared) {
        fuzz::resetStatus(abortAt);
        const ZHANDLE image = fuzz::copyToGlobal(data, size);
        uint32_t memSize = 0;
        mem = ZAT_CROP(nullptr, image, static_cast<uint32_t>(size), fuzz::kTag, rect, nullptr, &memSize, status);
        fuzz::freeGlobal(image);
        if (mem != 0) {
            fuzz::check(memSize <= GlobalSize(mem), "the crop output is smaller than its size");
            const auto* bytes = static_cast<const uint8_t*>(GlobalLock(mem));
            expected.assign(bytes, bytes + memSize);
            GlobalUnlock(mem);
            fuzz::freeGlobal(mem);
        }
        fuzz::checkBalanced(before);
    }

    std::vector<uint8_t> written;
    const bool exists = readWhole(outPath, &written);
    if (r == 0) {
        fuzz::check(!exists, "a failed crop left a file at the output path");
        fuzz::check(!compared || mem == 0, "a crop succeeded into memory but failed into a file");
        checkOnlyInput();
        return 0;
    }
    fuzz::check(exists, "a successful crop left no file");
    fuzz::check(mem != 0, "a crop succeeded into a file but failed into memory");
    fuzz::check(written == expected, "the crops into a file and into memory differ");
    if (shortAfter >= 0) fuzz::check(written.size() <= static_cast<size_t>(shortAfter), "a short write went unnoticed");
    fuzz::checkCropOutput(written.data(), static_cast<uint32_t>(written.size()));

    fuzz::resetStatus(0);
    const ZHANDLE bitmap = ZAT_DECODE(outPath.c_str(), options, fuzz::kTag, status);
    if (bitmap != 0) {
        fuzz::checkBitmap(bitmap);
        fuzz::freeGlobal(bitmap);
    }
    fuzz::checkBalanced(before);
    ::unlink(outPath.c_str());
    checkOnlyInput();
    return 0;
}
