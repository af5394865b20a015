// zurozuv: a header-only C++20 interface over the C interface of zurozuv.h.
//
//   zurozuv::Image image = zurozuv::decode("photo.jpg", {.scale = zurozuv::Scale::half});
//   for (int32_t y = 0; y < image.height(); ++y) use(image.row(y));  // top row first
//
// Files are named by std::filesystem::path (or a C string); JPEG bytes in
// memory come as a byte vector or span, or wrapped in zurozuv::Memory.
// Failures are thrown as zurozuv::Error, carrying the library's error code and
// message, and the system's reason where a file could not be opened. Exceptions stay on this side of the C interface: the status
// procedure handed to the library catches everything the caller's callable
// throws, aborts the call, and the exception is thrown again once the C call
// has returned.
//
// The C status procedure has no user pointer, so the callable of a call is
// found through a thread-local pointer that each call sets and restores: a
// callable may itself decode (on the same thread), and calls on different
// threads do not see each other's callables.
// Limits. Every Image holds one global memory block, and the library's
// handles are 16-bit: at most 65,535 blocks are live in a process at once,
// the few a call needs for itself among them. Past that a decode fails with
// ZERR_MEMORY, "Out of memory", however much memory is free; keep Images
// only as long as their pixels are needed. (On Windows the blocks are the
// system's HGLOBALs, with no such count, and a std::filesystem::path goes to
// the library in the ANSI code page, as zurozuv.h takes names by default; an
// application that sets ZLIMIT_UTF8_PATHS passes UTF-8 C strings instead.)
#ifndef ZUROZUV_HPP
#define ZUROZUV_HPP

#if defined(_MSVC_LANG) ? _MSVC_LANG < 202002L : __cplusplus < 202002L
#error "zurozuv.hpp needs C++20 (compile with -std=c++20 or later; zurozuv.h is the C interface)"
#endif

#include <cassert>
#include <cerrno>
#include <concepts>
#include <cstdio>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>  // the system's Global* functions, which the blocks are for there
#endif
#include "zurozuv.h"

namespace zurozuv {

// A failed call: code() is the library's error code (ZERR_*, 0 when the
// library failed without a message), message() the library's message without
// its newline (or the header's own where the library gave none), and, where
// the system refused something (a file that cannot be opened or written),
// path() the file and reason() the system's words for it. what() joins them:
// "File x.jpg can't be opened: No such file or directory".
class Error : public std::runtime_error {
public:
    Error(uint16_t code, std::string message, std::string path = {}, std::string reason = {})
        : std::runtime_error(joined(trimmed(message), path, reason)),
          code_(code),
          message_(trimmed(std::move(message))),
          path_(std::move(path)),
          reason_(std::move(reason)) {}
    uint16_t code() const noexcept { return code_; }
    const std::string& message() const noexcept { return message_; }
    const std::string& path() const noexcept { return path_; }
    const std::string& reason() const noexcept { return reason_; }

private:
    static std::string trimmed(std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        return text;
    }
    static std::string joined(const std::string& message, const std::string& path, const std::string& reason) {
        std::string text = message;
        if (!path.empty() && message.find(path) == std::string::npos) text += ": " + path;
        if (!reason.empty()) text += ": " + reason;
        return text;
    }

    uint16_t code_;
    std::string message_, path_, reason_;
};

// An owning handle of a global memory block: frees it with GlobalFree when
// destroyed. Movable, not copyable.
class Block {
public:
    Block() noexcept = default;
    explicit Block(ZHANDLE handle) noexcept : handle_(handle) {}
    Block(Block&& other) noexcept : handle_(std::exchange(other.handle_, ZHANDLE{})) {}
    Block& operator=(Block&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, ZHANDLE{}));
        return *this;
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { reset(); }

    // A new moveable block holding a copy of bytes; throws Error on failure.
    static Block copyOf(std::span<const uint8_t> bytes) {
        if (bytes.size() > UINT32_MAX) throw Error(ZERR_MEMORY, "Out of memory");
        Block block(GlobalAlloc(ZGMEM_MOVEABLE, static_cast<uint32_t>(bytes.size())));
        void* data = block ? GlobalLock(block.get()) : nullptr;
        if (data == nullptr) throw Error(ZERR_MEMORY, "Out of memory");
        if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
        GlobalUnlock(block.get());
        return block;
    }

    ZHANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != 0; }
    uint32_t size() const noexcept { return handle_ != 0 ? static_cast<uint32_t>(GlobalSize(handle_)) : 0; }
    // Gives up ownership: the caller frees the block.
    ZHANDLE release() noexcept { return std::exchange(handle_, ZHANDLE{}); }
    void reset(ZHANDLE handle = 0) noexcept {
        if (handle_ != 0) GlobalFree(handle_);
        handle_ = handle;
    }

private:
    ZHANDLE handle_ = 0;
};

// What a status callable receives: the C status procedure's three arguments,
// with readers for each kind.
struct Status {
    uint16_t kind;  // ZSTATUS_HEADER, ZSTATUS_PROGRESS or ZSTATUS_ERROR
    uint16_t code;
    uintptr_t value;

    // ZSTATUS_HEADER: the output size, the sampling mode (ZMODE_*) and the
    // scale bits (ZSCALE_*).
    uint16_t width() const noexcept { return static_cast<uint16_t>(value >> 16); }
    uint16_t height() const noexcept { return static_cast<uint16_t>(value & 0xFFFF); }
    uint16_t mode() const noexcept { return static_cast<uint16_t>(code & 3); }
    uint16_t scaleBits() const noexcept { return static_cast<uint16_t>(code & 0x38); }
    // ZSTATUS_PROGRESS: the phase (ZPHASE_*) and the percentage.
    uint16_t phase() const noexcept { return static_cast<uint16_t>(code & 0xFF); }
    uint32_t percent() const noexcept { return static_cast<uint32_t>(value); }
    // ZSTATUS_ERROR: the error code (ZERR_*) and the message, valid only
    // during the call.
    uint16_t error() const noexcept { return static_cast<uint16_t>(code & 0xFF); }
    const char* message() const noexcept { return reinterpret_cast<const char*>(value); }
};

// A status callable takes a const Status& and returns void (go on), or bool:
// true goes on, false aborts the call (for header and progress calls; the
// library then reports "Aborted!"). Other results are refused at compile
// time: in the C interface 0 means "go on", and an int here would read as
// false. A callable that throws aborts the call too, and the call throws
// what it threw.
template <class F>
concept StatusFunction = std::invocable<F&, const Status&> &&
                         (std::is_void_v<std::invoke_result_t<F&, const Status&>> ||
                          std::same_as<std::invoke_result_t<F&, const Status&>, bool>);

namespace detail {

// What the entry points take, so that the message below, rather than an
// unmet constraint, tells about a wrong result type.
template <class F>
concept TakesStatus = std::invocable<F&, const Status&>;

template <class F>
inline constexpr bool kStatusResultOk = StatusFunction<F>;

template <class>
inline constexpr bool kRefused = false;

// A path as the library takes a name: on Windows in the ANSI code page, its
// default there (a character the code page lacks cannot be opened),
// elsewhere the path's own bytes.
inline std::string libraryName(const std::filesystem::path& path) {
#if defined(_WIN32)
    const std::wstring& wide = path.native();
    const int n = wide.empty() ? 0 : WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()),
                                                         nullptr, 0, nullptr, nullptr);
    std::string name(static_cast<size_t>(n), '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), name.data(), n, nullptr, nullptr);
    return name;
#else
    return path.string();
#endif
}

}  // namespace detail

#define ZUROZUV_CHECK_STATUS_RESULT(F)                                                                      \
    static_assert(::zurozuv::detail::kStatusResultOk<F>,                                                   \
                  "zurozuv: a status callable must return void or bool (true goes on, false aborts); an int " \
                  "result is refused, since the C interface's 0 for 'go on' would read as false and abort")

// No status callable.
struct NoStatus {
    void operator()(const Status&) const noexcept {}
};

