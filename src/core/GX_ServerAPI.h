// The client of the release server: the asynchronous file-list request and the synchronous download of
// one archive, both over libcurl.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

// Every wait on the network is bounded; tests shorten these to keep time-out cases quick.
struct TGXServerTimeouts {
  std::chrono::milliseconds Connect{10000};
  // The longest silence allowed while a file-list reply is awaited or read.
  std::chrono::milliseconds Read{10000};
  // The longest silence allowed during a download; as generous as the usual internet-layer default, since
  // a download only stops for a dead connection.
  std::chrono::milliseconds DownloadRead{60000};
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
  // found. Raises libcurl's error text when the transfer fails and "Bad reply code %d - %s" for a status
  // other than 200. A stop requested through aStop ends the download with an error.
  void FileGet(const std::string& aUrl, TGXMemoryStream& aStream, const TGXProc& aOnProgress,
               std::stop_token aStop = {});

  const std::string& ServerAddress() const;

 private:
  struct TState;
  struct TRequest;

  void RequestAsync(const std::string& aMethod, const std::string& aResource, TGXProcString aOnDone,
                    TGXProcString aOnFail);
  static void Request2(TState& aState, const std::string& aMethod, const std::string& aResource,
                       const TGXProcString& aOnDone, const TGXProcString& aOnFail, std::stop_token aStop);

  // What a request's thread uses; the thread holds it too, so it never depends on the client object.
  std::shared_ptr<TState> fState;
  TGXLifetime fLifetime;
  std::mutex fRequestsLock;
  std::vector<std::unique_ptr<TRequest>> fRequests;
};

// The standard reason phrase of an HTTP status code, empty for codes without one.
std::string HttpReasonPhrase(long aStatus);

}  // namespace gx
