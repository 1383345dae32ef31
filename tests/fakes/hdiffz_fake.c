/* Stand-ins for the diff library that fail the adapter's checks: each variant lacks one export, or
 * (wrong_output) passes every call but patches to the wrong bytes. One works: record_block_size, whose
 * "diff" is the match block size the adapter asked for (4 bytes, little-endian) followed by the new data, so
 * that tests can see what the adapter passes, which the real library's diffs do not show. Plain C against
 * the library's header. */
#include <string.h>

#include "GX_HDiffPatchTypes.h"

#ifdef _WIN32
/* With any export marked, the linker exports nothing else: the stand-ins export their few, as hdiffz.def
 * keeps the real library to its four. */
#define FAKE_EXPORT __declspec(dllexport)
#else
#define FAKE_EXPORT __attribute__((visibility("default")))
#endif

#ifndef GX_FAKE_MISSING_CREATE
FAKE_EXPORT void create_single_compressed_diff(const uint8_t* aNewData, const uint8_t* aNewDataEnd,
                                               const uint8_t* aOldData, const uint8_t* aOldDataEnd,
                                               TStreamOutput* aOutDiff, const void* hdiff_TCompress,
                                               int32_t kMinSingleMatchScore, uint32_t patchStepMemSize,
                                               uint8_t isUseBigCacheMatch, void* ICoverLinesListener,
                                               uint32_t threadNum) {
  (void)aNewData, (void)aNewDataEnd, (void)aOldData, (void)aOldDataEnd, (void)aOutDiff, (void)hdiff_TCompress;
  (void)kMinSingleMatchScore, (void)patchStepMemSize, (void)isUseBigCacheMatch, (void)ICoverLinesListener;
  (void)threadNum;
}
#endif

#ifdef GX_FAKE_RECORD_BLOCK_SIZE
enum { kRecordSize = 4 };

/* Copies aLength bytes from aFrom at aFromPos to aTo at aToPos; 0 when a read or a write falls short. */
static int CopyStream(const TStreamInput* aFrom, uint64_t aFromPos, TStreamOutput* aTo, uint64_t aToPos,
                      uint64_t aLength) {
  uint8_t buffer[65536];
  while (aLength > 0) {
    const int32_t n = (int32_t)(aLength < sizeof buffer ? aLength : sizeof buffer);
    if (aFrom->R(aFrom, aFromPos, buffer, buffer + n) != n || aTo->W(aTo, aToPos, buffer, buffer + n) != n)
      return 0;
    aFromPos += (uint64_t)n;
    aToPos += (uint64_t)n;
    aLength -= (uint64_t)n;
  }
  return 1;
}

FAKE_EXPORT void create_single_compressed_diff_stream(const TStreamInput* aNewData,
                                                      const TStreamInput* aOldData, TStreamOutput* aOutDiff,
                                                      const void* hdiff_TCompress, int32_t kMatchBlockSize,
                                                      uint32_t patchStepMemSize, const TMTSets* mtsets) {
  uint8_t record[kRecordSize];
  int i;
  (void)aOldData, (void)hdiff_TCompress, (void)patchStepMemSize, (void)mtsets;
  for (i = 0; i < kRecordSize; ++i) record[i] = (uint8_t)((uint32_t)kMatchBlockSize >> (8 * i));
  if (aOutDiff->W(aOutDiff, 0, record, record + kRecordSize) == kRecordSize)
    CopyStream(aNewData, 0, aOutDiff, kRecordSize, aNewData->StreamSize);
}

FAKE_EXPORT int32_t getSingleCompressedDiffInfo(TSingleCompressedDiffInfo* aDiffInfo,
                                                const TStreamInput* aDiff, uint64_t aDiffInfoPos) {
  if (aDiff->StreamSize < aDiffInfoPos + kRecordSize) return GX_HDIFF_NOT_A_DIFF;
  memset(aDiffInfo, 0, sizeof *aDiffInfo);
  aDiffInfo->diffDataPos = aDiffInfoPos + kRecordSize;
  aDiffInfo->newDataSize = aDiff->StreamSize - aDiffInfo->diffDataPos;
  aDiffInfo->uncompressedSize = aDiffInfo->newDataSize;
  return GX_HDIFF_OK;
}

FAKE_EXPORT int32_t patch_single_compressed_diff(TStreamOutput* aNewData, const TStreamInput* aOldData,
                                                 const TStreamInput* aDiff, uint64_t diffData_pos,
                                                 uint64_t uncompressedSize, uint64_t compressedSize,
                                                 const void* decompressPlugin, uint64_t coverCount,
                                                 uint32_t stepMemSize, uint8_t* temp_cache,
                                                 uint8_t* temp_cache_end, void* coversListener) {
  (void)aOldData, (void)compressedSize, (void)decompressPlugin, (void)coverCount, (void)stepMemSize;
  (void)temp_cache, (void)temp_cache_end, (void)coversListener;
  return CopyStream(aDiff, diffData_pos, aNewData, 0, uncompressedSize) ? GX_HDIFF_OK : GX_HDIFF_READ_FAILED;
}
#else

#ifndef GX_FAKE_MISSING_STREAM
FAKE_EXPORT void create_single_compressed_diff_stream(const TStreamInput* aNewData,
                                                      const TStreamInput* aOldData, TStreamOutput* aOutDiff,
                                                      const void* hdiff_TCompress, int32_t kMatchBlockSize,
                                                      uint32_t patchStepMemSize, const TMTSets* mtsets) {
  static const uint8_t kDiff[] = "fake";
  (void)aNewData, (void)aOldData, (void)hdiff_TCompress, (void)kMatchBlockSize, (void)patchStepMemSize;
  (void)mtsets;
  aOutDiff->W(aOutDiff, 0, kDiff, kDiff + 4);
}
#endif

#ifndef GX_FAKE_MISSING_INFO
FAKE_EXPORT int32_t getSingleCompressedDiffInfo(TSingleCompressedDiffInfo* aDiffInfo,
                                                const TStreamInput* aDiff, uint64_t aDiffInfoPos) {
  (void)aDiff, (void)aDiffInfoPos;
  memset(aDiffInfo, 0, sizeof *aDiffInfo);
  return GX_HDIFF_OK;
}
#endif

#ifndef GX_FAKE_MISSING_PATCH
FAKE_EXPORT int32_t patch_single_compressed_diff(TStreamOutput* aNewData, const TStreamInput* aOldData,
                                                 const TStreamInput* aDiff, uint64_t diffData_pos,
                                                 uint64_t uncompressedSize, uint64_t compressedSize,
                                                 const void* decompressPlugin, uint64_t coverCount,
                                                 uint32_t stepMemSize, uint8_t* temp_cache,
                                                 uint8_t* temp_cache_end, void* coversListener) {
  /* The self-test's new data with its last byte wrong. */
  static const uint8_t kWrong[] = "01234012340123401234abcdEFGX";
  (void)aOldData, (void)aDiff, (void)diffData_pos, (void)uncompressedSize, (void)compressedSize;
  (void)decompressPlugin, (void)coverCount, (void)stepMemSize, (void)temp_cache, (void)temp_cache_end;
  (void)coversListener;
  aNewData->W(aNewData, 0, kWrong, kWrong + 28);
  return GX_HDIFF_OK;
}
#endif

#endif /* GX_FAKE_RECORD_BLOCK_SIZE */
