/*
 * Moves bytes through two reading contracts. Sequential streams deliver up to the count asked for,
 * advance their own position and signal the end with 0, which the helpers here turn into whole
 * reads. Random sources take the position as an argument and change no member while reading, so a
 * read succeeds in full or returns false. A scratch copy joins the two: its constructor drains a
 * stream once, and afterwards the data is read by position.
 */
#include "GX_Stream.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "GX_Error.h"
#include "platform/GX_Platform.h"

namespace gx {

TGXBytes TGXStream::ReadRemaining() {
  // The size a stream declares may come from outside (an archive header): memory grows with the bytes
  // that really arrive, never with what was announced.
  constexpr std::size_t kChunk = 1 << 20;
  TGXBytes result;
  for (;;) {
    const std::size_t filled = result.size();
    result.resize(filled + kChunk);
    // A source of 1,500,000 bytes that fills each request gives 1,048,576, then 451,424, then 0,
    // and the vector is cut back to the true length after each read.
    const std::size_t got = Read(result.data() + filled, kChunk);
    result.resize(filled + got);
    if (got == 0) break;
  }
  return result;
}

void TGXStream::ReadExact(void* aBuffer, std::size_t aCount) {
  auto* target = static_cast<std::uint8_t*>(aBuffer);
  std::size_t filled = 0;
  while (filled < aCount) {
    const std::size_t got = Read(target + filled, aCount - filled);
    // Without this a source that ends early would keep the loop turning forever; the bytes read so
    // far stay in the buffer.
    if (got == 0) RaiseError("Stream read error");
    filled += got;
  }
}

TGXFileStream::TGXFileStream(const std::filesystem::path& aFileName)
    : fFile(platform::TGXFile::OpenForReading(aFileName)) {}

std::size_t TGXFileStream::Read(void* aBuffer, std::size_t aCount) {
  const std::size_t got = fFile.Read(aBuffer, aCount);
  fPosition += static_cast<std::int64_t>(got);
  return got;
}

std::size_t TGXMemoryStream::Read(void* aBuffer, std::size_t aCount) {
  // The inner minimum keeps the unsigned subtraction from wrapping after a Seek past the end: size
  // 10 and position 15 give 0.
  const std::size_t count = std::min(aCount, fBytes.size() - std::min(fPosition, fBytes.size()));
  if (count > 0) std::memcpy(aBuffer, fBytes.data() + fPosition, count);
  fPosition += count;
  return count;
}

void TGXMemoryStream::Write(const void* aBuffer, std::size_t aCount) {
  if (aCount == 0) return;
  const std::size_t end = CheckedAdd(fPosition, aCount);
  // A gap left by Seek fills with zeros: size 4, position 6 and 3 new bytes give size 9.
  if (end > fBytes.size()) fBytes.resize(end);
  std::memcpy(fBytes.data() + fPosition, aBuffer, aCount);
  fPosition = end;
}

void TGXMemoryStream::Seek(std::size_t aPosition) {
  fPosition = aPosition;
}

std::size_t TGXSpanStream::Read(void* aBuffer, std::size_t aCount) {
  const std::size_t count = std::min(aCount, fBytes.size() - std::min(fPosition, fBytes.size()));
  if (count > 0) std::memcpy(aBuffer, fBytes.data() + fPosition, count);
  fPosition += count;
  return count;
}

bool TGXBytesSource::ReadAt(std::uint64_t aPosition, void* aBuffer, std::size_t aCount) const noexcept {
  // Comparing against the remainder avoids a sum that could overflow; position 10 of 10 with count
  // 0 still succeeds.
  if (aPosition > fBytes.size() || aCount > fBytes.size() - aPosition) return false;
  if (aCount > 0) std::memcpy(aBuffer, fBytes.data() + aPosition, aCount);
  return true;
}

bool TGXHandleSource::ReadAt(std::uint64_t aPosition, void* aBuffer, std::size_t aCount) const noexcept {
  if (aPosition > fSize || aCount > fSize - aPosition) return false;
  auto* bytes = static_cast<std::uint8_t*>(aBuffer);
  while (aCount > 0) {
    const std::int64_t got = fFile->ReadAt(aPosition, bytes, aCount);
    // An error and an early end, as when the file shrank after fSize was taken, both fail,
    // possibly with the buffer partly filled.
    if (got <= 0) return false;
    bytes += got;
    aPosition += static_cast<std::uint64_t>(got);
    aCount -= static_cast<std::size_t>(got);
  }
  return true;
}

TGXFileSource::TGXFileSource(const std::filesystem::path& aFileName) {
  fFile = platform::TGXFile::OpenForReading(aFileName);
  fSize = static_cast<std::uint64_t>(fFile->Size());
}

TGXScratchCopy::TGXScratchCopy(TGXStream& aStream, const std::filesystem::path& aFolder) {
  fFile = platform::TGXFile::CreateScratch(aFolder);
  constexpr std::size_t kBlock = 1 << 20;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kBlock);
  for (;;) {
    const std::size_t got = aStream.Read(buffer.get(), kBlock);
    if (got == 0) break;
    fFile->Write(buffer.get(), got);
    // The bound for ReadAt is what was really written, not the size the stream declares.
    fSize += got;
  }
}

TGXBytes ReadFileBytes(const std::filesystem::path& aFileName) {
  TGXFileStream stream(aFileName);
  // A local file's size is what the file system says, so the room for it can be taken at once.
  TGXBytes bytes(CheckedCast<std::size_t>(stream.Size()));
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::size_t got = stream.Read(bytes.data() + filled, bytes.size() - filled);
    // A file that shrank meanwhile ends here and the result is cut; bytes added after the size was
    // taken are not read.
    if (got == 0) break;
    filled += got;
  }
  bytes.resize(filled);
  return bytes;
}

void WriteFileBytes(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes) {
  platform::WriteWholeFile(aFileName, aBytes);
}

}  // namespace gx
