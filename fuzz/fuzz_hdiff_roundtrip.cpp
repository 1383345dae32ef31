// Round trip: a diff made from arbitrary old and new data applies back to exactly the new data.
// Input: a 2-byte split point, then old and new data back to back. One diff goes through the x86 filters,
// one through the ARM64 filter, one through none.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "hdiff_fuzz_streams.h"
#include "hdiffz_internal.h"

namespace {

using namespace gx::hdiffz;

using fuzz::ReadBytes;

std::int32_t WriteBytes(TStreamOutput* aStream, std::uint64_t aPos, const std::uint8_t* aData,
                        const std::uint8_t* aEnd) {
  auto& bytes = *static_cast<TBytes*>(aStream->ms);
  if (aPos != bytes.size()) std::abort();
  bytes.insert(bytes.end(), aData, aEnd);
  return static_cast<std::int32_t>(aEnd - aData);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize < 3) return 0;
  const std::size_t split = std::min<std::size_t>(aData[0] | (aData[1] << 8), aSize - 2);
  const TBytes oldData(aData + 2, aData + 2 + split);
  const TBytes newData(aData + 2 + split, aData + aSize);
  // The filters go with the suffix array here; they do not depend on the matcher.
  const std::pair<bool, TFilterChoice> runs[] = {{false, TFilterChoice::kForceBranches},
                                                 {false, TFilterChoice::kForceArm64},
                                                 {true, TFilterChoice::kNone}};
  for (const auto& [blockHash, choice] : runs) {
    TMatchOptions options;
    options.forceBlockHash = blockHash;
    options.threads = 2;
    const TBytes diff = MakeDiff(oldData, newData, options, 4096, choice);
    const TStreamInput oldInput{nullptr, oldData.size(), &ReadBytes, const_cast<TBytes*>(&oldData)};
    const TStreamInput diffInput{nullptr, diff.size(), &ReadBytes, const_cast<TBytes*>(&diff)};
    TBytes result;
    TStreamOutput out{nullptr, 0, nullptr, &WriteBytes, &result};
    TSingleCompressedDiffInfo info{};
    if (ReadDiffInfo(info, diffInput, 0) != GX_HDIFF_OK) std::abort();
    TBytes cache(kMinWorkBuffer);
    const int code =
        PatchDiff({&out, &oldInput, &diffInput, info.diffDataPos, info.uncompressedSize, info.compressedSize,
                   info.coverCount, static_cast<std::uint32_t>(info.stepMemSize), cache.data(),
                   cache.data() + cache.size()});
    if (code != GX_HDIFF_OK || result != newData) std::abort();
  }
  return 0;
}
