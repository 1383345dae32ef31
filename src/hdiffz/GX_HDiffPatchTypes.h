/* The binary interface of the diff library libhdiffz: the records exchanged through pointers, the four
 * entry points' function types and the result codes. Shared by the library and the program's adapter,
 * and plain C so that any caller can use it. The records have the platform's native layout. */
#ifndef GX_HDIFFPATCHTYPES_H
#define GX_HDIFFPATCHTYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define GX_HDIFF_CALL __cdecl
#else
#define GX_HDIFF_CALL
#endif

typedef struct TStreamInput TStreamInput, *PStreamInput;
typedef struct TStreamOutput TStreamOutput, *PStreamOutput;

/* Reads aOutDataEnd - aOutData bytes from readFromPos; returns the number of bytes read, which the library
 * requires to be exactly the length asked for. */
typedef int32_t(GX_HDIFF_CALL* TReadFunc)(const TStreamInput* aStream, uint64_t readFromPos,
                                          uint8_t* aOutData, uint8_t* aOutDataEnd);
typedef int32_t(GX_HDIFF_CALL* TReadWriteFunc)(const TStreamOutput* aStream, uint64_t aReadFromPos,
                                               uint8_t* aOutData, uint8_t* aOutDataEnd);
/* Writes aDataEnd - aData bytes at aWriteToPos; returns the number of bytes written. */
typedef int32_t(GX_HDIFF_CALL* TWriteFunc)(TStreamOutput* aStream, uint64_t aWriteToPos, const uint8_t* aData,
                                           const uint8_t* aDataEnd);

struct TStreamInput {
  void* streamImport; /* always null */
  uint64_t StreamSize;
  TReadFunc R;
  void* ss; /* the caller's own stream */
};

struct TStreamOutput {
  void* streamImport;  /* always null */
  uint64_t StreamSize; /* kept current by the caller's write function */
  TReadWriteFunc RW;
  TWriteFunc W;
  void* ms; /* the caller's own stream */
};

typedef struct TMTSets {
  uint32_t threadNum;
  uint32_t threadNumForSearch;
  int32_t newDataIsMTSafe;
  int32_t oldDataIsMTSafe;
  int32_t newAndOldDataIsMTSameRes;
} TMTSets, *PMTSets;

#define GX_HDIFF_COMPRESS_TYPE_SIZE 264

typedef struct TSingleCompressedDiffInfo {
  uint64_t newDataSize;
  uint64_t oldDataSize;
  uint64_t uncompressedSize; /* bytes of diff data behind the header */
  uint64_t compressedSize;   /* 0: the diff data is stored uncompressed */
  uint64_t diffDataPos;
  uint64_t coverCount;
  uint64_t stepMemSize; /* the smallest work buffer the patcher accepts for this diff */
  char compressType[GX_HDIFF_COMPRESS_TYPE_SIZE]; /* empty: no compressor */
} TSingleCompressedDiffInfo, *PSingleCompressedDiffInfo;

/* Result codes of getSingleCompressedDiffInfo and patch_single_compressed_diff. Their meanings never
 * change; new codes are only ever added. */
enum {
  GX_HDIFF_OK = 1,
  GX_HDIFF_INVALID_ARGUMENT = 2,    /* a null record or function, or an inverted range */
  GX_HDIFF_READ_FAILED = 3,         /* a read function delivered fewer bytes than asked for */
  GX_HDIFF_WRITE_FAILED = 4,        /* the write function took fewer bytes than given */
  GX_HDIFF_NOT_A_DIFF = 5,          /* no diff header at the given position (magic) */
  GX_HDIFF_UNSUPPORTED_VERSION = 6, /* a diff of a newer format version */
  GX_HDIFF_CORRUPT_HEADER = 7,      /* header checksum or sizes inconsistent, or truncated diff */
  GX_HDIFF_CORRUPT_DATA = 8,        /* diff data checksum failed or the data runs out of bounds */
  GX_HDIFF_OLD_DATA_MISMATCH = 9,   /* the old data is not the data the diff was made from */
  GX_HDIFF_NEW_DATA_MISMATCH = 10,  /* the result failed its checksum */
  GX_HDIFF_OUT_OF_MEMORY = 11,
  GX_HDIFF_INFO_MISMATCH = 12,        /* the header values passed to the patcher are not the diff's */
  GX_HDIFF_UNSUPPORTED_COMPRESS = 13, /* compressed diff data, which this library never writes */
  GX_HDIFF_WORK_BUFFER_TOO_SMALL = 14,
  GX_HDIFF_INTERNAL_ERROR = 15
};

