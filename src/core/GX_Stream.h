// Byte streams: the file, memory and archive-entry sources that the comparisons, the script reader and
// the patcher read from, behind one small interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "platform/GX_Platform.h"

namespace gx {

using TGXBytes = std::vector<std::uint8_t>;

// A readable stream of known size. Read returns the bytes it delivered; 0 means the end. Implementations
// raise TGXError when the source fails.
class TGXStream {
 public:
  virtual ~TGXStream() = default;
  virtual std::int64_t Size() const = 0;
  virtual std::int64_t Position() const = 0;
  virtual std::size_t Read(void* aBuffer, std::size_t aCount) = 0;

  // Reads from the current position to the end.
  TGXBytes ReadRemaining();
  // Reads exactly aCount bytes or raises.
  void ReadExact(void* aBuffer, std::size_t aCount);
};

// A file opened for reading; closed by the destructor. Raises the file layer's error (naming the file and
// the system's reason) when it cannot be opened or read.
class TGXFileStream final : public TGXStream {
 public:
  explicit TGXFileStream(const std::filesystem::path& aFileName);

  std::int64_t Size() const override { return fFile.Size(); }
  std::int64_t Position() const override { return fPosition; }
  std::size_t Read(void* aBuffer, std::size_t aCount) override;

 private:
  platform::TGXFile fFile;
  std::int64_t fPosition = 0;
};

// A stream over bytes in memory that it owns; also writable (appends or overwrites at the position).
class TGXMemoryStream final : public TGXStream {
 public:
  TGXMemoryStream() = default;
  explicit TGXMemoryStream(TGXBytes aBytes) : fBytes(std::move(aBytes)) {}

  std::int64_t Size() const override { return static_cast<std::int64_t>(fBytes.size()); }
  std::int64_t Position() const override { return static_cast<std::int64_t>(fPosition); }
  std::size_t Read(void* aBuffer, std::size_t aCount) override;
  void Write(const void* aBuffer, std::size_t aCount);
  void Seek(std::size_t aPosition);

  const TGXBytes& Bytes() const { return fBytes; }
  TGXBytes& Bytes() { return fBytes; }

 private:
  TGXBytes fBytes;
  std::size_t fPosition = 0;
};

// A read-only view of bytes that someone else owns and keeps alive.
class TGXSpanStream final : public TGXStream {
 public:
  explicit TGXSpanStream(std::span<const std::uint8_t> aBytes) : fBytes(aBytes) {}
  std::int64_t Size() const override { return static_cast<std::int64_t>(fBytes.size()); }
  std::int64_t Position() const override { return static_cast<std::int64_t>(fPosition); }
  std::size_t Read(void* aBuffer, std::size_t aCount) override;

 private:
  std::span<const std::uint8_t> fBytes;
  std::size_t fPosition = 0;
};

// Bytes read at any position, by several threads at once: the old data and the diff that the diff library
// reads while it patches.
class TGXRandomSource {
 public:
  virtual ~TGXRandomSource() = default;
  virtual std::uint64_t Size() const = 0;
  // Reads exactly aCount bytes at aPosition; false when they are not all there or cannot be read.
  virtual bool ReadAt(std::uint64_t aPosition, void* aBuffer, std::size_t aCount) const noexcept = 0;
};

// A source over bytes that someone else owns and keeps alive.
class TGXBytesSource final : public TGXRandomSource {
 public:
  explicit TGXBytesSource(std::span<const std::uint8_t> aBytes) : fBytes(aBytes) {}
  std::uint64_t Size() const override { return fBytes.size(); }
  bool ReadAt(std::uint64_t aPosition, void* aBuffer, std::size_t aCount) const noexcept override;

 private:
  std::span<const std::uint8_t> fBytes;
};

// A source over an open file, read where it lies; closes the file when it goes.
class TGXHandleSource : public TGXRandomSource {
 public:
  std::uint64_t Size() const override { return fSize; }
  bool ReadAt(std::uint64_t aPosition, void* aBuffer, std::size_t aCount) const noexcept override;

 protected:
  TGXHandleSource() = default;

  std::optional<platform::TGXFile> fFile;
  std::uint64_t fSize = 0;
};

// A file as it is on disk.
class TGXFileSource final : public TGXHandleSource {
 public:
  explicit TGXFileSource(const std::filesystem::path& aFileName);
};

// A stream's whole content moved to an unnamed scratch file in aFolder, then read from there: for entries
// too large to hold in memory. Nothing is left on disk once it is gone, also after a kill.
class TGXScratchCopy final : public TGXHandleSource {
 public:
  TGXScratchCopy(TGXStream& aStream, const std::filesystem::path& aFolder);
};

// Reads a whole file into memory (for small files: scripts, version records, test fixtures).
TGXBytes ReadFileBytes(const std::filesystem::path& aFileName);
// Creates or truncates a file and writes the bytes.
void WriteFileBytes(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes);

}  // namespace gx