// The bytes of a JPEG image in memory, said so: a std::string or a char
// buffer is never taken for an image on its own.
class Memory {
public:
    explicit Memory(std::span<const uint8_t> bytes) noexcept : bytes_(bytes) {}
    explicit Memory(std::span<const std::byte> bytes) noexcept
        : bytes_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}
    explicit Memory(std::string_view bytes) noexcept
        : bytes_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) {}
    std::span<const uint8_t> bytes() const noexcept { return bytes_; }

private:
    std::span<const uint8_t> bytes_;
};

// The input of a call: a file (a std::filesystem::path, or a C string naming
// it) or the bytes of a JPEG image (a byte vector or span, or Memory). A
// std::string is refused: it may hold either, so say which with
// std::filesystem::path(s) or zurozuv::Memory(s). Bytes are copied into a
// global memory block for the length of the call. An Input refers to the
// caller's bytes without copying them: it is meant to be made in the call's
// argument list, not kept.
class Input {
public:
    Input(const char* path) : path_(path) {}
    Input(const std::filesystem::path& path) : path_(detail::libraryName(path)) {}
    Input(Memory memory) noexcept : bytes_(memory.bytes()), memory_(true) {}
    Input(std::span<const uint8_t> bytes) noexcept : bytes_(bytes), memory_(true) {}
    Input(const std::vector<uint8_t>& bytes) noexcept : bytes_(bytes), memory_(true) {}
    template <class S>
        requires std::same_as<std::remove_cvref_t<S>, std::string> ||
                 std::same_as<std::remove_cvref_t<S>, std::string_view>
    Input(S&&) {
        static_assert(detail::kRefused<S>,
                      "zurozuv: a std::string may hold a file name or JPEG bytes: pass "
                      "std::filesystem::path(s) for a file, zurozuv::Memory(s) for bytes");
    }

    bool fromMemory() const noexcept { return memory_; }
    const char* path() const noexcept { return memory_ ? nullptr : path_.c_str(); }
    std::span<const uint8_t> bytes() const noexcept { return bytes_; }

private:
    std::string path_;
    std::span<const uint8_t> bytes_;
    bool memory_ = false;
};

enum class Scale : uint16_t {
    full = 0,
    half = ZOPT_HALF,
    quarter = ZOPT_QUARTER,
    eighth = ZOPT_EIGHTH,
    automatic = ZOPT_AUTO_SIZE,  // half size for images wider than 1100 or higher than 900 pixels
};

struct DecodeOptions {
    Scale scale = Scale::full;
    bool lumaOnly = false;  // decode only the first (brightness) component
    // Refuse progressive frames as ZAT_DECODE does ("Marker c2 shouldn't be
    // here!"); by default they are decoded (ZAT_DECODEEX, ZFLAG_PROGRESSIVE).
    bool baselineOnly = false;

    uint32_t flags() const noexcept { return baselineOnly ? 0u : ZFLAG_PROGRESSIVE; }

    uint16_t bits() const noexcept {
        return static_cast<uint16_t>(static_cast<uint16_t>(scale) | (lumaOnly ? ZOPT_LUMA_ONLY : 0u));
    }
};

struct PaletteEntry {
    uint8_t blue, green, red, reserved;
};
static_assert(sizeof(PaletteEntry) == 4);

// A decoded bitmap: the block the library returned, locked while the Image
// lives and freed with it. Views stay valid as long as the Image.
class Image {
public:
    static constexpr uint32_t kHeaderSize = 40;
    static constexpr uint32_t kPaletteEntries = 256;
    static constexpr uint32_t kPixelOffset = kHeaderSize + kPaletteEntries * 4;

