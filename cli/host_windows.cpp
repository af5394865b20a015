// The command on Windows: its arguments, Ctrl+C and terminals, and its file
// layer, through the system's wide-character calls.
//
// Names are UTF-8 inside the command: the arguments are read in UTF-16 from
// the system and converted, and the library is told to take its names as
// UTF-8, so that any name the system can hold works, whatever the ANSI code
// page. Names past MAX_PATH are made absolute and given the long-path
// prefix.
//
// Inputs are checked before the library sees them, as on other systems:
// standard input and anything that is not a disk file go through memory.
// A disk file as output is written to a uniquely named file beside it and
// moved over it in one step (MoveFileExW with MOVEFILE_REPLACE_EXISTING), so
// a failed or stopped command leaves the old file as it was; a file with
// several hard links is written over in place, so that every name sees the
// new contents. Devices (NUL, CON) and pipes are written in place. Standard
// output is binary: the bytes of a bitmap, a crop and the text are the same
// as on any other system.
#include <windows.h>
// After windows.h, whose types they use.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cli.h"
#include "host.h"

namespace {

std::wstring fromUtf8(const std::string& text) {
    if (text.empty()) return {};
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

std::string toUtf8(const wchar_t* text, size_t length) {
    if (length == 0) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), n, nullptr, nullptr);
    return out;
}

// The name to hand to the system: long ones absolute, with the prefix that
// lifts MAX_PATH (a UNC name keeps its server).
std::wstring systemName(const std::string& name) {
    std::wstring wide = fromUtf8(name);
    if (wide.size() < MAX_PATH - 12 || wide.starts_with(L"\\\\?\\")) return wide;
    const DWORD n = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (n == 0) return wide;
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(wide.c_str(), n, full.data(), nullptr);
    full.resize(written);
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// The system's text for an error, without its closing full stop.
std::string systemReason(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason = n > 0 ? toUtf8(text, n) : "error " + std::to_string(error);
    if (text != nullptr) LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.' ||
                               reason.back() == ' '))
        reason.pop_back();
    return reason;
}

Failure systemFailure(const std::string& what, DWORD error) {
    Failure f;
    f.message = what;
    f.reason = systemReason(error);
    return f;
}

Failure folderFailure(const std::string& what) {
    Failure f;
    f.message = what;
    f.reason = "it is a folder";
    return f;
}

HANDLE handleOf(HostFile file) { return reinterpret_cast<HANDLE>(file); }
HostFile fileOf(HANDLE handle) { return reinterpret_cast<HostFile>(handle); }

bool readAll(HANDLE file, std::vector<uint8_t>& bytes, size_t limit, DWORD& error) {
    std::vector<uint8_t> buffer(65536);
    error = 0;
    while (bytes.size() < limit) {
        const auto want = static_cast<DWORD>(std::min(buffer.size(), limit - bytes.size()));
        DWORD n = 0;
        if (!ReadFile(file, buffer.data(), want, &n, nullptr)) {
            error = GetLastError();
            // The writer of a pipe has closed it: the end of the input.
            return error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buffer.data(), buffer.data() + n);
    }
    return true;
}

