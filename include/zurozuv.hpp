// zurozuv: a header-only C++20 interface over the C interface of zurozuv.h.
//
//   zurozuv::Image image = zurozuv::decode("photo.jpg", {.scale = zurozuv::Scale::half});
//   for (int32_t y = 0; y < image.height(); ++y) use(image.row(y));  // top row first
//
// Failures are thrown as zurozuv::Error, carrying the library's error code and
// message. Exceptions stay on this side of the C interface: the status
// procedure handed to the library catches everything the caller's callable
// throws, aborts the call, and the exception is thrown again once the C call
// has returned.
//
// The C status procedure has no user pointer, so the callable of a call is
// found through a thread-local pointer that each call sets and restores: a
// callable may itself decode (on the same thread), and calls on different
// threads do not see each other's callables.
#ifndef ZUROZUV_HPP
#define ZUROZUV_HPP

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "zurozuv.h"

namespace zurozuv {

// A failed call: code() is the library's error code (ZERR_*), what() its
// message (with the trailing newline the library gives it). Code 0 means the
// library failed without a message: ZAT_INFO never gives one, nor does a
// restart interval segment of a wrong length.
class Error : public std::runtime_error {
public:
    Error(uint16_t code, const std::string& message) : std::runtime_error(message), code_(code) {}
    uint16_t code() const noexcept { return code_; }

private:
    uint16_t code_;
};

// An owning handle of a global memory block: frees it with GlobalFree when
// destroyed. Movable, not copyable.
class Block {
public:
    Block() noexcept = default;
    explicit Block(ZHANDLE handle) noexcept : handle_(handle) {}
    Block(Block&& other) noexcept : handle_(std::exchange(other.handle_, 0)) {}
    Block& operator=(Block&& other) noexcept {
        if (this != &other) reset(std::exchange(other.handle_, 0));
        return *this;
    }
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { reset(); }

    // A new moveable block holding a copy of bytes; throws Error on failure.
    static Block copyOf(std::span<const uint8_t> bytes) {
        if (bytes.size() > UINT32_MAX) throw Error(ZERR_MEMORY, "Out of memory\n");
        Block block(GlobalAlloc(ZGMEM_MOVEABLE, static_cast<uint32_t>(bytes.size())));
        void* data = block ? GlobalLock(block.get()) : nullptr;
        if (data == nullptr) throw Error(ZERR_MEMORY, "Out of memory\n");
        if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
        GlobalUnlock(block.get());
        return block;
    }

