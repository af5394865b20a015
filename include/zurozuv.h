/* zurozuv: baseline JPEG decoding to 8-bit device-independent bitmaps,
 * image information and lossless block crops. C interface.
 *
 * Memory. Bitmaps and crop output come back as handles of global memory
 * blocks (ZHANDLE, 16 bits, 0 = none). The caller owns every block it is
 * given: it reads one with GlobalLock/GlobalUnlock and frees it with
 * GlobalFree. Input images in memory are blocks the caller allocated with
 * GlobalAlloc; the library locks them for the length of a call and leaves
 * them to the caller. At most 65,535 blocks are live at once, process-wide;
 * past that GlobalAlloc returns 0, and a call that needs a block fails as
 * on any failed allocation ("Out of memory\n" where it reports one).
 *
 * Status procedure. The decode and crop entry points take a StatusCallback,
 * or 0 for none; without one no call of any kind is made and failures are
 * silent (only the result tells). With one, a call makes these calls, all on
 * the calling thread and before the call returns:
 *   kind ZSTATUS_HEADER (0), once the frame header is read: code = sampling
 *     mode (ZMODE_*) | scale bits (ZSCALE_*; 0 at full size), no tag bits;
 *     value = output width << 16 | output height (a crop: the new size).
 *   kind ZSTATUS_PROGRESS (1): code = tag bits | phase (ZPHASE_DECODE while
 *     decoding or cropping, ZPHASE_PALETTE, ZPHASE_MAPPING for colour images);
 *     value = percentage, truncated, and reaching 100 seldom if ever. With H
 *     the output height: decoding, after every 64 finished rows while rows
 *     remain, (r + 1) * 100 / H for r = 64, 128, ... rows done (no report
 *     when H <= 64); palette, one report of 0 at its start; mapping, after
 *     bitmap rows i = 0, 64, 128, ... (from the bottom), i * 100 / H;
 *     cropping, after every 8 finished block rows while kept rows remain,
 *     b * 100 / B for b = 8, 16, ... of the B block rows of the image padded
 *     to whole MCUs.
 *   kind ZSTATUS_ERROR (2), once per failure where it is detected: code =
 *     tag bits | error code (ZERR_*); value = address of the zero-terminated
 *     message (texts beside the ZERR_* codes), valid only during the status
 *     call: copy it to keep it. ZERR_BAD_DRI fails without an error call.
 * A nonzero answer to a header or progress call aborts the call: the status
 * procedure then receives ZERR_ABORTED, "Aborted!\n", and the call fails.
 * The answer to an error call is ignored.
 *
 * Tag. The 32-bit tag of an entry point lets one status procedure tell calls
 * apart: bits 8 to 14 of its high word, (tag >> 16) & 0x7F00, are ORed into
 * the code of every progress and error call; the rest of the tag is unused.
 *
 * From inside a status procedure any library call may be made, including
 * another decode, info or crop; it runs on the same thread, with its own
 * status procedure, and returns before the outer call goes on. What must not
 * happen there is freeing a block the outer call is reading (its input).
 *
 * Threads. Every function may be called from any number of threads at once,
 * and each call gives the same results and status calls as it would alone.
 * A block allocated on one thread may be locked, read and freed on another
 * (decoding on a worker thread and displaying on the interface thread is
 * the normal use); two threads may read the same input block at once. A
 * block must not be freed while another thread's call is reading it.
 * ZAT_INFO's destinations are written only by that call, on its thread.
 *
 * Limits. ZAT_SETLIMIT sets process-wide limits for the calls that start
 * after it. The environment variables ZUROZUV_MEMORY_MB and ZUROZUV_THREADS
 * (decimal numbers) give the initial values of ZLIMIT_MEMORY_MB and
 * ZLIMIT_THREADS; unset, or anything but a number, means 0.
 *
 * Input. Bytes before the first marker are skipped, but only within the
 * first 1 MiB (1,048,576 bytes) of the input: an input with no marker there
 * is treated as if it ended there ("Unexpected EOF\n", then "File doesn't
 * look like a JPEG\n", ZERR_NOT_JPEG), so that a device or a huge file of
 * zeros is refused at once instead of being read to its end. */
