// The x86 branch filter and the choice of filter for a diff.
//
// A call or jump that moved with the code around it keeps its target but changes its displacement, so a
// recompiled executable differs from its predecessor in a displacement every few dozen bytes. Written as
// absolute targets, the displacements of moved code stay equal and the matcher sees long identical runs.
//
// The rule that picks the operands is local on purpose: the byte at p is an opcode whose operand is
// converted when it is E8 (call) or E9 (jmp), no E8 or E9 lies among the four bytes before it (in the
// unfiltered data), and the whole operand lies inside the data. So whether a byte is converted depends on
// the unfiltered bytes from 8 before it to 4 after it, and the patcher can filter any window of the old
// data by reading a few bytes around it. Opcodes are never changed, and the operand bytes that decide
// later opcodes are looked at unfiltered on both sides, so both directions make the same choices.
// Only far displacements are converted: a near call mostly moves together with its target (the same
// source file or package), so its displacement stays while an absolute target would change; a far one
// mostly goes to code that stayed where it was (runtime, libraries, stubs). Measured on five x86-64
// executables (deflated diffs), converting from 128 KiB on did best, ahead of 16 KiB, 64 KiB, 256 KiB,
// 1 MiB and converting all alike, which made three of the five diffs larger than no filter at all.
// Displacements of 16 MiB and more are left alone too: values that large are mostly data that merely
// follows an E8 or E9 byte. Values left alone are recognised as such on the way back.
#include <xxhash.h>

#include "hdiffz_internal.h"

