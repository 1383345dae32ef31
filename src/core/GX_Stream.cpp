#include "GX_Stream.h"

#include <algorithm>
#include <cstring>

#include "GX_Error.h"
#include "platform/GX_Platform.h"

namespace gx {

TGXBytes TGXStream::ReadRemaining() {
  const std::int64_t remaining = std::max<std::int64_t>(0, Size() - Position());
  TGXBytes result(CheckedCast<std::size_t>(remaining));
  std::size_t filled = 0;
  while (filled < result.size()) {
    const std::size_t got = Read(result.data() + filled, result.size() - filled);
    if (got == 0) break;
    filled += got;
  }
  result.resize(filled);
  return result;
}

void TGXStream::ReadExact(void* aBuffer, std::size_t aCount) {
  auto* target = static_cast<std::uint8_t*>(aBuffer);
  std::size_t filled = 0;
  while (filled < aCount) {
    const std::size_t got = Read(target + filled, aCount - filled);
    if (got == 0) RaiseError("Stream read error");
    filled += got;
  }
}

TGXFileStream::TGXFileStream(const std::filesystem::path& aFileName) : fFileName(aFileName) {
  fHandle = platform::OpenFileForReading(aFileName, fSize);
}

TGXFileStream::~TGXFileStream() {
  platform::CloseFile(fHandle);
}

std::size_t TGXFileStream::Read(void* aBuffer, std::size_t aCount) {
  const std::size_t got = platform::ReadFile(fHandle, fFileName, aBuffer, aCount);
  fPosition += static_cast<std::int64_t>(got);
  return got;
}

std::size_t TGXMemoryStream::Read(void* aBuffer, std::size_t aCount) {
  const std::size_t count = std::min(aCount, fBytes.size() - std::min(fPosition, fBytes.size()));
  if (count > 0) std::memcpy(aBuffer, fBytes.data() + fPosition, count);
  fPosition += count;
  return count;
}

void TGXMemoryStream::Write(const void* aBuffer, std::size_t aCount) {
  if (aCount == 0) return;
  const std::size_t end = CheckedAdd(fPosition, aCount);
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

TGXBytes ReadFileBytes(const std::filesystem::path& aFileName) {
  TGXFileStream stream(aFileName);
  return stream.ReadRemaining();
}

void WriteFileBytes(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes) {
  platform::WriteWholeFile(aFileName, aBytes);
}

}  // namespace gx