#ifndef ZUROZUV_H
#define ZUROZUV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* On Windows the library is zurozuv.dll: its memory blocks are the system's
 * own (HGLOBAL, from kernel32's GlobalAlloc with GMEM_MOVEABLE; the
 * application, which includes <windows.h>, uses kernel32's GlobalLock,
 * GlobalSize and GlobalFree on them), the entry points use the system's
 * calling convention (WINAPI) and the status procedure is a CALLBACK.
 * Elsewhere both conventions are the platform's default and the library
 * exports its own Global* functions. */
#if defined(_WIN32)
#include <windef.h>
#define ZUROZUV_API
#define ZUROZUV_CALL WINAPI
#define ZUROZUV_CALLBACK CALLBACK
typedef HGLOBAL ZHANDLE; /* global memory handle, NULL = none */
typedef HWND ZHWND;      /* window handle */
#else
#if defined(__GNUC__)
#define ZUROZUV_API __attribute__((visibility("default")))
#else
#define ZUROZUV_API
#endif
#define ZUROZUV_CALL
#define ZUROZUV_CALLBACK
typedef uint16_t ZHANDLE; /* global memory handle, 0 = none */
typedef uint16_t ZHWND;   /* window handle */
#endif
/* The caller's status procedure: see above. Returns nonzero to abort. */
typedef uint16_t(ZUROZUV_CALLBACK* StatusCallback)(uint16_t kind, uint16_t code, uintptr_t value);

/* Option bits of the decode entry points. The size bits are tested in the
 * order AUTO, HALF, QUARTER, EIGHTH; the first one set decides. */
#define ZOPT_AUTO_SIZE 0x02u
#define ZOPT_HALF 0x01u
#define ZOPT_QUARTER 0x40u
#define ZOPT_EIGHTH 0x80u
/* A grey picture: a one-component image is unaffected; a YCbCr image gives
 * its first (brightness) component alone, each sample s as the grey level
 * (s + 128 limited to 0..255) >> 1; an RGB-coded image gives the grey of its
 * three samples: with R, G and B each sample + 128 limited to 0..255, the
 * level is (19595 R + 38470 G + 7471 B + 32768) >> 17, that is the weights
 * 0.299, 0.587 and 0.114 with 16 fraction bits, rounded to 0..255, then
 * halved. Either way the bitmap has the 128-level grey palette.
 *
 * RGB-coded images. A three-component image is taken as RGB (no colour
 * conversion; everything else, sizes, sampling and colour reduction, as for
 * YCbCr) when it has no JFIF APP0 segment and either an Adobe APP14 segment
 * with transform 0, or no Adobe segment and the component ids 82, 71, 66
 * ('R', 'G', 'B'). Only segments before the frame header count. Anything
 * else is YCbCr. */
#define ZOPT_LUMA_ONLY 0x04u

/* Status procedure kinds. */
#define ZSTATUS_HEADER 0u   /* code: sampling mode | scale bits; value: width << 16 | height */
#define ZSTATUS_PROGRESS 1u /* code: tag bits | phase; value: percent */
#define ZSTATUS_ERROR 2u    /* code: tag bits | error code; value: address of the message */

/* Progress phases (low bits of a progress code). */
#define ZPHASE_DECODE 0u
#define ZPHASE_PALETTE 1u
#define ZPHASE_MAPPING 2u
#define ZPHASE_SCANS 3u /* ZAT_DECODEEX of a progressive frame; value: scans done */

/* Scale bits of the header code. */
#define ZSCALE_HALF 8u
#define ZSCALE_QUARTER 16u
#define ZSCALE_EIGHTH 32u

/* Sampling modes. */
#define ZMODE_GREY 0u
#define ZMODE_H2V1 1u
#define ZMODE_H2V2 2u
#define ZMODE_H1V1 3u

