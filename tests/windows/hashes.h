/* The cases of hashes.c, for the Windows test program that runs them too. */
#ifndef ZUROZUV_TESTS_HASHES_H
#define ZUROZUV_TESTS_HASHES_H

#include <stdint.h>
#include <stdio.h>

#include "zurozuv.h"

#define kHashStart 0xcbf29ce484222325ull

uint64_t hashBytes(uint64_t h, const void* data, size_t n);
unsigned char* readWhole(const char* path, uint32_t* size);
ZHANDLE blockOf(const unsigned char* data, uint32_t size);
void runCases(FILE* out, const char* outDir, int count, char** paths);

#endif
