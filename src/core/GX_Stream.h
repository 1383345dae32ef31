// Byte streams: the file, memory and archive-entry sources that the comparisons, the script reader and
// the patcher read from, behind one small interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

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
  ~TGXFileStream() override;
  TGXFileStream(const TGXFileStream&) = delete;
  TGXFileStream& operator=(const TGXFileStream&) = delete;

  std::int64_t Size() const override { return fSize; }
  std::int64_t Position() const override { return fPosition; }
  std::size_t Read(void* aBuffer, std::size_t aCount) override;

 private:
  std::filesystem::path fFileName;
  int fHandle = -1;
  std::int64_t fSize = 0;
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

// Reads a whole file into memory (for small files: scripts, version records, test fixtures).
TGXBytes ReadFileBytes(const std::filesystem::path& aFileName);
// Creates or truncates a file and writes the bytes.
void WriteFileBytes(const std::filesystem::path& aFileName, std::span<const std::uint8_t> aBytes);

}  // namespace gx