    ZHANDLE get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != 0; }
    uint32_t size() const noexcept { return handle_ != 0 ? GlobalSize(handle_) : 0; }
    // Gives up ownership: the caller frees the block.
    ZHANDLE release() noexcept { return std::exchange(handle_, 0); }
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

// A status callable takes a const Status& and returns nothing, or a value
// that converts to bool: false aborts the call (for header and progress
// calls; the library then reports "Aborted!\n"). A callable that throws
// aborts the call too, and the call throws what it threw.
template <class F>
concept StatusFunction =
    std::invocable<F&, const Status&> &&
    (std::is_void_v<std::invoke_result_t<F&, const Status&>> ||
     std::convertible_to<std::invoke_result_t<F&, const Status&>, bool>);

// No status callable.
struct NoStatus {
    void operator()(const Status&) const noexcept {}
};

// The input of a call: a file name or the bytes of a JPEG image. Bytes are
// copied into a global memory block for the length of the call. An Input
// refers to the caller's bytes without copying them: it is meant to be made
// in the call's argument list, not kept.
class Input {
public:
    Input(const char* path) : path_(path) {}
    Input(const std::string& path) : path_(path) {}
    Input(const std::filesystem::path& path) : path_(path.string()) {}
    Input(std::span<const uint8_t> bytes) : bytes_(bytes), memory_(true) {}
    Input(const std::vector<uint8_t>& bytes) : bytes_(bytes), memory_(true) {}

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
            throw Error(0, "Not a bitmap block\n");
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
    std::span<const uint8_t> row(int32_t y) const noexcept {
        const auto fromBottom = static_cast<uint32_t>(height_ - 1 - y);
        return {data_ + kPixelOffset + fromBottom * stride(), static_cast<uint32_t>(width_)};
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
struct Margins {
    uint16_t left = 0, top = 0, right = 0, bottom = 0;
};

namespace detail {

struct CallState {
    void* function = nullptr;
    bool (*invoke)(void*, const Status&) = nullptr;
    bool failed = false;
    uint16_t errorCode = 0;
    std::string message;
    std::exception_ptr exception;
};

inline CallState*& currentCall() noexcept {
    thread_local CallState* current = nullptr;
    return current;
}

inline uint16_t statusTrampoline(uint16_t kind, uint16_t code, uintptr_t value) noexcept {
    CallState* state = currentCall();
    if (state == nullptr) return 0;
    if (kind == ZSTATUS_ERROR && !state->failed) {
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
    // error when the call failed.
    void finish(bool succeeded) {
        restore();
        if (state_.exception) std::rethrow_exception(state_.exception);
        if (!succeeded) {
            throw Error(state_.errorCode, state_.failed && !state_.message.empty() ? state_.message
                                                                                    : std::string("Call failed\n"));
        }
    }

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
template <StatusFunction F = NoStatus>
Image decode(const Input& input, DecodeOptions options = {}, F&& status = {}) {
    detail::Source source(input);
    detail::Call<F> call(status);
    Block bitmap(JPEG_DECODE(source.file, source.block.get(), source.size, options.bits(), 0, call.procedure()));
    call.finish(bitmap.get() != 0);
    return Image(std::move(bitmap));
}

// Width, height and sampling mode of a JPEG file or image in memory.
inline ImageInfo info(const Input& input) {
    detail::Source source(input);
    ImageInfo result{0, 0, 0};
    const int16_t r = input.fromMemory()
                          ? ZAT_INFOMEM(source.block.get(), source.size, &result.width, &result.height, &result.mode)
                          : ZAT_INFO(source.file, &result.width, &result.height, &result.mode);
    if (r != 0) throw Error(0, "No image information\n");
    return result;
}

// A lossless crop into memory: the bytes of the cropped JPEG image.
template <StatusFunction F = NoStatus>
std::vector<uint8_t> crop(const Input& input, Margins margins, F&& status = {}) {
    detail::Source source(input);
    const uint16_t rect[4] = {margins.left, margins.top, margins.right, margins.bottom};
    uint32_t size = 0;
    detail::Call<F> call(status);
    Block output(ZAT_CROPEX(source.file, source.block.get(), source.size, 0, rect, nullptr, &size, call.procedure()));
    call.finish(output.get() != 0);
    const auto* data = static_cast<const uint8_t*>(GlobalLock(output.get()));
    if (data == nullptr) throw Error(0, "Call failed\n");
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
template <StatusFunction F = NoStatus>
void crop(const Input& input, Margins margins, const std::filesystem::path& output, F&& status = {}) {
    detail::Source source(input);
    const uint16_t rect[4] = {margins.left, margins.top, margins.right, margins.bottom};
    const std::string outPath = output.string();
    detail::Call<F> call(status);
    const uint16_t r =
        ZAT_CROPEX(source.file, source.block.get(), source.size, 0, rect, outPath.c_str(), nullptr, call.procedure());
    call.finish(r == 1);
}

inline uint16_t version() noexcept { return ZAT_VERSION(); }

// Sets a process-wide limit (ZLIMIT_MEMORY_MB, ZLIMIT_THREADS) and returns
// the previous value.
inline uint32_t setLimit(uint16_t which, uint32_t value) noexcept { return ZAT_SETLIMIT(which, value); }

}  // namespace zurozuv

#endif