/* A short English name of a result code, for messages and logs. */
static inline const char* GX_HDiffResultName(int32_t aResult) {
  switch (aResult) {
    case GX_HDIFF_OK:
      return "ok";
    case GX_HDIFF_INVALID_ARGUMENT:
      return "invalid argument";
    case GX_HDIFF_READ_FAILED:
      return "read failed";
    case GX_HDIFF_WRITE_FAILED:
      return "write failed";
    case GX_HDIFF_NOT_A_DIFF:
      return "not a diff";
    case GX_HDIFF_UNSUPPORTED_VERSION:
      return "unsupported diff format version";
    case GX_HDIFF_CORRUPT_HEADER:
      return "corrupt diff header";
    case GX_HDIFF_CORRUPT_DATA:
      return "corrupt diff data";
    case GX_HDIFF_OLD_DATA_MISMATCH:
      return "old data does not match the diff";
    case GX_HDIFF_NEW_DATA_MISMATCH:
      return "result failed its checksum";
    case GX_HDIFF_OUT_OF_MEMORY:
      return "out of memory";
    case GX_HDIFF_INFO_MISMATCH:
      return "diff info does not match the diff";
    case GX_HDIFF_UNSUPPORTED_COMPRESS:
      return "compressed diff data is not supported";
    case GX_HDIFF_WORK_BUFFER_TOO_SMALL:
      return "work buffer too small";
    case GX_HDIFF_INTERNAL_ERROR:
      return "internal error";
    default:
      return "unknown result";
  }
}

/* The four entry points, resolved by the names "create_single_compressed_diff",
 * "create_single_compressed_diff_stream", "getSingleCompressedDiffInfo" and "patch_single_compressed_diff".
 * The creating calls report failure by writing no diff at all. */
typedef void(GX_HDIFF_CALL* TDLLCreateDiff)(const uint8_t* aNewData, const uint8_t* aNewDataEnd,
                                            const uint8_t* aOldData, const uint8_t* aOldDataEnd,
                                            TStreamOutput* aOutDiff, const void* hdiff_TCompress,
                                            int32_t kMinSingleMatchScore, uint32_t patchStepMemSize,
                                            uint8_t isUseBigCacheMatch, void* ICoverLinesListener,
                                            uint32_t threadNum);
typedef void(GX_HDIFF_CALL* TDLLCreateDiffStream)(const TStreamInput* aNewData, const TStreamInput* aOldData,
                                                  TStreamOutput* aOutDiff, const void* hdiff_TCompress,
                                                  int32_t kMatchBlockSize, uint32_t patchStepMemSize,
                                                  const TMTSets* mtsets);
typedef int32_t(GX_HDIFF_CALL* TDLLInfoDiff)(TSingleCompressedDiffInfo* aDiffInfo, const TStreamInput* aDiff,
                                             uint64_t aDiffInfoPos);
typedef int32_t(GX_HDIFF_CALL* TDLLPatchDiff)(TStreamOutput* aNewData, const TStreamInput* aOldData,
                                              const TStreamInput* aDiff, uint64_t diffData_pos,
                                              uint64_t uncompressedSize, uint64_t compressedSize,
                                              const void* decompressPlugin, uint64_t coverCount,
                                              uint32_t stepMemSize, uint8_t* temp_cache,
                                              uint8_t* temp_cache_end, void* coversListener);

#ifdef __cplusplus
}
#endif

#endif /* GX_HDIFFPATCHTYPES_H */