/* Error codes (low bits of an error code). */
#define ZERR_NOT_JPEG 1u           /* "File doesn't look like a JPEG\n" */
#define ZERR_OPEN 2u               /* "File %s can't be opened\n", "File can't be opened\n" */
#define ZERR_EOF_OR_WRITE 3u       /* "Unexpected EOF\n", "Can't write file\n" */
#define ZERR_MEMORY 4u             /* "Out of memory\n" */
#define ZERR_VIDEO_FORMAT 5u       /* "File has a funny video format\n" */
#define ZERR_SCAN_COMPONENT 6u     /* "File has a funny scan component\n" */
#define ZERR_MARKER 7u             /* "Marker %2x shouldn't be here!\n" */
#define ZERR_RST 8u                /* "RST %2x expected. Got %2x instead!\n" */
#define ZERR_PRECISION 9u          /* "%d-bit precision not supported!\n" */
#define ZERR_ABORTED 10u           /* "Aborted!\n" */
#define ZERR_CORRUPT_HUFFMAN 11u   /* "Corrupt Huffman data\n" */
#define ZERR_CROP_EMPTY 12u        /* "Crop leaves no block\n" */
#define ZERR_UNDEFINED_TABLE 13u   /* "Scan uses an undefined Huffman table\n" */
#define ZERR_DC_NO_CODE 14u        /* "DC difference has no code\n" */
#define ZERR_NO_IMAGE 15u          /* "File has no image\n" */
#define ZERR_BAD_DRI 255u          /* restart interval segment of a wrong length; no message */

/* Global memory flags. */
#define ZGMEM_MOVEABLE 0x0002u
#define ZGMEM_ZEROINIT 0x0040u

#define ZAT_VERSION_NUMBER 0x0200u /* major number in the high byte, minor in the low */

/* Limits of ZAT_SETLIMIT. */
/* Bytes of global memory that one call may hold at once, in MB; 0 = no limit.
 * An allocation past it fails as a failed allocation does ("Out of memory\n"
 * where the call reports one). */
#define ZLIMIT_MEMORY_MB 1u
/* The most threads one call may use, the calling thread included; 0 = as
 * many as the machine has processors free when the call starts (all of them
 * on an idle machine, only the calling thread on a saturated one). Whatever
 * the value, status procedures are called on the calling thread only, and
 * the results and status calls are the same. */
#define ZLIMIT_THREADS 2u
#if defined(_WIN32)
/* How the library reads file names on Windows: 0 (the initial value) in the
 * ANSI code page, as the system's own ...A functions take them; 1 in UTF-8.
 * Names of any length and in any script work either way, as far as the code
 * page can spell them. */
#define ZLIMIT_UTF8_PATHS 3u
#endif

/* Decodes a JPEG file into a bitmap at 8 bits per pixel.
 *   fileName    zero-terminated name of the file
 *   options     ZOPT_* bits: at most one size (the first of AUTO, HALF,
 *               QUARTER, EIGHTH that is set; none = full size; AUTO = half
 *               size for images wider than 1100 or higher than 900 pixels),
 *               and ZOPT_LUMA_ONLY; other bits are ignored
 *   tag         see "Tag" above
 *   statusProc  status procedure, or 0
 * Returns the handle of a new, unlocked global block, or 0 after a failure
 * (reported by an error call). The block holds a packed device-independent
 * bitmap: a 40-byte BITMAPINFOHEADER (width, positive height, 1 plane, 8 bits
 * per pixel), 256 RGBQUAD palette entries (blue, green, red, 0), then the rows
 * bottom-up, each padded to a multiple of 4 bytes; GlobalSize gives its exact
 * size. Grey images get 128 grey levels, colour images at most 255 colours.
 * The caller owns the block and frees it with GlobalFree.
 * Status calls: one header call, progress while decoding (after every 64
 * output rows), for colour images progress of the palette and mapping
 * phases, and an error call on failure. */
ZUROZUV_API ZHANDLE ZUROZUV_CALL ZAT_DECODE(const char* fileName, uint16_t options, uint32_t tag, StatusCallback statusProc);

/* Decodes a JPEG image held in the global block hMem (allocated by the caller
 * with GlobalAlloc), reading at most memSize bytes of it and never past its
 * end. The block is locked during the call and stays the caller's; an invalid
 * handle fails without a status call. Otherwise as ZAT_DECODE. */
ZUROZUV_API ZHANDLE ZUROZUV_CALL ZAT_DECODEMEM(ZHANDLE hMem, uint32_t memSize, uint16_t options, uint32_t tag,
                                  StatusCallback statusProc);