namespace gx::hdiffz {
namespace {

bool IsBranchOpcode(std::uint8_t aByte) {
  return aByte == 0xE8 || aByte == 0xE9;
}

std::uint32_t GetLe32(const std::uint8_t* aIn) {
  return static_cast<std::uint32_t>(aIn[0]) | static_cast<std::uint32_t>(aIn[1]) << 8 |
         static_cast<std::uint32_t>(aIn[2]) << 16 | static_cast<std::uint32_t>(aIn[3]) << 24;
}

void PutLe32(std::uint8_t* aOut, std::uint32_t aValue) {
  for (int i = 0; i < 4; ++i) aOut[i] = static_cast<std::uint8_t>(aValue >> (8 * i));
}

// Displacements converted: -kFar <= d < -kNear and kNear <= d < kFar (see the top of the file).
constexpr std::int64_t kNear = 131072;
constexpr std::int64_t kFar = std::int64_t{1} << 24;

// Converts the operand after the opcode at aOpcodePos when it is a far displacement. The far
// displacements, numbered from 0 (the most negative) up, are shifted by the position modulo their count:
// a bijection of that set onto itself, so the backward direction knows which values it converted.
void ConvertOperand(std::uint8_t* aOperand, std::uint64_t aOpcodePos, bool aEncode) {
  const auto value = static_cast<std::int32_t>(GetLe32(aOperand));
  if (value < -kFar || value >= kFar || (value >= -kNear && value < kNear)) return;
  constexpr std::int64_t kHalf = kFar - kNear;  // far displacements of each sign
  constexpr std::int64_t kCount = 2 * kHalf;
  const std::int64_t index = value < 0 ? value + kFar : value - kNear + kHalf;
  const auto shift = static_cast<std::int64_t>((aOpcodePos + 5) % static_cast<std::uint64_t>(kCount));
  const std::int64_t converted = aEncode ? (index + shift) % kCount : (index - shift + kCount) % kCount;
  const std::int64_t result = converted < kHalf ? converted - kFar : converted - kHalf + kNear;
  PutLe32(aOperand, static_cast<std::uint32_t>(static_cast<std::int32_t>(result)));
}

// Blocks the four positions after every E8 or E9 byte among aBytes (unfiltered), starting at aPos.
void NoteOpcodes(const std::uint8_t* aBytes, std::size_t aLength, std::uint64_t aPos,
                 std::uint64_t& aBlockedUntil) {
  for (std::size_t i = 0; i < aLength; ++i)
    if (IsBranchOpcode(aBytes[i])) aBlockedUntil = aPos + i + 5;
}

std::uint16_t GetLe16(const std::uint8_t* aIn) {
  return static_cast<std::uint16_t>(aIn[0] | aIn[1] << 8);
}

}  // namespace

void EncodeBranches(std::uint8_t* aData, std::size_t aLength, std::uint64_t aPos, std::uint64_t aTotal) {
  std::uint64_t blockedUntil = aPos;
  std::size_t i = 0;
  while (i < aLength) {
    const std::uint64_t pos = aPos + i;
    if (!IsBranchOpcode(aData[i])) {
      ++i;
      continue;
    }
    if (pos < blockedUntil || pos + 5 > aTotal) {
      blockedUntil = pos + 5;
      ++i;
      continue;
    }
    // The window ends inside this operand: the caller reads past what it needs, so nothing it uses is
    // left unconverted.
    if (i + 5 > aLength) return;
    blockedUntil = pos + 5;
    NoteOpcodes(aData + i + 1, 4, pos + 1, blockedUntil);
    ConvertOperand(aData + i + 1, pos, true);
    i += 5;
  }
}

int TBranchDecoder::Feed(std::uint8_t* aData, std::size_t aLength, const TSink& aSink) {
  if (!fHeld.Empty()) {
    if (!fHeld.Complete(aData, aLength, fPos)) return GX_HDIFF_OK;
    std::uint8_t* held = fHeld.Bytes();
    ConvertOperand(held + 1, fHeld.Pos(), false);
    fBlockedUntil = fHeld.Pos() + 5;
    NoteOpcodes(held + 1, 4, fHeld.Pos() + 1, fBlockedUntil);
    const int result = aSink(held, 5);
    if (result != GX_HDIFF_OK) return result;
  }
  std::size_t i = 0;
  while (i < aLength) {
    const std::uint64_t pos = fPos + i;
    if (!IsBranchOpcode(aData[i])) {
      ++i;
      continue;
    }
    if (pos < fBlockedUntil || pos + 5 > fTotal) {
      fBlockedUntil = pos + 5;
      ++i;
      continue;
    }
    if (i + 5 > aLength) {
      // The operand continues in the next piece: keep the opcode and what there is of it until then.
      fHeld.Hold(aData + i, aLength - i, pos);
      fPos += aLength;
      return i > 0 ? aSink(aData, i) : GX_HDIFF_OK;
    }
    ConvertOperand(aData + i + 1, pos, false);
    fBlockedUntil = pos + 5;
    NoteOpcodes(aData + i + 1, 4, pos + 1, fBlockedUntil);
    i += 5;
  }
  fPos += aLength;
  return aLength > 0 ? aSink(aData, aLength) : GX_HDIFF_OK;
}

namespace {

enum class TMachine { kNone, kX86, kX64, kArm64 };

TMachine MachineOf(std::span<const std::uint8_t> aData) {
  const std::uint8_t* d = aData.data();
  const std::size_t size = aData.size();
  // ELF, little-endian, machine i386, x86-64 or AArch64.
  if (size >= 20 && d[0] == 0x7F && d[1] == 'E' && d[2] == 'L' && d[3] == 'F' && d[5] == 1) {
    const std::uint16_t machine = GetLe16(d + 18);
    return machine == 62    ? TMachine::kX64
           : machine == 3   ? TMachine::kX86
           : machine == 183 ? TMachine::kArm64
                            : TMachine::kNone;
  }
  // PE: the MZ stub points at the PE header, whose machine field follows the signature.
  if (size >= 64 && d[0] == 'M' && d[1] == 'Z') {
    const std::uint32_t peOffset = GetLe32(d + 0x3C);
    if (peOffset > size - 6 || std::memcmp(d + peOffset, "PE\0\0", 4) != 0) return TMachine::kNone;
    const std::uint16_t machine = GetLe16(d + peOffset + 4);
    return machine == 0x8664   ? TMachine::kX64
           : machine == 0x14C  ? TMachine::kX86
           : machine == 0xAA64 ? TMachine::kArm64
                               : TMachine::kNone;
  }
  // Mach-O, 32 or 64 bits, CPU type x86, x86-64 or ARM64.
  if (size >= 8 && (GetLe32(d) == 0xFEEDFACEu || GetLe32(d) == 0xFEEDFACFu)) {
    const std::uint32_t cpu = GetLe32(d + 4);
    return cpu == 0x01000007u   ? TMachine::kX64
           : cpu == 7           ? TMachine::kX86
           : cpu == 0x0100000Cu ? TMachine::kArm64
                                : TMachine::kNone;
  }
  return TMachine::kNone;
}

}  // namespace

bool LooksLikeX86Code(std::span<const std::uint8_t> aData) {
  const TMachine machine = MachineOf(aData);
  return machine == TMachine::kX86 || machine == TMachine::kX64;
}

namespace {

// The filters a diff uses: the branch filter for x86 code, the RIP-relative one for x86-64 code too, the
// ARM64 one for ARM64 code, the table filter where both sides have unwind tables of the same entry size.
TEncodeFilter FiltersFor(std::span<const std::uint8_t> aOld, std::span<const std::uint8_t> aNew,
                         TFilterChoice aChoice) {
  TEncodeFilter filter{};
  if (aChoice == TFilterChoice::kForceBranches) filter.flags = kFlagBranchFilter | kFlagRipFilter;
  if (aChoice == TFilterChoice::kForceArm64) filter.flags = kFlagArm64Filter;
  if (aChoice != TFilterChoice::kAuto) return filter;
  const TMachine machine = MachineOf(aNew);
  if (machine == TMachine::kX86) filter.flags = kFlagBranchFilter;
  if (machine == TMachine::kX64) filter.flags = kFlagBranchFilter | kFlagRipFilter;
  if (machine == TMachine::kArm64) filter.flags = kFlagArm64Filter;
  const auto oldTable = FindUnwindTable(aOld);
  const auto newTable = FindUnwindTable(aNew);
  if (oldTable && newTable && oldTable->stride == newTable->stride) {
    filter.flags |= kFlagTableFilter;
    filter.oldTable = *oldTable;
    filter.newTable = *newTable;
  }
  return filter;
}

// The diff between the filtered data; its checksums stay those of the real data.
TBytes FilterAndEncode(TBytes& aOld, TBytes& aNew, TEncodeFilter aFilter, const TMatchOptions& aOptions,
                       std::uint32_t aStepMemSize) {
  aFilter.oldHash = XXH3_64bits(aOld.data(), aOld.size());
  aFilter.newHash = XXH3_64bits(aNew.data(), aNew.size());
  for (auto [data, table] : {std::pair{&aOld, &aFilter.oldTable}, std::pair{&aNew, &aFilter.newTable}}) {
    if ((aFilter.flags & kFlagTableFilter) != 0) EncodeTable(data->data(), data->size(), 0, *table);
    if ((aFilter.flags & kFlagRipFilter) != 0) EncodeRipRelative(data->data(), data->size(), 0, data->size());
    if ((aFilter.flags & kFlagBranchFilter) != 0) EncodeBranches(data->data(), data->size(), 0, data->size());
    if ((aFilter.flags & kFlagArm64Filter) != 0) EncodeArm64(data->data(), data->size(), 0, data->size());
  }
  return EncodeDiff(aOld, aNew, FindCovers(aOld, aNew, aOptions), aStepMemSize, aOptions.threads, &aFilter);
}

}  // namespace

TBytes MakeDiff(std::span<const std::uint8_t> aOld, std::span<const std::uint8_t> aNew,
                const TMatchOptions& aOptions, std::uint32_t aStepMemSize, TFilterChoice aChoice) {
  const TEncodeFilter filter = FiltersFor(aOld, aNew, aChoice);
  if (filter.flags == 0)
    return EncodeDiff(aOld, aNew, FindCovers(aOld, aNew, aOptions), aStepMemSize, aOptions.threads);
  TBytes oldFiltered(aOld.begin(), aOld.end());
  TBytes newFiltered(aNew.begin(), aNew.end());
  return FilterAndEncode(oldFiltered, newFiltered, filter, aOptions, aStepMemSize);
}

TBytes MakeDiffConsuming(TBytes& aOld, TBytes& aNew, const TMatchOptions& aOptions,
                         std::uint32_t aStepMemSize, TFilterChoice aChoice) {
  const TEncodeFilter filter = FiltersFor(aOld, aNew, aChoice);
  if (filter.flags == 0)
    return EncodeDiff(aOld, aNew, FindCovers(aOld, aNew, aOptions), aStepMemSize, aOptions.threads);
  return FilterAndEncode(aOld, aNew, filter, aOptions, aStepMemSize);
}

}  // namespace gx::hdiffz
