// What the library takes from the operating system itself: pages of memory,
// files by their native handles, names in the file system, and threads. This
// header is the whole of it; host_posix.cpp implements it over POSIX, and
// another operating system needs another implementation of this interface
// and nothing else. Everything above the host layer reaches the system
// through here or through platform.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zurozuv.h"

namespace zurozuv::host {

// Pages: anonymous, private, zero-filled memory in whole pages.
size_t pageSize();
// nullptr on failure. With populate the pages are backed at once, which
// costs far less than a fault for each on first use.
void* mapPages(size_t bytes, bool populate);
void unmapPages(void* pages, size_t bytes);
// The contents are no longer needed; the pages stay mapped (and read as
// zero, or as they were, until written again).
void discardPages(void* pages, size_t bytes);
// Backs the pages for writing now, where the system can; false where it
// cannot (the pages then come with the first writes).
bool populatePages(void* pages, size_t bytes);

// Files by native handle; kNoFile is never a valid one.
using NativeFile = intptr_t;
inline constexpr NativeFile kNoFile = -1;
// An existing file that is not a directory, for reading.
NativeFile openForReading(const char* path);
// Created, or emptied when it exists, for writing.
NativeFile createTruncated(const char* path);
// A directory, held for the calls below that name a file in it: they reach
// it wherever it has been moved to meanwhile. Closed with closeFile.
NativeFile openDirectory(const char* path);
// Created under name in directory dir only when nothing is there (never
// through a symbolic link), with the given permission bits; kNoFile on
// failure, and then *existed tells whether something was there already.
NativeFile createNewIn(NativeFile dir, const char* name, unsigned permissions, bool* existed);
// At most count bytes from the file's position: the number read, 0 at the
// end, -1 on failure. An interrupted call is retried here.
int64_t readSome(NativeFile f, void* buffer, size_t count);
int64_t writeSome(NativeFile f, const void* buffer, size_t count);
// Reads at an offset without moving the file's position; as readSome.
int64_t readAt(NativeFile f, void* buffer, size_t count, uint64_t offset);
bool closeFile(NativeFile f);
// The size of a regular file; false for anything else (a pipe, a device).
bool regularFileSize(NativeFile f, uint64_t* size);
void setPermissions(NativeFile f, unsigned permissions);
// Gives the file to owner and group where the caller may (root may); false
// where it may not, or the system has no owners.
bool setOwner(NativeFile f, uint32_t owner, uint32_t group);

// Names in the file system.
enum class PathKind { Missing, Regular, Directory, Other, Unknown };
struct PathInfo {
    PathKind kind;
    bool writable;         // for Regular and Other: the caller may write it
    unsigned permissions;  // for Regular
    uint32_t owner;        // for Regular: its owner and group, where the system has them
    uint32_t group;
};
PathInfo pathInfo(const char* path);
// Where path is a symbolic link, the absolute name of the file it leads to,
// in out (capacity bytes with the terminator); false otherwise.
bool resolveLink(const char* path, char* out, size_t capacity);
// Replaces `to` with `from` in one step, both names in directory dir.
bool renameIn(NativeFile dir, const char* from, const char* to);
void removeIn(NativeFile dir, const char* name);
// The directory separators of a path, for splitting off its last name.
bool isSeparator(char c);
uint32_t processId();

// Threads.
struct Thread {
    uintptr_t id;
    void* stack;  // the stack's own mapping where the host layer made one, else nullptr
    size_t stackBytes;
};
// false when the system has no thread (or stack) to give. The thread's
// stack goes back to the system when it is joined, not into a cache, so
// that a thread the library retires frees its memory.
bool startThread(Thread* thread, void* (*main)(void*), void* arg, size_t stackBytes);
void joinThread(Thread thread);
// Threads of the whole machine that are running or ready to run now, this
// one included; 0 where the system does not tell.
uint32_t runnableThreads();
// Sleeps for about this many microseconds.
void sleepMicroseconds(uint32_t microseconds);
// Names the calling thread for debuggers and profilers, where the system can.
void nameThisThread(const char* name);
// Gives the processor to another thread that is ready to run.
void yieldThread();
// Whether threads still running when the process ends may be joined from a
// static object's destructor. In a Windows DLL that destructor runs under the
// loader lock, after the system has ended every other thread.
bool joinThreadsAtExit();
// Runs prepare before a fork, parent and child after it, where processes fork.
void onFork(void (*prepare)(), void (*parent)(), void (*child)());

#if defined(_WIN32)
// The system's own moveable, zero-filled global blocks, which the caller
// reads and frees with the system's functions; the handle is the system's.
ZHANDLE allocBlock(uint32_t size);
ZHANDLE reallocBlock(ZHANDLE block, uint32_t size);  // the new bytes zero-filled
void* lockBlock(ZHANDLE block);
bool unlockBlock(ZHANDLE block);  // whether locks remain
bool freeBlock(ZHANDLE block);  // false for a handle that names no block
uint32_t blockSize(ZHANDLE block);
uint32_t blockLocks(ZHANDLE block);

// The window system's cursor and dialogs.
uintptr_t systemCursor(uint16_t id);
uintptr_t setSystemCursor(uintptr_t cursor);  // the previous one
void endSystemDialog(ZHWND dialog, int16_t result);

// Whether file names are UTF-8 instead of the ANSI code page.
void setUtf8Paths(bool utf8);
#endif

}  // namespace zurozuv::host