/* Width and height in pixels and sampling mode (ZMODE_*) of a JPEG file,
 * read from its first frame header without decoding. Returns 0 and stores the
 * three values through the pointers that are not NULL, or returns -1 and
 * stores nothing. Makes no status call: a failure gives no message. It
 * allocates, for a moment, the memory a full-size bitmap would take, so it
 * fails where that allocation fails (ZLIMIT_MEMORY_MB included). */
ZUROZUV_API int16_t ZUROZUV_CALL ZAT_INFO(const char* fileName, uint16_t* widthOut, uint16_t* heightOut, uint16_t* modeOut);

/* As ZAT_INFO, for an image in the global block hMem of memSize bytes (as
 * ZAT_DECODEMEM reads it). */
ZUROZUV_API int16_t ZUROZUV_CALL ZAT_INFOMEM(ZHANDLE hMem, uint32_t memSize, uint16_t* widthOut, uint16_t* heightOut,
                                uint16_t* modeOut);

/* Flags of the extension entry points ZAT_DECODEEX and ZAT_INFOEX. Bits not
 * listed are reserved and must be 0 (a call with one of them set fails).
 * ZFLAG_PROGRESSIVE accepts progressive frames (SOF2: Huffman-coded, 8-bit,
 * the layouts of baseline frames); without it they are refused as by
 * ZAT_DECODE, "Marker c2 shouldn't be here!\n" (ZERR_MARKER). */
#define ZFLAG_PROGRESSIVE 0x0001u
#define ZFLAG_KNOWN 0x0001u

/* ZAT_DECODE, ZAT_DECODEMEM and JPEG_DECODE with flags: the input as
 * JPEG_DECODE takes it (the file when fileName is not NULL, else hMem and
 * memSize), the options, tag and status procedure as ZAT_DECODE's. With
 * flags 0 it is JPEG_DECODE, byte for byte and call for call. Result and
 * ownership as ZAT_DECODE.
 * A progressive frame is decoded into the same bitmap as a baseline file of
 * the same coefficients gives (what a lossless conversion to baseline
 * writes): every scan is read into a store of the whole image's
 * coefficients, which counts against ZLIMIT_MEMORY_MB (2 bytes per
 * coefficient, 128 per 8x8 block, the blocks of whole MCUs), and the store is
 * turned into pixels after EOI. Coefficients that no scan defines are 0.
 * Corrupt or truncated data fails with the messages of baseline data.
 * Its status calls, in this order:
 *   one header call, as ZAT_DECODE makes it, after the frame header;
 *   after each complete scan, a progress call with code = tag bits |
 *     ZPHASE_SCANS and value = the number of scans done so far (1, 2, ...);
 *   after EOI, the decoding phase's progress calls (ZPHASE_DECODE) as
 *     ZAT_DECODE makes them for the output rows, then for colour images the
 *     palette and mapping phases as ZAT_DECODE;
 *   an error call on failure, once, where it is detected.
 * A nonzero answer to any header or progress call aborts as in ZAT_DECODE:
 * to a scan's call at once; to a decoding-phase call after the next MCU of
 * the output is made, before it is written. */
ZUROZUV_API ZHANDLE ZUROZUV_CALL ZAT_DECODEEX(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint16_t options,
                                 uint32_t flags, uint32_t tag, StatusCallback statusProc);

/* ZAT_INFO and ZAT_INFOMEM with flags: the input as ZAT_DECODEEX takes it.
 * With ZFLAG_PROGRESSIVE a progressive frame's width, height and sampling
 * mode are stored as a baseline frame's. With flags 0 it is ZAT_INFO or
 * ZAT_INFOMEM. Results as ZAT_INFO. */
ZUROZUV_API int16_t ZUROZUV_CALL ZAT_INFOEX(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint32_t flags,
                               uint16_t* widthOut, uint16_t* heightOut, uint16_t* modeOut);

/* Returns ZAT_VERSION_NUMBER, 0x0200. */
ZUROZUV_API uint16_t ZUROZUV_CALL ZAT_VERSION(void);

/* The decode behind ZAT_DECODE and ZAT_DECODEMEM. When fileName is not NULL
 * the file is read and hMem and memSize are unused, even if they name a
 * block; otherwise the image is read from hMem as ZAT_DECODEMEM does.
 * Result, ownership and status calls as ZAT_DECODE. */