    // Takes over a bitmap block returned by a decode entry point.
    explicit Image(Block block) : block_(std::move(block)) {
        data_ = static_cast<const uint8_t*>(GlobalLock(block_.get()));
        if (data_ == nullptr || block_.size() < kPixelOffset) {
            unlock();
            throw Error(0, "Not a bitmap block");
        }
        std::memcpy(&width_, data_ + 4, 4);
        std::memcpy(&height_, data_ + 8, 4);
    }
    Image(Image&& other) noexcept
        : block_(std::move(other.block_)),
          data_(std::exchange(other.data_, nullptr)),
          width_(std::exchange(other.width_, 0)),
          height_(std::exchange(other.height_, 0)) {}
    Image& operator=(Image&& other) noexcept {
        if (this != &other) {
            unlock();
            block_ = std::move(other.block_);
            data_ = std::exchange(other.data_, nullptr);
            width_ = std::exchange(other.width_, 0);
            height_ = std::exchange(other.height_, 0);
        }
        return *this;
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image() { unlock(); }

    int32_t width() const noexcept { return width_; }
    int32_t height() const noexcept { return height_; }
    // Bytes from one row to the next: the width rounded up to 4.
    uint32_t stride() const noexcept { return (static_cast<uint32_t>(width_) + 3u) & ~3u; }
    std::span<const PaletteEntry, kPaletteEntries> palette() const noexcept {
        return std::span<const PaletteEntry, kPaletteEntries>(
            reinterpret_cast<const PaletteEntry*>(data_ + kHeaderSize), kPaletteEntries);
    }
    // Row y (0 <= y < height()) counted from the top: width() palette indices.
    // The index is checked only where assert() checks (builds without
    // NDEBUG); rowAt() checks it always.
    std::span<const uint8_t> row(int32_t y) const noexcept {
        assert(y >= 0 && y < height_ && "zurozuv::Image::row: row index out of range");
        const auto fromBottom = static_cast<uint32_t>(height_ - 1 - y);
        return {data_ + kPixelOffset + fromBottom * stride(), static_cast<uint32_t>(width_)};
    }
    // row(y), or std::out_of_range unless 0 <= y < height().
    std::span<const uint8_t> rowAt(int32_t y) const {
        if (y < 0 || y >= height_) {
            throw std::out_of_range("zurozuv::Image::rowAt: row " + std::to_string(y) + " of an image of " +
                                    std::to_string(height_) + " rows");
        }
        return row(y);
    }
    // Every row as the bitmap stores them: bottom-up, stride() bytes each.
    std::span<const uint8_t> pixels() const noexcept {
        return {data_ + kPixelOffset, stride() * static_cast<uint32_t>(height_)};
    }
    // The whole packed bitmap: header, palette, rows.
    std::span<const uint8_t> dib() const noexcept { return {data_, block_.size()}; }
    const Block& block() const noexcept { return block_; }

private:
    void unlock() noexcept {
        if (data_ != nullptr) GlobalUnlock(block_.get());
        data_ = nullptr;
    }

    Block block_;
    const uint8_t* data_ = nullptr;
    int32_t width_ = 0;
    int32_t height_ = 0;
};

struct ImageInfo {
    uint16_t width;
    uint16_t height;
    uint16_t mode;  // ZMODE_*
};

// Margins of a crop in whole 8x8 blocks, full 16-bit values (ZAT_CROPEX).
// Where the chroma is subsampled the library rounds them down to whole MCUs.
// A progressive image is cropped into a baseline one with the kept
// coefficients, unless baselineOnly asks for ZAT_CROPEX's refusal.
struct Margins {
    uint16_t left = 0, top = 0, right = 0, bottom = 0;
    bool baselineOnly = false;
    uint32_t flags() const noexcept { return baselineOnly ? 0u : ZFLAG_PROGRESSIVE; }
};

namespace detail {

struct CallState {
    void* function = nullptr;
    bool (*invoke)(void*, const Status&) = nullptr;
    bool failed = false;
    uint16_t errorCode = 0;
    int systemError = 0;  // errno when the library reported the error
    bool sawHeader = false;
    std::string message;
    std::exception_ptr exception;
};

// The system's reason a file cannot be read (or, with writing, created):
// what the file system says of the file or of its folder; "" when it finds
// nothing wrong, where fallback (an errno value, or 0) speaks if it can.
inline std::string systemReason(const std::filesystem::path& file, bool writing, int fallback) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!writing) {
        const fs::file_status st = fs::status(file, ec);
        if (ec) return ec.message();
        if (fs::is_directory(st)) return std::make_error_code(std::errc::is_a_directory).message();
        errno = 0;
        if (std::FILE* f = std::fopen(file.string().c_str(), "rb")) {
            std::fclose(f);
        } else if (errno != 0) {
            return std::generic_category().message(errno);
        }
    } else {
        const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
        const fs::file_status st = fs::status(folder, ec);
        if (ec) return ec.message();
        if (!fs::is_directory(st)) return std::make_error_code(std::errc::not_a_directory).message();
        if (fs::is_directory(fs::status(file, ec))) return std::make_error_code(std::errc::is_a_directory).message();
    }
    return fallback != 0 ? std::generic_category().message(fallback) : std::string();
}

