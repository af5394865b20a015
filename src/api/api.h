// Entry points of the library that the public header does not carry.
#pragma once

#include <cstdint>

namespace zurozuv {

// The library's initialisation, run once by the platform's start-up when the
// library is loaded: the instance, the data segment, the size of the local
// heap and the command line. Returns 1, accepting the load.
uint16_t libraryInit(uint16_t instance, uint16_t dataSegment, uint16_t heapSize, const char* cmdLine);

}  // namespace zurozuv