ZUROZUV_API ZHANDLE ZUROZUV_CALL JPEG_DECODE(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint16_t options, uint32_t tag,
                                StatusCallback statusProc);

/* The procedure of the About dialog, whose template the library carries as
 * RADUROVI. For WM_INITDIALOG (0x0110) it returns 1; for WM_COMMAND (0x0111)
 * with wParam IDOK (1) or IDCANCEL (2) it ends the dialog with
 * EndDialog(dialog, 0) and returns 1; for everything else it returns 0.
 * lParam is unused. */
#if defined(_WIN32)
ZUROZUV_API INT_PTR ZUROZUV_CALL ABOUTDLGPROC(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
#else
ZUROZUV_API uint16_t ABOUTDLGPROC(ZHWND dialog, uint16_t message, uint16_t wParam, uint32_t lParam);
#endif

/* For a host without a dialog manager to run RADUROVI: the texts the dialog
 * shows and the version resource, as the library carries them.
 * ZAT_ABOUTTEXT returns the text of the index-th text control of RADUROVI
 * in reading order (top to bottom, then left to right; the OK button, the
 * icon and the rule are not texts), or NULL when index is past the last.
 * The strings belong to the library and stay valid while it is loaded. */
ZUROZUV_API const char* ZUROZUV_CALL ZAT_ABOUTTEXT(uint16_t index);

/* The fixed part of the version resource, field for field. */
typedef struct ZVERSIONINFO {
    uint32_t signature;        /* 0xFEEF04BD */
    uint32_t structVersion;    /* 0x00010000 */
    uint32_t fileVersionMs;    /* major << 16 | minor */
    uint32_t fileVersionLs;    /* release << 16 | build */
    uint32_t productVersionMs;
    uint32_t productVersionLs;
    uint32_t fileFlagsMask;
    uint32_t fileFlags;
    uint32_t fileOs;           /* 1: 16-bit Windows */
    uint32_t fileType;         /* 2: dynamic-link library */
    uint32_t fileSubtype;
    uint32_t fileDateMs;
    uint32_t fileDateLs;
} ZVERSIONINFO;

/* Copies the version resource to *info (nothing when info is NULL). */
ZUROZUV_API void ZUROZUV_CALL ZAT_VERSIONINFO(ZVERSIONINFO* info);

/* Crops a JPEG image losslessly by whole 8x8 blocks: the headers are copied
 * with the new size and the kept blocks' coded data bit for bit.
 *   fileName, hMem, memSize  the input: the file when fileName is not NULL
 *               (hMem and memSize are then unused), else the image in the
 *               global block hMem, as ZAT_DECODEMEM reads it
 *   tag         see "Tag" above
 *   cropRect    four margins, in whole 8x8 blocks: cropRect[0] left, [1] top,
 *               [2] right, [3] bottom; NULL = no margins. Only the low byte
 *               of each value counts: 0x0102 removes 2 blocks (ZAT_CROPEX
 *               takes whole values). Where the chroma is subsampled the
 *               margins in that direction (4:2:2 left and right, 4:2:0 all
 *               four) are rounded down to even, so whole MCUs are kept. An
 *               edge with margin 0 keeps the image's exact size there; a
 *               cropped edge ends on a whole block. Margins that leave no
 *               block fail with ZERR_CROP_EMPTY.
 *   outPath     name of the output file, or NULL for output in memory
 *   outSizeOut  with memory output: receives the size in bytes (may be NULL)
 *   statusProc  status procedure, or 0
 * Returns, through one ZHANDLE (uint16_t; on Windows a handle-sized HGLOBAL):
 *   with outPath: 1 on success, 0 on failure. The file is written beside
 *     outPath under a temporary name and renamed over it only when the crop
 *     succeeds; a failed crop leaves what was at outPath as it was. outPath
 *     must be writable (a symbolic link is followed, and the file it names
 *     replaced) and its folder must take a new file: a writable file in a
 *     read-only folder is refused rather than written in place. The new file
 *     gets the old one's permissions and, where the caller may give them
 *     (root may), its owner and group. A file with several hard links is
 *     replaced under outPath alone; the other names keep the old image. The
 *     temporary file is renamed or removed relative to the folder, so it is
 *     never left behind when the folder is moved during the crop. A folder
 *     made read-only during the crop takes neither the rename nor the
 *     removal: the crop then fails and the temporary file stays there, as
 *     nothing can remove it.
 *     A device or a pipe at outPath is written in place.
 *   without outPath: the handle of a new, unlocked global block whose first
 *     *outSizeOut bytes hold the cropped JPEG image, or 0 on failure. The
 *     caller owns the block and frees it with GlobalFree.
 * Status calls: a header call with the new size, progress (ZPHASE_DECODE)
 * every 8 block rows, an error call on failure. */
ZUROZUV_API ZHANDLE ZUROZUV_CALL ZAT_CROP(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint32_t tag,
                              const uint16_t* cropRect, const char* outPath, uint32_t* outSizeOut,
                              StatusCallback statusProc);

/* As ZAT_CROP, but each margin is taken as its full 16-bit value. Returns a
 * block handle or 1/0 as ZAT_CROP does. */
ZUROZUV_API ZHANDLE ZUROZUV_CALL ZAT_CROPEX(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint32_t tag,
                                const uint16_t* cropRect, const char* outPath, uint32_t* outSizeOut,
                                StatusCallback statusProc);

/* As ZAT_CROPEX, with flags (see ZAT_DECODEEX; a reserved flag fails the
 * call at once, with no status call). With flags 0 it is ZAT_CROPEX, which
 * refuses progressive frames. With ZFLAG_PROGRESSIVE a progressive frame is
 * cropped too: its coded data cannot be cut, so the output is a baseline
 * JPEG image (SOF0) with the crop's size and component list and exactly the
 * kept blocks' coefficients, written as one interleaved scan with the frame's
 * quantisation tables (those in force at each component's first scan) and
 * Huffman tables made for it. The segments before the frame header are
 * copied as for a baseline crop; those after it (tables, comments, the
 * progressive scans) are not. Margins and errors are those of a baseline
 * crop, plus the progressive decode's ("Marker db shouldn't be here!" when a
 * quantisation table number stood for two tables at the first scans of two
 * components). Status calls for a progressive frame:
 *   1. the header call, as ZAT_CROP makes it (code: the layout; value: new
 *      width << 16 | new height); a nonzero answer aborts;
 *   2. after each complete scan, a progress call with code = tag bits |
 *      ZPHASE_SCANS and value = the number of scans done (1, 2, ...); a
 *      nonzero answer aborts at once;
 *   3. the error call on failure. The baseline scan itself is written with
 *      no further call. */
ZUROZUV_API ZHANDLE ZUROZUV_CALL ZAT_CROPFLAGS(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint32_t flags,
                                   uint32_t tag, const uint16_t* cropRect, const char* outPath,
                                   uint32_t* outSizeOut, StatusCallback statusProc);

/* Sets the process-wide limit which (ZLIMIT_MEMORY_MB, ZLIMIT_THREADS) to
 * value and returns its previous value; 0xFFFFFFFF, with nothing set, for an
 * unknown limit. Each call reads the limits when it starts. */
ZUROZUV_API uint32_t ZUROZUV_CALL ZAT_SETLIMIT(uint16_t which, uint32_t value);

#if !defined(_WIN32)
/* Global memory, for the caller's input blocks and for reading and freeing
 * the blocks the library returns. */

/* A new block of size bytes, zero-filled whatever the flags (ZGMEM_*), and
 * unlocked. Returns its handle, or 0 when the memory or the table of 65,535
 * live blocks is exhausted. */
ZUROZUV_API ZHANDLE GlobalAlloc(uint16_t flags, uint32_t size);
/* The block's address, to be used until the matching GlobalUnlock; counts
 * one lock. NULL for a handle that names no block. */
ZUROZUV_API void* GlobalLock(ZHANDLE h);
/* Takes back one lock. Returns nonzero while locks remain, 0 when none do
 * (or for a handle that names no block). */
ZUROZUV_API int16_t GlobalUnlock(ZHANDLE h);
/* Frees the block, locked or not. Returns 0 on success, h itself when h names
 * no block. */
ZUROZUV_API ZHANDLE GlobalFree(ZHANDLE h);
/* The block's size in bytes, or 0 for a handle that names no block. */
ZUROZUV_API uint32_t GlobalSize(ZHANDLE h);

#endif

#ifdef __cplusplus
}
#endif

#endif