bool writeAll(HANDLE file, const uint8_t* data, size_t size) {
    while (size > 0) {
        const auto chunk = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(file, data, chunk, &n, nullptr) || n == 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

HANDLE openExisting(const std::string& name, DWORD access) {
    return CreateFileW(systemName(name).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// ---------------------------------------------------------------------------
// Temporary files, by name, for the console's control handler to remove.
constexpr int kSlots = 64;
struct TemporarySlot {
    bool used = false;
    std::wstring name;
};
TemporarySlot temporaries[kSlots];
// Held while a temporary file is made and put in its slot, and by the
// handler from the moment it removes the files until the process ends. The
// handler runs on a thread of its own, so it may wait for it.
std::mutex slotMutex;

BOOL WINAPI onControl(DWORD) {
    slotMutex.lock();  // never given back: nothing more is made
    // Opened with delete sharing, the files go now although they are open.
    for (TemporarySlot& slot : temporaries)
        if (slot.used) DeleteFileW(slot.name.c_str());
    if (progressBarShown()) {
        DWORD ignored = 0;
        WriteFile(GetStdHandle(STD_ERROR_HANDLE), "\n", 1, &ignored, nullptr);
    }
    return FALSE;  // the system's own handling ends the process
}

// Six letters or digits in place of the pattern's "XXXXXX", different at
// every call.
void fillPattern(std::string& name) {
    static std::atomic<uint64_t> calls{0};
    LARGE_INTEGER now{};
    QueryPerformanceCounter(&now);
    uint64_t x = (uint64_t{GetCurrentProcessId()} << 32) ^ static_cast<uint64_t>(now.QuadPart) ^
                 (calls.fetch_add(1) * 0x9E3779B97F4A7C15ull);
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (size_t i = name.size() - 6; i < name.size(); ++i) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 32;
        name[i] = kLetters[x % (sizeof kLetters - 1)];
    }
}

// A new file from the pattern in name (name becomes its name), in a slot for
// the control handler; the handle, or INVALID_HANDLE_VALUE with `error`.
HANDLE createTemporary(std::string& name, int& slot, DWORD& error) {
    constexpr int kAttempts = 100;
    slot = -1;
    HANDLE file = INVALID_HANDLE_VALUE;
    std::lock_guard lock(slotMutex);
    error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < kAttempts && file == INVALID_HANDLE_VALUE && error == ERROR_FILE_EXISTS;
         ++attempt) {
        fillPattern(name);
        file = CreateFileW(systemName(name).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        error = file == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    }
    for (int i = 0; file != INVALID_HANDLE_VALUE && i < kSlots && slot < 0; ++i) {
        if (temporaries[i].used) continue;
        temporaries[i].name = systemName(name);
        temporaries[i].used = true;
        slot = i;
    }
    return file;
}

void unregisterTemporary(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    std::lock_guard lock(slotMutex);
    temporaries[slot].used = false;
}

}  // namespace

std::vector<std::string> commandArguments(int, char**) {
    // Binary: a bitmap written to standard output keeps its bytes.
    _setmode(_fileno(stdout), _O_BINARY);
    ZAT_SETLIMIT(ZLIMIT_UTF8_PATHS, 1);
    int count = 0;
    wchar_t** words = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; words != nullptr && i < count; ++i) args.push_back(toUtf8(words[i], std::wcslen(words[i])));
    if (words != nullptr) LocalFree(words);
    return args;
}

void installSignalHandlers() { SetConsoleCtrlHandler(onControl, TRUE); }

bool standardErrorIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

void reserveFileSpace(HostFile, uint64_t) {}  // the system gives a file its room as it is written

uint64_t physicalMemoryBytes() {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullTotalPhys : 0;
}

std::string notAFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(systemName(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return systemReason(GetLastError());
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? "" : "it is not a folder";
}

bool pngOutputBuilt() { return false; }

bool encodePng(std::span<const uint8_t>, std::vector<uint8_t>&, std::string& error) {
    error = "this build of the command writes BMP files only";
    return false;
}

// ---------------------------------------------------------------------------
// Inputs.

bool openInput(const std::string& name, bool intoMemory, Input& input, Failure& failure) {
    input = Input{};
    input.name = name;
    HANDLE file = nullptr;
    if (name == "-") {
        input.standardInput = true;
        file = GetStdHandle(STD_INPUT_HANDLE);
    } else {
        file = openExisting(name, GENERIC_READ);
        if (file == INVALID_HANDLE_VALUE) {
            failure = systemFailure("can't open", GetLastError());
            return false;
        }
    }
    const DWORD type = GetFileType(file);
    BY_HANDLE_FILE_INFORMATION info{};
    if (type == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info)) {
        if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            failure = folderFailure("can't read");
            if (!input.standardInput) CloseHandle(file);
            return false;
        }
        input.device = info.dwVolumeSerialNumber;
        input.inode = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
        input.identified = true;
        if (!input.standardInput && !intoMemory) {
            CloseHandle(file);
            return true;  // the library opens it by name
        }
    }
    input.fd = fileOf(file);
    return true;
}

