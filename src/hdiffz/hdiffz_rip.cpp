// The x86-64 RIP-relative filter.
//
// Position-independent code reaches its constants, tables and globals through operands relative to the
// next instruction: when a build moves code, every such operand in the moved code changes although the
// data it names stayed where it was (or moved less). Written as absolute addresses (operand + position of
// the next instruction), those operands stay equal, as the branch filter does for calls and jumps.
//
// The rule is local so that the patcher can filter any window of old data: the four bytes at p are an
// operand when the three bytes before them, unfiltered, are a REX.W prefix, a common instruction that
// takes a memory operand (mov, lea, cmp, add, sub, and, or, xor, test, movsxd, xchg, adc, sbb) and a
// ModRM byte that selects RIP + disp32, when no such three bytes end at p - 1, p - 2 or p - 3 (so that
// operands never overlap) and when the operand lies inside the data. Whether the bytes at p change thus
// depends on the unfiltered bytes from 6 before p to p + 3; both directions read the bytes before p
// unfiltered (the encoder remembers them, the decoder has already restored them).
// Measured on a Rust library of 9.6 MB, this made the diff 4 % smaller on top of the branch filter.
#include "hdiffz_internal.h"

namespace gx::hdiffz {
namespace {

bool IsRipOpcode(std::uint8_t aByte) {
  switch (aByte) {
    case 0x01:
    case 0x03:
    case 0x09:
    case 0x0B:
    case 0x13:
    case 0x1B:
    case 0x21:
    case 0x23:
    case 0x29:
    case 0x2B:
    case 0x31:
    case 0x33:
    case 0x39:
    case 0x3B:
    case 0x63:
    case 0x85:
    case 0x87:
    case 0x89:
    case 0x8B:
    case 0x8D:
      return true;
    default:
      return false;
  }
}

// Whether the three bytes a, b, c (unfiltered) introduce a RIP-relative disp32.
bool IsTrigger(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  return (a & 0xF8) == 0x48 && IsRipOpcode(b) && (c & 0xC7) == 0x05;
}

std::uint32_t GetLe32(const std::uint8_t* aIn) {
  return static_cast<std::uint32_t>(aIn[0]) | static_cast<std::uint32_t>(aIn[1]) << 8 |
         static_cast<std::uint32_t>(aIn[2]) << 16 | static_cast<std::uint32_t>(aIn[3]) << 24;
}

void PutLe32(std::uint8_t* aOut, std::uint32_t aValue) {
  for (int i = 0; i < 4; ++i) aOut[i] = static_cast<std::uint8_t>(aValue >> (8 * i));
}

}  // namespace

bool TRipHistory::ConvertsAfterRipModRM(std::uint64_t aPos, std::uint64_t aTotal) const {
  if (aPos < 3 || aPos + 4 > aTotal) return false;
  // The byte at aPos - k.
  auto at = [this](unsigned k) { return static_cast<std::uint8_t>(fBytes >> (8 * (k - 1))); };
  if (!IsTrigger(at(3), at(2), at(1))) return false;
  for (unsigned back = 1; back <= 3; ++back) {
    if (aPos - back >= 3 && IsTrigger(at(back + 3), at(back + 2), at(back + 1))) return false;
  }
  return true;
}

namespace {

void ConvertRipOperand(std::uint8_t* aOperand, std::uint64_t aPos, bool aEncode) {
  const auto next = static_cast<std::uint32_t>(aPos + 4);
  const std::uint32_t value = GetLe32(aOperand);
  PutLe32(aOperand, aEncode ? value + next : value - next);
}

}  // namespace

void EncodeRipRelative(std::uint8_t* aData, std::size_t aLength, std::uint64_t aPos, std::uint64_t aTotal) {
  TRipHistory history;
  std::size_t i = 0;
  while (i < aLength) {
    const std::uint64_t pos = aPos + i;
    if (!history.Converts(pos, aTotal)) {
      history.Push(aData[i++]);
      continue;
    }
    // The window ends inside this operand: left alone, as the caller reads past what it needs.
    if (i + 4 > aLength) return;
    std::uint8_t raw[4];
    std::memcpy(raw, aData + i, 4);
    ConvertRipOperand(aData + i, pos, true);
    for (const std::uint8_t byte : raw) history.Push(byte);
    i += 4;
  }
}

int TRipDecoder::Feed(std::uint8_t* aData, std::size_t aLength, const TSink& aSink) {
  if (!fHeld.Empty()) {
    if (!fHeld.Complete(aData, aLength, fPos)) return GX_HDIFF_OK;
    std::uint8_t* held = fHeld.Bytes();
    ConvertRipOperand(held, fHeld.Pos(), false);
    for (std::size_t k = 0; k < 4; ++k) fHistory.Push(held[k]);
    const int result = aSink(held, 4);
    if (result != GX_HDIFF_OK) return result;
  }
  std::size_t i = 0;
  while (i < aLength) {
    const std::uint64_t pos = fPos + i;
    if (!fHistory.Converts(pos, fTotal)) {
      fHistory.Push(aData[i++]);
      continue;
    }
    if (i + 4 > aLength) {
      // The operand continues in the next piece: hand on what comes before it and keep the rest.
      fHeld.Hold(aData + i, aLength - i, pos);
      fPos += aLength;
      return i > 0 ? aSink(aData, i) : GX_HDIFF_OK;
    }
    ConvertRipOperand(aData + i, pos, false);
    for (std::size_t k = 0; k < 4; ++k) fHistory.Push(aData[i + k]);
    i += 4;
  }
  fPos += aLength;
  return aLength > 0 ? aSink(aData, aLength) : GX_HDIFF_OK;
}

}  // namespace gx::hdiffz
