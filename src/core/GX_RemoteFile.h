// An archive on the release server read in ranges, so that a few entries of a full build can be fetched
// without the rest of it.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include "GX_PatchArchive.h"
#include "GX_ServerAPI.h"
#include "GX_Stream.h"

namespace gx {

// The most one request fetches, and so the most the window holds.
inline constexpr std::int64_t kMaxRangePiece = 8 * 1024 * 1024;
// The least one request fetches: below this a request costs more in its round trip than in its bytes.
inline constexpr std::int64_t kMinRangePiece = 16 * 1024;

// An archive on the release server, read in ranges (TGXServerAPI::RangeGet) as the zip reader asks for them.
// What it fetched it keeps in one window, so that the small reads of a zip reader (a local header, then the
// data in blocks) cost one request each entry, not one each block.
//
// A read inside the window is served from it. A miss fetches what is asked, at least kMinRangePiece, or,
// inside the span an ExpectRead announced, the rest of the span; never more than kMaxRangePiece, never past
// the end. Bytes the window already holds right after a miss are not fetched again. The archive's tail,
// which the zip reader reads first, is followed by a read of the central directory that ends where the
// tail begins: an unannounced miss before a window that holds the archive's end fetches up to the window
// (within kMaxRangePiece), so that a large directory costs one request, not one per kMinRangePiece; an
// entry read unannounced right after opening fetches as much, which is why entries are announced.
//
// Every read after the first names the version of the archive the first one found (If-Range), so an
// archive replaced on the server meanwhile fails the read instead of being read in mixed pieces.
class TGXRemoteFile final : public TGXRandomReader {
 public:
  // aUrl names an archive of aSize bytes (the size the server's list gives); aServerAPI must outlive this.
  // A stop requested through aStop fails the reads ("Download cancelled").
  TGXRemoteFile(TGXServerAPI& aServerAPI, std::string aUrl, std::int64_t aSize, std::stop_token aStop = {});

  std::int64_t Size() const override;
  // Raises RangeGet's errors.
  void ReadAt(std::int64_t aOffset, void* aBuffer, std::size_t aLength) override;
  // The next read (the first after this call) starts an entry about to be read whole: a miss from there
  // on, until a read falls outside the span, fetches the rest of the aLength bytes from that read on (in
  // pieces of at most kMaxRangePiece, so a large entry never sits whole in memory).
  void ExpectRead(std::int64_t aLength);
  // Body bytes received so far, and the number of requests made.
  std::int64_t BytesFetched() const;
  std::int64_t Requests() const;

 private:
  // Brings the bytes at aOffset into the window; aWanted of them are asked for.
  void Fetch(std::int64_t aOffset, std::int64_t aWanted);

  TGXServerAPI& fServerAPI;
  std::string fUrl;
  std::int64_t fSize;
  std::stop_token fStop;
  // The version of the archive the first reply came from.
  std::string fValidator;
  TGXBytes fWindow;
  std::int64_t fWindowStart = 0;
  // What ExpectRead announced, until the next read starts the span with it.
  std::int64_t fAnnounced = 0;
  // The announced span [fSpanStart, fSpanEnd), empty when none.
  std::int64_t fSpanStart = 0;
  std::int64_t fSpanEnd = 0;
  std::int64_t fBytesFetched = 0;
  std::int64_t fRequests = 0;
};

}  // namespace gx
