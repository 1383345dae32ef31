/* Stand-ins for the diff library that fail the adapter's checks: each variant lacks one export, or
 * (wrong_output) passes every call but patches to the wrong bytes. Plain C against the library's header. */
#include <string.h>

#include "GX_HDiffPatchTypes.h"

#define FAKE_EXPORT __attribute__((visibility("default")))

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