inline CallState*& currentCall() noexcept {
    thread_local CallState* current = nullptr;
    return current;
}

inline uint16_t ZUROZUV_CALLBACK statusTrampoline(uint16_t kind, uint16_t code, uintptr_t value) noexcept {
    CallState* state = currentCall();
    if (state == nullptr) return 0;
    if (kind == ZSTATUS_HEADER) state->sawHeader = true;
    if (kind == ZSTATUS_ERROR && !state->failed) {
        state->systemError = errno;
        state->failed = true;
        state->errorCode = static_cast<uint16_t>(code & 0xFF);
        try {
            state->message = reinterpret_cast<const char*>(value);
        } catch (...) {
            state->message.clear();
        }
    }
    if (state->exception) return 1;
    if (state->invoke == nullptr) return 0;
    try {
        return state->invoke(state->function, Status{kind, code, value}) ? 0 : 1;
    } catch (...) {
        state->exception = std::current_exception();
        return 1;
    }
}

// One call's status routing: installed for the length of the C call and
// restored after it, so that nested calls find their own callable.
template <class F>
class Call {
public:
    explicit Call(F& function) : previous_(currentCall()) {
        if constexpr (!std::is_same_v<std::remove_cvref_t<F>, NoStatus>) {
            state_.function = const_cast<void*>(static_cast<const void*>(std::addressof(function)));
            state_.invoke = [](void* f, const Status& status) -> bool {
                F& callable = *static_cast<std::remove_reference_t<F>*>(f);
                if constexpr (std::is_void_v<std::invoke_result_t<F&, const Status&>>) {
                    std::invoke(callable, status);
                    return true;
                } else {
                    return static_cast<bool>(std::invoke(callable, status));
                }
            };
        } else {
            (void)function;
        }
        currentCall() = &state_;
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() { restore(); }

    static StatusCallback procedure() noexcept { return &statusTrampoline; }

    // After the C call: throws what the callable threw, or the library's
    // error when the call failed. A file the library could not open or
    // write (input, or output when the call writes one) gets its path and
    // the system's reason.
    void finish(bool succeeded, const char* input = nullptr, const std::string& output = {}) {
        restore();
        if (state_.exception) std::rethrow_exception(state_.exception);
        if (succeeded) return;
        const std::string message =
            state_.failed && !state_.message.empty() ? state_.message : std::string("Call failed");
        const bool openFailed = state_.errorCode == ZERR_OPEN;
        // The library names the input it cannot open, and not the output.
        const bool outputFailed =
            !output.empty() && ((openFailed && (input == nullptr || message.find(input) == std::string::npos)) ||
                                (state_.errorCode == ZERR_EOF_OR_WRITE && message.rfind("Can't write", 0) == 0));
        if (outputFailed) throw Error(state_.errorCode, message, output, systemReason(output, true, state_.systemError));
        if (openFailed && input != nullptr) {
            throw Error(state_.errorCode, message, input, systemReason(input, false, state_.systemError));
        }
        throw Error(state_.errorCode, message);
    }

    bool sawHeader() const noexcept { return state_.sawHeader; }
    bool failed() const noexcept { return state_.failed; }

private:
    void restore() noexcept {
        if (!restored_) currentCall() = previous_;
        restored_ = true;
    }

    CallState state_;
    CallState* previous_;
    bool restored_ = false;
};

// The input as the C entry points take it: a file name, or a block holding
// the bytes.
struct Source {
    explicit Source(const Input& input)
        : file(input.path()),
          block(input.fromMemory() ? Block::copyOf(input.bytes()) : Block()),
          size(static_cast<uint32_t>(input.bytes().size())) {}
    const char* file;
    Block block;
    uint32_t size;
};

}  // namespace detail

