// The table filter: sorted tables of 32-bit fields, coded as each entry's difference from the entry
// before.
//
// Every ELF executable or library built with unwinding support carries such a table: the binary search
// table of .eh_frame_hdr, one entry (function start, frame description) per function, both relative to
// the table. When a change moves the code, every entry after it changes although most functions and
// their descriptions kept their sizes, so the table, megabytes in a large library, matches nowhere. Its
// differences do match: they are those sizes. On a 120 MB Rust library the diff shrank by 13 %.
//
// The arithmetic is per 32-bit little-endian word, modulo 2^32, and goes byte by byte from each word's
// low byte with its carry or borrow, so that the patcher can undo it on pieces of any size without
// holding bytes back, and a window of old data needs only the entry before it.
#include <cstring>

#include "hdiffz_internal.h"

namespace gx::hdiffz {
namespace {

std::uint64_t GetLe(const std::uint8_t* aIn, std::size_t aBytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < aBytes; ++i) value |= static_cast<std::uint64_t>(aIn[i]) << (8 * i);
  return value;
}

// Bytes of a DWARF pointer encoding with a fixed size; 0 for the variable-length and unknown ones.
std::size_t EncodedSize(std::uint8_t aEncoding) {
  switch (aEncoding & 0x0F) {
    case 0x03:  // udata4
    case 0x0B:  // sdata4
      return 4;
    case 0x04:  // udata8
    case 0x0C:  // sdata8
      return 8;
    default:
      return 0;
  }
}

}  // namespace

namespace {

// The exception table of a PE file (.pdata: one entry per function, its start, its end and its unwind
// information, all RVAs, sorted by start), the same kind of table as an ELF file's: when code moves, every
// later entry changes, while the differences from the entry before stay the sizes of functions and of their
// unwind information.
std::optional<TDeltaTable> FindExceptionTable(std::span<const std::uint8_t> aData) {
  const std::uint8_t* d = aData.data();
  const std::uint64_t size = aData.size();
  if (size < 64 || d[0] != 'M' || d[1] != 'Z') return std::nullopt;
  const std::uint64_t pe = GetLe(d + 0x3C, 4);
  if (pe > size || size - pe < 24 || std::memcmp(d + pe, "PE\0\0", 4) != 0) return std::nullopt;
  // x86-64 entries hold three RVAs, ARM64 ones two (start, and unwind data or its packed form).
  const std::uint64_t machine = GetLe(d + pe + 4, 2);
  const std::uint32_t stride = machine == 0x8664 ? 12 : machine == 0xAA64 ? 8 : 0;
  if (stride == 0) return std::nullopt;
  const std::uint64_t sectionCount = GetLe(d + pe + 6, 2);
  const std::uint64_t optional = pe + 24;
  const std::uint64_t optionalSize = GetLe(d + pe + 20, 2);
  if (optionalSize > size - optional || optionalSize < 2 || GetLe(d + optional, 2) != 0x20B)
    return std::nullopt;
  // PE32+: the data directories follow 112 bytes into the optional header; the exception one is the fourth.
  constexpr std::uint64_t kDirectories = 112;
  constexpr std::uint64_t kException = 3;
  if (optionalSize < kDirectories || GetLe(d + optional + kDirectories - 4, 4) <= kException ||
      optionalSize < kDirectories + 8 * (kException + 1))
    return std::nullopt;
  const std::uint64_t rva = GetLe(d + optional + kDirectories + 8 * kException, 4);
  const std::uint64_t bytes = GetLe(d + optional + kDirectories + 8 * kException + 4, 4);
  const std::uint64_t sections = optional + optionalSize;
  if (sections > size || sectionCount > (size - sections) / 40) return std::nullopt;
  for (std::uint64_t i = 0; i < sectionCount; ++i) {
    const std::uint8_t* section = d + sections + 40 * i;
    const std::uint64_t address = GetLe(section + 12, 4);
    const std::uint64_t rawSize = GetLe(section + 16, 4);
    const std::uint64_t rawPos = GetLe(section + 20, 4);
    if (rva < address || rva - address >= rawSize) continue;
    const std::uint64_t pos = rawPos + (rva - address);
    if (pos > size) return std::nullopt;
    const std::uint64_t count = std::min({bytes, rawSize - (rva - address), size - pos}) / stride;
    if (count < 2) return std::nullopt;
    return TDeltaTable{pos, count, stride};
  }
  return std::nullopt;
}

}  // namespace

