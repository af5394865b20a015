/* zurozuv: baseline JPEG decoding to 8-bit device-independent bitmaps,
 * image information and lossless block crops. C interface. */
#ifndef ZUROZUV_H
#define ZUROZUV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZUROZUV_API __attribute__((visibility("default")))
#else
#define ZUROZUV_API
#endif

typedef uint16_t ZHANDLE; /* global memory handle, 0 = none */
typedef uint16_t ZHWND;   /* window handle */
typedef uint16_t (*StatusCallback)(uint16_t kind, uint16_t code, uintptr_t value);

/* Option bits of the decode entry points. The size bits are tested in the
 * order AUTO, HALF, QUARTER, EIGHTH; the first one set decides. */
#define ZOPT_AUTO_SIZE 0x02u
#define ZOPT_HALF 0x01u
#define ZOPT_QUARTER 0x40u
#define ZOPT_EIGHTH 0x80u
#define ZOPT_LUMA_ONLY 0x04u

/* Status procedure kinds. */
#define ZSTATUS_HEADER 0u   /* code: sampling mode | scale bits; value: width << 16 | height */
#define ZSTATUS_PROGRESS 1u /* code: tag bits | phase; value: percent */
#define ZSTATUS_ERROR 2u    /* code: tag bits | error code; value: address of the message */

/* Progress phases (low bits of a progress code). */
#define ZPHASE_DECODE 0u
#define ZPHASE_PALETTE 1u
#define ZPHASE_MAPPING 2u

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

#define ZAT_VERSION_NUMBER 0x0200u

/* Limits of ZAT_SETLIMIT. */
#define ZLIMIT_MEMORY_MB 1u
#define ZLIMIT_THREADS 2u

ZUROZUV_API ZHANDLE ZAT_DECODE(const char* fileName, uint16_t options, uint32_t tag, StatusCallback statusProc);
ZUROZUV_API ZHANDLE ZAT_DECODEMEM(ZHANDLE hMem, uint32_t memSize, uint16_t options, uint32_t tag,
                                  StatusCallback statusProc);
ZUROZUV_API int16_t ZAT_INFO(const char* fileName, uint16_t* widthOut, uint16_t* heightOut, uint16_t* modeOut);
ZUROZUV_API int16_t ZAT_INFOMEM(ZHANDLE hMem, uint32_t memSize, uint16_t* widthOut, uint16_t* heightOut,
                                uint16_t* modeOut);
ZUROZUV_API uint16_t ZAT_VERSION(void);
ZUROZUV_API ZHANDLE JPEG_DECODE(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint16_t options, uint32_t tag,
                                StatusCallback statusProc);
ZUROZUV_API uint16_t ABOUTDLGPROC(ZHWND dialog, uint16_t message, uint16_t wParam, uint32_t lParam);
ZUROZUV_API uint16_t ZAT_CROP(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint32_t tag,
                              const uint16_t* cropRect, const char* outPath, uint32_t* outSizeOut,
                              StatusCallback statusProc);
ZUROZUV_API ZHANDLE ZAT_CROPEX(const char* fileName, ZHANDLE hMem, uint32_t memSize, uint32_t tag,
                                const uint16_t* cropRect, const char* outPath, uint32_t* outSizeOut,
                                StatusCallback statusProc);
ZUROZUV_API uint32_t ZAT_SETLIMIT(uint16_t which, uint32_t value);

/* host memory services for callers: returned bitmaps and crop blocks are freed with GlobalFree */
ZUROZUV_API ZHANDLE GlobalAlloc(uint16_t flags, uint32_t size);
ZUROZUV_API void* GlobalLock(ZHANDLE h);
ZUROZUV_API int16_t GlobalUnlock(ZHANDLE h);
ZUROZUV_API ZHANDLE GlobalFree(ZHANDLE h); /* 0 on success */
ZUROZUV_API uint32_t GlobalSize(ZHANDLE h);

#ifdef __cplusplus
}
#endif

#endif