// Decodes a JPEG file or image in memory into an 8-bit bitmap.
template <detail::TakesStatus F = NoStatus>
Image decode(const Input& input, DecodeOptions options = {}, F&& status = {}) {
    ZUROZUV_CHECK_STATUS_RESULT(F);
    detail::Source source(input);
    detail::Call<F> call(status);
    Block bitmap(ZAT_DECODEEX(source.file, source.block.get(), source.size, options.bits(), options.flags(), 0,
                              call.procedure()));
    call.finish(bitmap.get() != 0, source.file);
    return Image(std::move(bitmap));
}

// Width, height and sampling mode of a JPEG file or image in memory,
// progressive ones included unless baselineOnly is set. The info entry
// points give no message; after a failure the image is read again by a
// decode that stops at its header, whose error says why (a file that cannot
// be opened, a progressive frame under baselineOnly, ...).
inline ImageInfo info(const Input& input, bool baselineOnly = false) {
    detail::Source source(input);
    ImageInfo result{0, 0, 0};
    const uint32_t flags = baselineOnly ? 0u : ZFLAG_PROGRESSIVE;
    const int16_t r = ZAT_INFOEX(source.file, source.block.get(), source.size, flags, &result.width, &result.height,
                                 &result.mode);
    if (r == 0) return result;
    auto stopAtHeader = [](const Status& s) { return s.kind != ZSTATUS_HEADER; };
    detail::Call<decltype(stopAtHeader)&> call(stopAtHeader);
    Block probe(ZAT_DECODEEX(source.file, source.block.get(), source.size, 0, flags, 0, call.procedure()));
    // A decode that got as far as the header tells nothing of the failure.
    if (call.sawHeader() || !call.failed()) {
        call.finish(true);
        throw Error(0, "No image information");
    }
    call.finish(false, source.file);
    throw Error(0, "No image information");
}

// A lossless crop into memory: the bytes of the cropped JPEG image.
template <detail::TakesStatus F = NoStatus>
std::vector<uint8_t> crop(const Input& input, Margins margins, F&& status = {}) {
    ZUROZUV_CHECK_STATUS_RESULT(F);
    detail::Source source(input);
    const uint16_t rect[4] = {margins.left, margins.top, margins.right, margins.bottom};
    uint32_t size = 0;
    detail::Call<F> call(status);
    Block output(ZAT_CROPFLAGS(source.file, source.block.get(), source.size, margins.flags(), 0, rect, nullptr, &size,
                               call.procedure()));
    call.finish(output.get() != 0, source.file);
    const auto* data = static_cast<const uint8_t*>(GlobalLock(output.get()));
    if (data == nullptr) throw Error(0, "Call failed");
    std::vector<uint8_t> bytes;
    try {
        bytes.assign(data, data + size);
    } catch (...) {
        GlobalUnlock(output.get());
        throw;
    }
    GlobalUnlock(output.get());
    return bytes;
}

// A lossless crop into a file, which is replaced only when the crop succeeds.
template <detail::TakesStatus F = NoStatus>
void crop(const Input& input, Margins margins, const std::filesystem::path& output, F&& status = {}) {
    ZUROZUV_CHECK_STATUS_RESULT(F);
    detail::Source source(input);
    const uint16_t rect[4] = {margins.left, margins.top, margins.right, margins.bottom};
    const std::string outPath = detail::libraryName(output);
    detail::Call<F> call(status);
    const ZHANDLE r =
        ZAT_CROPFLAGS(source.file, source.block.get(), source.size, margins.flags(), 0, rect, outPath.c_str(), nullptr,
                      call.procedure());
    call.finish(r != 0, source.file, outPath);  // 1 or 0
}

inline uint16_t version() noexcept { return ZAT_VERSION(); }

// Sets a process-wide limit (ZLIMIT_MEMORY_MB, ZLIMIT_THREADS) and returns
// the previous value.
inline uint32_t setLimit(uint16_t which, uint32_t value) noexcept { return ZAT_SETLIMIT(which, value); }

}  // namespace zurozuv

#endif
