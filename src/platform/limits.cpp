// The process-wide limits a caller may set for the calls that follow. Their
// first values come from the environment, read once when a limit is first
// needed.
#include <atomic>
#include <cstdlib>

#include "platform/host.h"
#include "platform/platform.h"

namespace zurozuv {

namespace {

uint32_t fromEnvironment(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text, &end, 10);
    // Anything but a plain number leaves the default.
    if (end == text || *end != '\0' || text[0] == '-') return 0;
    return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value);
}

struct Limits {
    std::atomic<uint32_t> memoryMb{fromEnvironment("ZUROZUV_MEMORY_MB")};
    std::atomic<uint32_t> threads{fromEnvironment("ZUROZUV_THREADS")};
#if defined(_WIN32)
    std::atomic<uint32_t> utf8Paths{0};
#endif
};

// Made on first use rather than at load, so that a caller's own static
// initialisers may set a limit before this file's have run.
Limits& limits() {
    static Limits instance;
    return instance;
}

// A fork while another thread is making the limits would leave the child a
// guard that no thread of its own ever releases: the forking thread finishes
// (or waits for) the first use before the process is copied.
void limitsBeforeFork() { (void)limits(); }
[[maybe_unused]] const bool limitsForkHandler = (host::onFork(limitsBeforeFork, nullptr, nullptr), true);

std::atomic<uint32_t>* limitOf(uint16_t which) {
    switch (which) {
        case ZLIMIT_MEMORY_MB: return &limits().memoryMb;
        case ZLIMIT_THREADS: return &limits().threads;
#if defined(_WIN32)
        case ZLIMIT_UTF8_PATHS: return &limits().utf8Paths;
#endif
        default: return nullptr;
    }
}

}  // namespace

uint32_t exchangeLimit(uint16_t which, uint32_t value) {
    std::atomic<uint32_t>* limit = limitOf(which);
    if (limit == nullptr) return kUnknownLimit;
#if defined(_WIN32)
    if (which == ZLIMIT_UTF8_PATHS) host::setUtf8Paths(value != 0);
#endif
    return limit->exchange(value);
}

uint32_t currentLimit(uint16_t which) {
    const std::atomic<uint32_t>* limit = limitOf(which);
    return limit == nullptr ? 0 : limit->load(std::memory_order_relaxed);
}

}  // namespace zurozuv