std::optional<TDeltaTable> FindUnwindTable(std::span<const std::uint8_t> aData) {
  if (auto table = FindExceptionTable(aData)) return table;
  const std::uint8_t* d = aData.data();
  const std::uint64_t size = aData.size();
  // ELF, 64-bit, little-endian.
  if (size < 64 ||
      std::memcmp(d,
                  "\x7F"
                  "ELF",
                  4) != 0 ||
      d[4] != 2 || d[5] != 1)
    return std::nullopt;
  const std::uint64_t headers = GetLe(d + 0x20, 8);
  const std::uint64_t headerSize = GetLe(d + 0x36, 2);
  const std::uint64_t headerCount = GetLe(d + 0x38, 2);
  if (headerSize < 56 || headers > size || headerCount > (size - headers) / headerSize) return std::nullopt;
  for (std::uint64_t i = 0; i < headerCount; ++i) {
    const std::uint8_t* header = d + headers + i * headerSize;
    constexpr std::uint64_t kGnuEhFrame = 0x6474E550;
    if (GetLe(header, 4) != kGnuEhFrame) continue;
    const std::uint64_t offset = GetLe(header + 8, 8);
    const std::uint64_t length = std::min(GetLe(header + 32, 8), size - std::min(offset, size));
    // Version 1; the pointer to .eh_frame and the entry count of fixed size, the count absolute; the
    // table of signed 4-byte values relative to the header (what every linker writes).
    if (offset > size || length < 4 || d[offset] != 1 || d[offset + 3] != 0x3B) return std::nullopt;
    const std::size_t pointerSize = EncodedSize(d[offset + 1]);
    const std::size_t countSize = EncodedSize(d[offset + 2]);
    if (pointerSize == 0 || countSize == 0 || (d[offset + 2] & 0x70) != 0) return std::nullopt;
    const std::uint64_t table = 4 + pointerSize + countSize;
    if (length < table) return std::nullopt;
    const std::uint64_t count = GetLe(d + offset + 4 + pointerSize, countSize);
    if (count < 2 || count > (length - table) / 8) return std::nullopt;
    return TDeltaTable{offset + table, count, 8};
  }
  return std::nullopt;
}

void EncodeTable(std::uint8_t* aData, std::size_t aLength, std::uint64_t aPos, const TDeltaTable& aTable) {
  // The first entry stays as it is; every later word becomes its difference from the word one entry
  // before. Words are taken from the last to the first, so that the entry before is still unfiltered.
  const std::uint64_t first = aTable.pos + aTable.stride;
  const std::uint64_t end = std::min(aPos + aLength, aTable.End());
  if (aTable.count < 2 || end <= first || end <= aPos) return;
  for (std::uint64_t word = first + (end - 1 - first) / 4 * 4;; word -= 4) {
    // A word whose start or whose entry before lies ahead of the window is left alone.
    if (word - aTable.stride < aPos) break;
    std::uint8_t* current = aData + (word - aPos);
    const std::uint8_t* previous = current - aTable.stride;
    const auto bytes = static_cast<std::size_t>(std::min<std::uint64_t>(4, end - word));
    unsigned borrow = 0;
    for (std::size_t k = 0; k < bytes; ++k) {
      const int difference = current[k] - previous[k] - static_cast<int>(borrow);
      current[k] = static_cast<std::uint8_t>(difference);
      borrow = difference < 0 ? 1 : 0;
    }
    if (word == first) break;
  }
}

void TTableDecoder::Feed(std::uint8_t* aData, std::size_t aLength) {
  const std::uint64_t begin = fPos;
  fPos += aLength;
  const std::uint64_t from = std::max(begin, fTable.pos);
  const std::uint64_t to = std::min(fPos, fTable.End());
  for (std::uint64_t pos = from; pos < to; ++pos) {
    const std::uint64_t offset = pos - fTable.pos;
    const auto column = static_cast<std::size_t>(offset % fTable.stride);
    std::uint8_t& byte = aData[pos - begin];
    if (offset >= fTable.stride) {
      if (column % 4 == 0) fCarry = 0;
      const unsigned sum = byte + fPrevious[column] + fCarry;
      byte = static_cast<std::uint8_t>(sum);
      fCarry = sum >> 8;
    }
    fCurrent[column] = byte;
    if (column + 1 == fTable.stride) std::memcpy(fPrevious, fCurrent, fTable.stride);
  }
}

}  // namespace gx::hdiffz
