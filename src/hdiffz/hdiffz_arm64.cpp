// The ARM64 branch filter.
//
// ARM64 code reaches other functions with BL and its data with ADRP (the 4 KiB page, relative to the
// instruction's own page, the low twelve bits following in the next instruction). When a build moves code,
// every call and page reference in the moved code changes although most targets stayed where they were,
// as on x86; written as absolute targets (the operand plus the instruction's word or page number), they
// stay equal and the matcher sees long identical runs.
//
// Instructions are four bytes at positions that are multiples of four, and whether a word is converted
// depends on its own opcode bits alone, which the conversion keeps: any window of the old data filters
// exactly from its first whole word on, without context, and both directions make the same choices.
#include "hdiffz_internal.h"

namespace gx::hdiffz {
namespace {

std::uint32_t GetLe32(const std::uint8_t* aIn) {
  return static_cast<std::uint32_t>(aIn[0]) | static_cast<std::uint32_t>(aIn[1]) << 8 |
         static_cast<std::uint32_t>(aIn[2]) << 16 | static_cast<std::uint32_t>(aIn[3]) << 24;
}

void PutLe32(std::uint8_t* aOut, std::uint32_t aValue) {
  for (int i = 0; i < 4; ++i) aOut[i] = static_cast<std::uint8_t>(aValue >> (8 * i));
}

// Calls converted: displacements of 512 KiB (2^17 words) and more either way. As on x86 (see
// hdiffz_filter.cpp), a near call mostly moves together with its target, a far one mostly goes to code that
// stayed. Measured on a Go executable of 8.8 MB for ARM64 (deflated diffs): converting every call 123,361
// bytes, from 4 KiB on 122,064, from 128 KiB on 119,015, from 512 KiB on 118,797, from 2 MiB on 120,612.
// Converting plain branches (B) as well, all or only far ones, made it larger (157,888 and 134,743); page
// references converted only beyond a few pages gained under 0.1 %, so all of them are.
constexpr std::int64_t kNear = std::int64_t{1} << 17;
constexpr std::int64_t kFar = std::int64_t{1} << 25;

// Both conversions add (or take away) the position modulo the range of the operands they convert: a
// bijection of that range onto itself for every position, so nothing needs to be recorded about which
// words changed. Far call displacements, numbered from 0 (the most negative) up, are shifted by the word's
// number modulo their count, as the x86 branch filter does.
std::uint32_t ConvertWord(std::uint32_t aWord, std::uint64_t aPos, bool aEncode) {
  if ((aWord & 0xFC000000u) == 0x94000000u) {  // BL imm26, in words
    const std::int64_t value =
        static_cast<std::int64_t>(aWord & 0x03FFFFFFu) - ((aWord & 0x02000000u) != 0 ? 2 * kFar : 0);
    if (value >= -kNear && value < kNear) return aWord;
    constexpr std::int64_t kHalf = kFar - kNear;  // far displacements of each sign
    constexpr std::int64_t kCount = 2 * kHalf;
    const std::int64_t index = value < 0 ? value + kFar : value - kNear + kHalf;
    const auto shift = static_cast<std::int64_t>((aPos >> 2) % static_cast<std::uint64_t>(kCount));
    const std::int64_t converted = aEncode ? (index + shift) % kCount : (index - shift + kCount) % kCount;
    const std::int64_t result = converted < kHalf ? converted - kFar : converted - kHalf + kNear;
    return 0x94000000u | (static_cast<std::uint32_t>(result) & 0x03FFFFFFu);
  }
  if ((aWord & 0x9F000000u) == 0x90000000u) {  // ADRP immhi:immlo, in pages
    constexpr std::uint32_t kMask = 0x001FFFFFu;
    const std::uint32_t page = ((aWord >> 29) & 3u) | ((aWord >> 3) & 0x001FFFFCu);
    const auto shift = static_cast<std::uint32_t>(aPos >> 12);
    const std::uint32_t target = (aEncode ? page + shift : page - shift) & kMask;
    return (aWord & 0x9F00001Fu) | (target & 3u) << 29 | (target & 0x001FFFFCu) << 3;
  }
  return aWord;
}

void ConvertAt(std::uint8_t* aWord, std::uint64_t aPos, bool aEncode) {
  PutLe32(aWord, ConvertWord(GetLe32(aWord), aPos, aEncode));
}

}  // namespace

void EncodeArm64(std::uint8_t* aData, std::size_t aLength, std::uint64_t aPos, std::uint64_t aTotal) {
  const std::uint64_t end = std::min(aPos + aLength, aTotal);
  for (std::uint64_t pos = (aPos + 3) / 4 * 4; pos + 4 <= end; pos += 4)
    ConvertAt(aData + (pos - aPos), pos, true);
}

int TArm64Decoder::Feed(std::uint8_t* aData, std::size_t aLength, const TSink& aSink) {
  if (!fHeld.Empty()) {
    if (!fHeld.Complete(aData, aLength, fPos)) return GX_HDIFF_OK;
    ConvertAt(fHeld.Bytes(), fHeld.Pos(), false);
    const int result = aSink(fHeld.Bytes(), 4);
    if (result != GX_HDIFF_OK) return result;
  }
  // Held words keep fPos a multiple of four here.
  std::size_t i = 0;
  for (; i + 4 <= aLength; i += 4) ConvertAt(aData + i, fPos + i, false);
  if (i < aLength && fPos + i + 4 <= fTotal) {
    // A word continues in the next piece: hand on what comes before it and keep the rest.
    fHeld.Hold(aData + i, aLength - i, fPos + i);
    fPos += aLength;
    return i > 0 ? aSink(aData, i) : GX_HDIFF_OK;
  }
  fPos += aLength;
  return aLength > 0 ? aSink(aData, aLength) : GX_HDIFF_OK;
}

}  // namespace gx::hdiffz
