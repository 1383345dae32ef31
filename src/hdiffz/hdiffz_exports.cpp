// The library's four entry points. No exception leaves them: failures become result codes, or, for the
// creating calls, which have no result, a diff that is not written at all.
#include <algorithm>
#include <exception>
#include <new>
#include <thread>

#include "hdiffz_internal.h"

#define GX_HDIFF_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace gx::hdiffz;

// Threads beyond the machine's cores would not finish sooner, and each packing thread holds an LZMA2
// encoder of up to 93 MiB.
unsigned ThreadCount(std::uint32_t aRequested) {
  const unsigned cores = std::max(std::thread::hardware_concurrency(), 1u);
  return std::clamp<unsigned>(aRequested, 1, std::min(cores, 16u));
}

void CreateDiff(std::span<const std::uint8_t> aOld, std::span<const std::uint8_t> aNew,
                TStreamOutput* aOutDiff, const TMatchOptions& aOptions, std::uint32_t aStepMemSize) {
  WriteAll(*aOutDiff, MakeDiff(aOld, aNew, aOptions, aStepMemSize));
}

}  // namespace

GX_HDIFF_EXPORT void create_single_compressed_diff(const uint8_t* aNewData, const uint8_t* aNewDataEnd,
                                                   const uint8_t* aOldData, const uint8_t* aOldDataEnd,
                                                   TStreamOutput* aOutDiff, const void* hdiff_TCompress,
                                                   int32_t kMinSingleMatchScore, uint32_t patchStepMemSize,
                                                   uint8_t /*isUseBigCacheMatch*/,
                                                   void* /*ICoverLinesListener*/, uint32_t threadNum) {
  // This library writes no compressed diffs; a caller asking for one gets none rather than a surprise.
  if (aOutDiff == nullptr || hdiff_TCompress != nullptr || aNewDataEnd < aNewData || aOldDataEnd < aOldData ||
      (aNewData == nullptr && aNewDataEnd != nullptr) || (aOldData == nullptr && aOldDataEnd != nullptr))
    return;
  try {
    TMatchOptions options;
    options.threads = ThreadCount(threadNum);
    if (kMinSingleMatchScore > 0) options.minScore = std::clamp(kMinSingleMatchScore, 2, 64);
    CreateDiff({aOldData, static_cast<std::size_t>(aOldDataEnd - aOldData)},
               {aNewData, static_cast<std::size_t>(aNewDataEnd - aNewData)}, aOutDiff, options,
               patchStepMemSize);
  } catch (...) {
  }
}

GX_HDIFF_EXPORT void create_single_compressed_diff_stream(
    const TStreamInput* aNewData, const TStreamInput* aOldData, TStreamOutput* aOutDiff,
    const void* hdiff_TCompress, int32_t kMatchBlockSize, uint32_t patchStepMemSize, const TMTSets* mtsets) {
  if (aNewData == nullptr || aOldData == nullptr || aOutDiff == nullptr || hdiff_TCompress != nullptr) return;
  try {
    // Both inputs are read whole: the suffix array needs all of the old data at once, and the callers
    // hold both in memory anyway.
    TBytes oldBytes;
    TBytes newBytes;
    if (!ReadWholeInput(*aOldData, oldBytes) || !ReadWholeInput(*aNewData, newBytes)) return;
    TMatchOptions options;
    options.threads =
        ThreadCount(mtsets != nullptr ? std::max(mtsets->threadNum, mtsets->threadNumForSearch) : 1);
    if (kMatchBlockSize > 0) options.blockSize = kMatchBlockSize;
    WriteAll(*aOutDiff, MakeDiffConsuming(oldBytes, newBytes, options, patchStepMemSize));
  } catch (...) {
  }
}

GX_HDIFF_EXPORT int32_t getSingleCompressedDiffInfo(TSingleCompressedDiffInfo* aDiffInfo,
                                                    const TStreamInput* aDiff, uint64_t aDiffInfoPos) {
  if (aDiffInfo == nullptr || aDiff == nullptr) return GX_HDIFF_INVALID_ARGUMENT;
  try {
    return ReadDiffInfo(*aDiffInfo, *aDiff, aDiffInfoPos);
  } catch (const std::bad_alloc&) {
    return GX_HDIFF_OUT_OF_MEMORY;
  } catch (...) {
    return GX_HDIFF_INTERNAL_ERROR;
  }
}

GX_HDIFF_EXPORT int32_t patch_single_compressed_diff(TStreamOutput* aNewData, const TStreamInput* aOldData,
                                                     const TStreamInput* aDiff, uint64_t diffData_pos,
                                                     uint64_t uncompressedSize, uint64_t compressedSize,
                                                     const void* /*decompressPlugin*/, uint64_t coverCount,
                                                     uint32_t stepMemSize, uint8_t* temp_cache,
                                                     uint8_t* temp_cache_end, void* /*coversListener*/) {
  try {
    return PatchDiff({aNewData, aOldData, aDiff, diffData_pos, uncompressedSize, compressedSize, coverCount,
                      stepMemSize, temp_cache, temp_cache_end});
  } catch (const std::bad_alloc&) {
    return GX_HDIFF_OUT_OF_MEMORY;
  } catch (...) {
    return GX_HDIFF_INTERNAL_ERROR;
  }
}