namespace {

// One byte past what a block holds tells a stream too large for one.
constexpr size_t kWholeLimit = sizeof(size_t) > 4 ? size_t{0xFFFFFFFFu} + 1 : size_t{0xFFFFFFFFu};

bool keepInMemory(Input& input, const std::vector<uint8_t>& bytes, Failure& failure) {
    if (bytes.size() > 0xFFFFFFFFu) {
        failure = systemFailure("too large to read into memory", ERROR_FILE_TOO_LARGE);
        return false;
    }
    input.size = static_cast<uint32_t>(bytes.size());
    // At least a byte: the system gives no memory to an empty block.
    input.memory = GlobalAlloc(GMEM_MOVEABLE, std::max<size_t>(bytes.size(), 1));
    auto* data = input.memory != nullptr ? static_cast<uint8_t*>(GlobalLock(input.memory)) : nullptr;
    if (data == nullptr) {
        if (input.memory != nullptr) GlobalFree(input.memory);
        input.memory = nullptr;
        failure = systemFailure("can't read", ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
    GlobalUnlock(input.memory);
    return true;
}

void closeStream(Input& input) {
    if (input.fd != kNoFile && !input.standardInput) CloseHandle(handleOf(input.fd));
    input.fd = kNoFile;
}

}  // namespace

// As on other systems: the head first, which settles an input whose first
// marker is no image's start, and with headOnly whatever its headers answer.
bool loadInput(Input& input, Failure& failure, bool headOnly) {
    if (input.fd == kNoFile) return true;
    HANDLE file = handleOf(input.fd);
    std::vector<uint8_t> bytes;
    DWORD error = 0;
    bool ok = readAll(file, bytes, kStreamHeadBytes, error);
    const bool ended = ok && bytes.size() < kStreamHeadBytes;
    if (ok && !ended && !refusedAtStart(bytes) && !headOnly) ok = readAll(file, bytes, kWholeLimit, error);
    if (!ok || ended || !headOnly || refusedAtStart(bytes)) closeStream(input);
    if (!ok) {
        failure = systemFailure("can't read", error);
        return false;
    }
    return keepInMemory(input, bytes, failure);
}

bool loadRest(Input& input, Failure& failure) {
    if (input.fd == kNoFile) return true;
    std::vector<uint8_t> bytes = inputBytesAt(input, 0, input.size);
    DWORD error = 0;
    const bool ok = readAll(handleOf(input.fd), bytes, kWholeLimit, error);
    closeStream(input);
    if (!ok) {
        failure = systemFailure("can't read", error);
        return false;
    }
    if (input.memory != nullptr) GlobalFree(input.memory);
    input.memory = nullptr;
    return keepInMemory(input, bytes, failure);
}

void closeInput(Input& input) {
    closeStream(input);
    if (input.memory != nullptr) GlobalFree(input.memory);
    input.memory = nullptr;
}

std::vector<uint8_t> inputBytesAt(const Input& input, uint64_t offset, size_t limit) {
    std::vector<uint8_t> bytes;
    if (input.memory != nullptr) {
        const auto* data = static_cast<const uint8_t*>(GlobalLock(input.memory));
        if (data != nullptr) {
            if (offset < input.size) {
                const auto from = static_cast<size_t>(offset);
                bytes.assign(data + from, data + from + std::min<size_t>(limit, input.size - from));
            }
            GlobalUnlock(input.memory);
        }
        return bytes;
    }
    HANDLE file = openExisting(input.name, GENERIC_READ);
    if (file == INVALID_HANDLE_VALUE) return bytes;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    DWORD error = 0;
    if (SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) readAll(file, bytes, limit, error);
    CloseHandle(file);
    return bytes;
}

// ---------------------------------------------------------------------------
// Outputs.

bool resolveOutput(const std::string& name, OutputTarget& target, Failure& failure) {
    target = OutputTarget{};
    target.name = name;
    target.finalPath = name;
    if (name == "-") {
        target.standardOutput = true;
        target.inPlace = true;
        return true;
    }
    HANDLE file = openExisting(name, FILE_READ_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return true;  // a new file
        failure = systemFailure("can't write", error);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    const DWORD type = GetFileType(file);
    const bool known = type == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    if (type != FILE_TYPE_DISK) {
        target.inPlace = true;  // a device or a pipe
        return true;
    }
    if (known && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        failure = folderFailure("can't write");
        return false;
    }
    target.exists = true;
    target.links = known ? info.nNumberOfLinks : 1;
    return true;
}

bool checkNotInput(const Input& input, const OutputTarget& target, Failure& failure) {
    if (!input.identified) return true;
    HANDLE file = target.standardOutput ? GetStdHandle(STD_OUTPUT_HANDLE) : openExisting(target.name, FILE_READ_ATTRIBUTES);
    if (file == INVALID_HANDLE_VALUE || file == nullptr) return true;  // nothing there yet
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info);
    if (!target.standardOutput) CloseHandle(file);
    if (known && info.dwVolumeSerialNumber == input.device &&
        (uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow) == input.inode) {
        failure = Failure{};
        failure.message = "the output " + (target.standardOutput ? std::string("(standard output)") : target.name) +
                          " is the input file; give another output";
        return false;
    }
    return true;
}

namespace {

bool openOverwrite(OutputTarget& target, Failure& failure) {
    HANDLE file = CreateFileW(systemName(target.finalPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        failure = systemFailure("can't write", GetLastError());
        return false;
    }
    target.fd = fileOf(file);
    target.overwrite = true;
    return true;
}

void dropTemporary(OutputTarget& target) {
    if (!target.tempName.empty()) DeleteFileW(systemName(target.tempName).c_str());
    target.tempName.clear();
    unregisterTemporary(target.slot);
    target.slot = -1;
}

}  // namespace

bool openOutput(OutputTarget& target, Failure& failure) {
    if (target.inPlace) return true;  // opened when the result is ready: a pipe may block until read
    // Every name of a file with several links sees the new contents.
    if (target.exists && target.links > 1) return openOverwrite(target, failure);
    std::string name = target.finalPath + ".tmpXXXXXX";
    DWORD error = 0;
    HANDLE file = createTemporary(name, target.slot, error);
    if (file == INVALID_HANDLE_VALUE) {
        // A folder that takes no new name may still hold a file that can be written.
        if (target.exists && error == ERROR_ACCESS_DENIED) return openOverwrite(target, failure);
        failure = systemFailure("can't create a temporary file beside it", error);
        return false;
    }
    target.fd = fileOf(file);
    target.tempName = name;
    return true;
}

void abandonOutput(OutputTarget& target) {
    if (target.fd != kNoFile) CloseHandle(handleOf(target.fd));
    target.fd = kNoFile;
    dropTemporary(target);
}

bool writeOutput(OutputTarget& target, std::span<const std::span<const uint8_t>> pieces, Failure& failure) {
    if (target.inPlace) {
        std::fflush(stdout);
        HANDLE file = target.standardOutput
                          ? GetStdHandle(STD_OUTPUT_HANDLE)
                          : CreateFileW(systemName(target.finalPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ |
                                        FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE || file == nullptr) {
            failure = systemFailure("can't write", GetLastError());
            return false;
        }
        bool ok = true;
        for (auto piece : pieces) ok = ok && writeAll(file, piece.data(), piece.size());
        const DWORD error = GetLastError();
        if (!target.standardOutput) CloseHandle(file);
        if (!ok) failure = systemFailure(target.standardOutput ? "can't write to standard output" : "can't write", error);
        return ok;
    }
    if (target.fd == kNoFile && !openOutput(target, failure)) return false;
    HANDLE file = handleOf(target.fd);
    bool ok = true;
    uint64_t total = 0;
    for (auto piece : pieces) {
        ok = ok && writeAll(file, piece.data(), piece.size());
        total += piece.size();
    }
    // The old contents of a file written over may reach past what was
    // written: the file ends with the result.
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(total);
    ok = ok && SetFilePointerEx(file, end, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    DWORD error = ok ? 0 : GetLastError();
    target.fd = kNoFile;
    if (!CloseHandle(file) && ok) {
        ok = false;
        error = GetLastError();
    }
    if (!ok) {
        failure = systemFailure(target.overwrite ? std::string("can't write") : "can't write " + target.tempName, error);
    } else if (!target.overwrite && !MoveFileExW(systemName(target.tempName).c_str(),
                                                 systemName(target.finalPath).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        failure = systemFailure("can't rename the temporary file over it", GetLastError());
        ok = false;
    } else {
        target.tempName.clear();
    }
    abandonOutput(target);
    return ok;
}
