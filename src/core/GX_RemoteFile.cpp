#include "GX_RemoteFile.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "GX_Error.h"

namespace gx {

namespace {

constexpr const char* kUnit = "GX_RemoteFile";

}  // namespace

TGXRemoteFile::TGXRemoteFile(TGXServerAPI& aServerAPI, std::string aUrl, std::int64_t aSize,
                             std::stop_token aStop)
    : fServerAPI(aServerAPI), fUrl(std::move(aUrl)), fSize(aSize), fStop(std::move(aStop)) {
  GX_ASSERT_MSG(aSize >= 0, "The size of a remote file is negative", kUnit, __LINE__);
}

std::int64_t TGXRemoteFile::Size() const {
  return fSize;
}

std::int64_t TGXRemoteFile::BytesFetched() const {
  return fBytesFetched;
}

std::int64_t TGXRemoteFile::Requests() const {
  return fRequests;
}

void TGXRemoteFile::ExpectRead(std::int64_t aLength) {
  GX_ASSERT_MSG(aLength >= 0, "An announced read is negative", kUnit, __LINE__);
  fAnnounced = aLength;
}

void TGXRemoteFile::ReadAt(std::int64_t aOffset, void* aBuffer, std::size_t aLength) {
  GX_ASSERT_MSG(aOffset >= 0 && aOffset <= fSize && aLength <= static_cast<std::uint64_t>(fSize - aOffset),
                "A read past the end of a remote file", kUnit, __LINE__);
  if (aLength == 0) return;
  if (fAnnounced > 0) {
    fSpanStart = aOffset;
    fSpanEnd = aOffset + std::min(fAnnounced, fSize - aOffset);
    fAnnounced = 0;
  }
  auto* out = static_cast<std::uint8_t*>(aBuffer);
  std::int64_t at = aOffset;
  auto left = static_cast<std::int64_t>(aLength);
  while (left > 0) {
    const std::int64_t windowEnd = fWindowStart + static_cast<std::int64_t>(fWindow.size());
    if (at < fWindowStart || at >= windowEnd) {
      Fetch(at, left);
      continue;
    }
    const std::int64_t take = std::min(left, windowEnd - at);
    std::memcpy(out, fWindow.data() + (at - fWindowStart), static_cast<std::size_t>(take));
    out += take;
    at += take;
    left -= take;
  }
}

void TGXRemoteFile::Fetch(std::int64_t aOffset, std::int64_t aWanted) {
  const bool announced = aOffset >= fSpanStart && aOffset < fSpanEnd;
  // A read elsewhere means the announced entry is done with (or was never read whole).
  if (!announced) fSpanStart = fSpanEnd = 0;
  const auto windowSize = static_cast<std::int64_t>(fWindow.size());
  // How far the window lies ahead of this read; not positive when it does not.
  const std::int64_t gap = windowSize > 0 ? fWindowStart - aOffset : 0;
  std::int64_t amount = std::max(aWanted, kMinRangePiece);
  if (announced) {
    amount = std::max(amount, fSpanEnd - aOffset);
  } else if (gap > 0 && fWindowStart + windowSize == fSize) {
    // The central directory, read in small pieces right after the tail that holds its end.
    amount = std::max(amount, gap);
  }
  amount = std::min({amount, kMaxRangePiece, fSize - aOffset});
  // What reaches into the window stops at it, and the window is kept behind it while both fit in a piece.
  const bool join = gap > 0 && amount >= gap && gap + windowSize <= kMaxRangePiece;
  if (join) amount = gap;
  ++fRequests;
  TGXBytes bytes = fServerAPI.RangeGet(fUrl, aOffset, amount, fSize, fValidator, fStop);
  fBytesFetched += static_cast<std::int64_t>(bytes.size());
  if (join) bytes.insert(bytes.end(), fWindow.begin(), fWindow.end());
  fWindow = std::move(bytes);
  fWindowStart = aOffset;
}

}  // namespace gx
