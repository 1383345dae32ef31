// The client of the release server: the asynchronous file-list request, the synchronous download of one
// archive and the reading of parts of one, all over libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "GX_MainQueue.h"
#include "GX_Stream.h"

namespace gx {

// The fixed path of the release server's REST API below the build's release origin.
inline constexpr const char* kServerApiPath = "/index.php/apps/derezodarira/api/1.0/";
inline constexpr const char* kClientName = "Launcher";

using TGXProcInt64 = std::function<void(std::int64_t)>;

// Beside a resumable download's file: the validator (ETag, else Last-Modified) of the reply it began with.
inline constexpr const char* kDownloadValidatorSuffix = ".validator";

// Every wait on the network is bounded; tests shorten these to keep time-out cases quick.
struct TGXServerTimeouts {
  std::chrono::milliseconds Connect{10000};
  // The longest silence allowed while a file-list reply is awaited or read.
  std::chrono::milliseconds Read{10000};
  // The whole file-list request, connecting included: a server that sends a byte now and then never falls
  // silent for Read, yet must not keep the version check waiting for minutes.
  std::chrono::milliseconds FileListTotal{30000};
  // A download slower than DownloadMinSpeed bytes per second (at least 1) for DownloadSlowTime (whole
  // seconds, rounded up) fails. Archives are large, so a total limit would punish slow but honest lines; a
  // minimum speed ends both a dead connection and one that only trickles.
  std::int64_t DownloadMinSpeed = 1024;
  std::chrono::milliseconds DownloadSlowTime{30000};
};

class TGXServerAPI {
 public:
  // The release origin of this build followed by kServerApiPath.
  static std::string DefaultServerAddress();

  // aMainQueue receives every outcome of FileListGet and must outlive the client. aServerAddress ends with
  // a slash.
  explicit TGXServerAPI(TGXMainQueue& aMainQueue, std::string aServerAddress = DefaultServerAddress(),
                        std::string aClientName = kClientName, TGXServerTimeouts aTimeouts = {});
  // Cancels running requests and waits for their threads, which end at once; outcomes already queued are
  // dropped.
  virtual ~TGXServerAPI();
  TGXServerAPI(const TGXServerAPI&) = delete;
  TGXServerAPI& operator=(const TGXServerAPI&) = delete;

  // Asks for the list of bundles on a worker thread and returns at once. Later exactly one of the callbacks
  // runs on the main thread: aOnDone with the reply body, or aOnFail with the error text. Requests that
  // overlap run one after another.
  void FileListGet(TGXProcString aOnDone, TGXProcString aOnFail);

  // Downloads the absolute http(s) URL aUrl into aStream, which must be empty. aOnProgress runs on the
  // calling thread before every 2 MiB of data: first with the stream empty, last just before the end is
  // found. Raises libcurl's error text when the transfer fails, "Bad reply code %d - %s" for a status
  // other than 200 and "The download was slower than %s for %s" below the minimum speed. A stop requested
  // through aStop ends the download with an error. With aExpectedSize (not negative; nullopt when unknown)
  // the download stops at the first data past that size, before storing it ("The download is larger than
  // the expected %lld bytes"), and one that ends short fails ("The download ended after %lld of the
  // expected %lld bytes").
  void FileGet(const std::string& aUrl, TGXMemoryStream& aStream, const TGXProc& aOnProgress,
               std::stop_token aStop = {}, std::optional<std::int64_t> aExpectedSize = std::nullopt);

  // Downloads aUrl into the file aFile, continuing what an earlier, interrupted download left there. The
  // part is kept only when the server confirms it is of the same archive: the rest is asked for with a Range
  // request and If-Range on the validator (ETag, else Last-Modified) of the reply that began the part, kept
  // beside it in aFile + ".validator". A server that answers with the whole file instead (ranges not served,
  // or the archive changed), a 416, or a 206 that does not continue the part exactly or names another
  // validator starts the file afresh. aOnProgress gets the bytes in the file, those already there counted:
  // first at once, then every 2 MiB and at the end. The file must end with exactly aExpectedSize bytes (any
  // size from 1 on): "The download is larger than the expected %lld bytes" discards it; "The download ended
  // after %lld of the expected %lld bytes" keeps it for the next run. A server whose reply gives the archive
  // another size (Content-Length of a whole reply, the total of a 206 or a 416) fails at once, before any
  // of its bytes are stored: "The server has \"<aUrl>\" with %lld bytes, but its list says %lld". Errors
  // otherwise as FileGet's.
  void FileGetResumable(const std::string& aUrl, const std::filesystem::path& aFile,
                        std::int64_t aExpectedSize, const TGXProcInt64& aOnProgress,
                        std::stop_token aStop = {});

  // Reads aLength bytes (1 or more) at aOffset of the archive at aUrl, which has aTotalSize bytes, with one
  // Range request. aValidator: empty on the first read of an archive, then filled with the reply's
  // validator (ETag, else Last-Modified); later reads send it as If-Range, so that an archive replaced on
  // the server meanwhile is never read in mixed pieces. Only a 206 whose Content-Range is exactly this range
  // of aTotalSize bytes is taken; a 200 (ranges not served, or the archive changed) is refused at its first
  // byte without reading its body: "The server does not send parts of \"<url>\"" or, when aValidator was
  // given, "\"<url>\" changed on the server". Other errors as FileGet's (status, time-outs, stop).
  TGXBytes RangeGet(const std::string& aUrl, std::int64_t aOffset, std::int64_t aLength,
                    std::int64_t aTotalSize, std::string& aValidator, std::stop_token aStop = {});

  // Downloads a small file (an archive's signature) whole, with the same limits and errors as FileGet;
  // one larger than aMaxSize fails at its first byte past it ("The download is larger than %zu bytes").
  TGXBytes SmallFileGet(const std::string& aUrl, std::size_t aMaxSize, std::stop_token aStop = {});

  const std::string& ServerAddress() const;

 private:
  struct TState;
  struct TRequest;

  void RequestAsync(const std::string& aResource, TGXProcString aOnDone, TGXProcString aOnFail);
  static void Request2(TState& aState, const std::string& aResource, const TGXProcString& aOnDone,
                       const TGXProcString& aOnFail, std::stop_token aStop);

  // What a request's thread uses; the thread holds it too, so it never depends on the client object.
  std::shared_ptr<TState> fState;
  TGXLifetime fLifetime;
  std::mutex fRequestsLock;
  std::vector<std::unique_ptr<TRequest>> fRequests;
};

// The standard reason phrase of an HTTP status code, empty for codes without one.
std::string HttpReasonPhrase(long aStatus);

}  // namespace gx
