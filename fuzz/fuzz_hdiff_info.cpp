// Reads a diff header of either format from arbitrary bytes at an arbitrary position. With the first
// byte's low bit set a format 3 header's checksum is repaired first, so the checks behind it are reached
// too (a format 4 header has no checksum of its own: its check covers the body and waits for the patch).
#include <xxhash.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "hdiff_fuzz_streams.h"
#include "hdiffz_internal.h"

namespace {

using namespace gx::hdiffz;

using fuzz::ReadBytes;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* aData, std::size_t aSize) {
  if (aSize < 2) return 0;
  const std::uint64_t pos = aData[1] % 8;
  TBytes bytes(aData + 2, aData + aSize);
  if ((aData[0] & 1) != 0 && bytes.size() >= pos + kHeaderSize) {
    const std::uint64_t hash = XXH3_64bits(bytes.data() + pos, kHeaderSize - 8);
    for (int i = 0; i < 8; ++i) bytes[pos + kHeaderSize - 8 + i] = static_cast<std::uint8_t>(hash >> (8 * i));
  }
  const TStreamInput input{nullptr, bytes.size(), &ReadBytes, &bytes};
  TSingleCompressedDiffInfo info;
  std::memset(&info, 0xAB, sizeof(info));
  const int result = ReadDiffInfo(info, input, pos);
  if (result == GX_HDIFF_OK) {
    // An accepted header describes data that lies inside the stream.
    const bool packed = bytes[pos + 4] == kFormatVersion || bytes[pos + 4] == kFormat4Version;
    if (info.diffDataPos != pos + (packed ? kPackedLead : kHeaderSize) ||
        info.uncompressedSize > bytes.size() - info.diffDataPos || info.compressType[0] != 0 ||
        info.coverCount > info.newDataSize || info.stepMemSize < kMinWorkBuffer)
      std::abort();
  } else if (result < GX_HDIFF_INVALID_ARGUMENT || result > GX_HDIFF_INTERNAL_ERROR) {
    std::abort();
  }
  return 0;
}
