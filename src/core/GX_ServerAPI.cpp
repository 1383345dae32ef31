#include "GX_ServerAPI.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "GX_Error.h"
#include "GX_Utils.h"
#include "platform/GX_Platform.h"

#ifndef VELDMARK_RELEASE_ORIGIN
#error "VELDMARK_RELEASE_ORIGIN must be defined by the build"
#endif

namespace gx {

namespace {

constexpr const char* kUnit = "GX_ServerAPI";
constexpr std::size_t kBlockSize = 2097152;
// The file list names a few dozen archives; anything near this size is not a file list.
constexpr std::size_t kMaxFileListSize = 16 * 1024 * 1024;
// FileGet holds the whole download in memory and is kept for small files; archives, of any size, go to a
// file through FileGetResumable.
constexpr std::size_t kMaxInMemoryDownload =
    static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
constexpr long kMaxRedirects = 10;
// Headers of a reply kept for the caller; a server sending thousands cannot make us keep them all.
constexpr std::size_t kMaxReplyHeaders = 100;

void EnsureCurlReady() {
  // libcurl's global set-up must run once before any transfer; a function-local static makes that
  // thread-safe without a global switch of our own.
  static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK)
    RaiseError(Format("libcurl could not be initialised: %s", curl_easy_strerror(result)));
}

// Keeps a reason phrase printable: it ends up in the log.
std::string CleanReason(std::string_view aText) {
  std::string result;
  for (const char c : aText) {
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) result.push_back(c);
  }
  const auto first = result.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = result.find_last_not_of(' ');
  return result.substr(first, last - first + 1);
}

struct TCurlEasyFree {
  void operator()(CURL* aHandle) const { curl_easy_cleanup(aHandle); }
};
struct TCurlMultiFree {
  void operator()(CURLM* aHandle) const { curl_multi_cleanup(aHandle); }
};
struct TCurlListFree {
  void operator()(curl_slist* aList) const { curl_slist_free_all(aList); }
};

struct TTransferSettings {
  std::string fUrl;
  std::string fClientName;
  std::vector<std::string> fHeaders;
  const char* fAcceptEncoding = nullptr;
  std::chrono::milliseconds fConnectTimeout{};
  // A transfer slower than fLowSpeedLimit bytes per second for fLowSpeedTime ends.
  long fLowSpeedLimit = 1;
  std::chrono::milliseconds fLowSpeedTime{};
  // The whole transfer, redirects included; zero for none.
  std::chrono::milliseconds fTotalTimeout{};
  // "first-" asks for the rest of a file from byte first on, "first-last" for those bytes alone; either
  // makes a 206 reply welcome.
  std::string fRange;
};

// libcurl measures slow phases in whole seconds; rounding up keeps every wait at least as long as asked.
long WholeSecondsUp(std::chrono::milliseconds aTime) {
  return std::max<long>(1, static_cast<long>((aTime.count() + 999) / 1000));
}

std::string SecondsText(std::chrono::milliseconds aTime) {
  return Format("%g s", static_cast<double>(aTime.count()) / 1000.0);
}

std::string SpeedText(long aBytesPerSecond) {
  if (aBytesPerSecond % 1024 == 0) return Format("%ld KiB/s", aBytesPerSecond / 1024);
  return Format("%ld bytes/s", aBytesPerSecond);
}

// Which of libcurl's limits ended a transfer that timed out.
enum class TTimeLimit { tlNone, tlConnect, tlLowSpeed, tlTotal };

// One HTTP GET through libcurl, run by a multi handle so that a stop request wakes it at once.
class TCurlTransfer {
 public:
  // Receives the body in pieces; returns false to end the transfer early.
  using TSink = std::function<bool(const char* aData, std::size_t aSize)>;
  // Looks at the head of a reply the sink would receive before any of its body arrives; raises to refuse
  // the reply.
  using THeadCheck = std::function<void()>;

  explicit TCurlTransfer(const TTransferSettings& aSettings)
      : fTotalTimeout(aSettings.fTotalTimeout), fPartialWelcome(!aSettings.fRange.empty()) {
    EnsureCurlReady();
    fEasy.reset(curl_easy_init());
    fMulti.reset(curl_multi_init());
    if (!fEasy || !fMulti) RaiseError("libcurl could not create a transfer");
    AllowOnlyWebAddresses(aSettings.fUrl);
    RequireVerifiedPeers();
    BoundTheWaits(aSettings);
    SetRequestHeaders(aSettings);
    ReportToThis();
  }

  ~TCurlTransfer() {
    if (fAdded) curl_multi_remove_handle(fMulti.get(), fEasy.get());
  }

  TCurlTransfer(const TCurlTransfer&) = delete;
  TCurlTransfer& operator=(const TCurlTransfer&) = delete;

  // Set before Perform. The check's error ends the transfer at once and is kept for SinkError(), so a
  // refused reply costs its head only.
  void CheckHeadWith(THeadCheck aCheck) { fHeadCheck = std::move(aCheck); }

  // Runs the transfer to its end. Returns the error text, or nothing when a reply with status 200 arrived
  // whole. A stop request ends it early with Cancelled() set; an error raised by the sink is kept for
  // SinkError().
  std::optional<std::string> Perform(TSink aSink, std::stop_token aStop) {
    fSink = std::move(aSink);
    if (curl_multi_add_handle(fMulti.get(), fEasy.get()) != CURLM_OK)
      RaiseError("libcurl could not start a transfer");
    fAdded = true;
    CURLM* multi = fMulti.get();
    const std::stop_callback wake(aStop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      const CURLMcode performed = curl_multi_perform(multi, &running);
      if (performed != CURLM_OK) return std::string(curl_multi_strerror(performed));
      if (running == 0) break;
      if (aStop.stop_requested()) {
        fCancelled = true;
        return std::string("Cancelled");
      }
      const CURLMcode polled = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (polled != CURLM_OK) return std::string(curl_multi_strerror(polled));
    }
    CURLcode result = CURLE_OK;
    int pending = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == fEasy.get()) result = message->data.result;
    }
    if (fSinkError || fStopped) return std::string("Transfer ended early");
    const long status = Status();
    if (fBadStatus || (result == CURLE_OK && !IsWelcome(status))) {
      const std::string reason = fReason.empty() ? HttpReasonPhrase(status) : fReason;
      return Format("Bad reply code %ld - %s", status, reason.c_str());
    }
    if (result != CURLE_OK) {
      if (result == CURLE_OPERATION_TIMEDOUT) fTimeLimit = TimeLimitOf();
      return fErrorBuffer[0] != '\0' ? std::string(fErrorBuffer) : std::string(curl_easy_strerror(result));
    }
    return std::nullopt;
  }

  bool Cancelled() const { return fCancelled; }
  // Which limit ended the transfer when Perform's error is libcurl's time-out, so callers can say what
  // happened in their own words.
  TTimeLimit TimeLimit() const { return fTimeLimit; }
  const std::exception_ptr& SinkError() const { return fSinkError; }
  // Whether the sink asked to stop (its own reason is known to the caller).
  bool Stopped() const { return fStopped; }

  long Status() const {
    long status = 0;
    curl_easy_getinfo(fEasy.get(), CURLINFO_RESPONSE_CODE, &status);
    return status;
  }

  // The length the last reply announced for its body, or -1 when it announced none.
  std::int64_t ContentLength() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(fEasy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
    return static_cast<std::int64_t>(length);
  }

  // A header of the last reply, as sent (trimmed); empty when it had none.
  std::string Header(std::string_view aName) const {
    for (const auto& [name, value] : fReplyHeaders) {
      if (EqualsIgnoringAsciiCase(name, aName)) return value;
    }
    return {};
  }

 private:
  template <typename TValue>
  void SetOption(CURLoption aOption, TValue aValue) {
    if (curl_easy_setopt(fEasy.get(), aOption, aValue) != CURLE_OK)
      RaiseError("libcurl does not support the transfer's settings");
  }

  // The URLs come from the server's list: no local files or other schemes, and a redirect must not
  // leave HTTPS.
  void AllowOnlyWebAddresses(const std::string& aUrl) {
    const bool secure = StartsWithIgnoringAsciiCase(aUrl, "https://");
    SetOption(CURLOPT_URL, aUrl.c_str());
    SetOption(CURLOPT_PROTOCOLS_STR, "http,https");
    SetOption(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    SetOption(CURLOPT_FOLLOWLOCATION, 1L);
    SetOption(CURLOPT_MAXREDIRS, kMaxRedirects);
  }

  void RequireVerifiedPeers() {
    SetOption(CURLOPT_SSL_VERIFYPEER, 1L);
    SetOption(CURLOPT_SSL_VERIFYHOST, 2L);
  }

  void BoundTheWaits(const TTransferSettings& aSettings) {
    // Time-outs through signals would hit whichever thread the signal lands on.
    SetOption(CURLOPT_NOSIGNAL, 1L);
    SetOption(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(aSettings.fConnectTimeout.count()));
    SetOption(CURLOPT_LOW_SPEED_LIMIT, aSettings.fLowSpeedLimit);
    SetOption(CURLOPT_LOW_SPEED_TIME, WholeSecondsUp(aSettings.fLowSpeedTime));
    if (aSettings.fTotalTimeout.count() > 0)
      SetOption(CURLOPT_TIMEOUT_MS, static_cast<long>(aSettings.fTotalTimeout.count()));
  }

  void SetRequestHeaders(const TTransferSettings& aSettings) {
    SetOption(CURLOPT_USERAGENT, aSettings.fClientName.c_str());
    for (const std::string& header : aSettings.fHeaders) {
      curl_slist* extended = curl_slist_append(fHeaders.get(), header.c_str());
      if (extended == nullptr) RaiseError("libcurl could not create a transfer");
      fHeaders.release();
      fHeaders.reset(extended);
    }
    if (fHeaders) SetOption(CURLOPT_HTTPHEADER, fHeaders.get());
    if (aSettings.fAcceptEncoding != nullptr) SetOption(CURLOPT_ACCEPT_ENCODING, aSettings.fAcceptEncoding);
    // CURLOPT_RANGE rather than a resume offset: libcurl then leaves a 200 reply (a server that ignores
    // ranges) to us instead of failing the transfer.
    if (!aSettings.fRange.empty()) SetOption(CURLOPT_RANGE, aSettings.fRange.c_str());
  }

  void ReportToThis() {
    SetOption(CURLOPT_ERRORBUFFER, fErrorBuffer);
    SetOption(CURLOPT_HEADERFUNCTION, &TCurlTransfer::OnHeader);
    SetOption(CURLOPT_HEADERDATA, this);
    SetOption(CURLOPT_WRITEFUNCTION, &TCurlTransfer::OnWrite);
    SetOption(CURLOPT_WRITEDATA, this);
    SetOption(CURLOPT_PREREQFUNCTION, &TCurlTransfer::OnRequestSent);
    SetOption(CURLOPT_PREREQDATA, this);
  }

  TTimeLimit TimeLimitOf() const {
    // libcurl checks the whole-transfer limit in whole milliseconds, so the time it reports may fall a
    // little short of it; another limit ending the transfer that close to it would be mere chance.
    constexpr std::chrono::milliseconds kRounding{10};
    curl_off_t elapsed = 0;
    curl_easy_getinfo(fEasy.get(), CURLINFO_TOTAL_TIME_T, &elapsed);
    if (fTotalTimeout.count() > 0 && std::chrono::microseconds(elapsed) + kRounding >= fTotalTimeout)
      return TTimeLimit::tlTotal;
    // The speed check runs only once the current request is on its way; before that (the request of a
    // redirect counted) only connecting can time out.
    long redirects = 0;
    curl_easy_getinfo(fEasy.get(), CURLINFO_REDIRECT_COUNT, &redirects);
    return fRequestsSent > redirects ? TTimeLimit::tlLowSpeed : TTimeLimit::tlConnect;
  }

  static int OnRequestSent(void* aSelf, char*, char*, int, int) {
    ++static_cast<TCurlTransfer*>(aSelf)->fRequestsSent;
    return CURL_PREREQFUNC_OK;
  }

  static std::size_t OnHeader(char* aData, std::size_t aSize, std::size_t aCount, void* aSelf) {
    auto* self = static_cast<TCurlTransfer*>(aSelf);
    const std::string_view line(aData, aSize * aCount);
    // Every reply of the transfer (redirects, interim replies) starts with its status line; the last
    // one belongs to the status libcurl reports.
    if (line.starts_with("HTTP/")) {
      std::string_view rest = line.substr(std::min(line.size(), line.find(' ')));
      rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(' ')));
      const auto afterCode = std::min(rest.size(), rest.find(' '));
      self->fReason = CleanReason(rest.substr(afterCode));
      self->fReplyHeaders.clear();
      self->fHeadChecked = false;
    } else if (line == "\r\n" || line == "\n") {
      // The head of a reply is complete; redirects and error replies are left to the status checks.
      if (self->IsWelcome(self->Status()) && !self->RunHeadCheck()) return 0;
    } else if (const std::size_t colon = line.find(':');
               colon != std::string_view::npos && self->fReplyHeaders.size() < kMaxReplyHeaders) {
      self->fReplyHeaders.emplace_back(std::string(line.substr(0, colon)),
                                       CleanReason(line.substr(colon + 1)));
    }
    return aSize * aCount;
  }

  static std::size_t OnWrite(char* aData, std::size_t aSize, std::size_t aCount, void* aSelf) {
    auto* self = static_cast<TCurlTransfer*>(aSelf);
    const std::size_t size = aSize * aCount;
    // The body of an error reply is of no use; ending at once keeps a 404 page out of the caller's data.
    if (!self->IsWelcome(self->Status())) {
      self->fBadStatus = true;
      return 0;
    }
    if (!self->RunHeadCheck()) return 0;
    try {
      if (!self->fSink(aData, size)) {
        self->fStopped = true;
        return 0;
      }
    } catch (...) {
      self->fSinkError = std::current_exception();
      return 0;
    }
    return size;
  }

  bool IsWelcome(long aStatus) const { return aStatus == 200 || (fPartialWelcome && aStatus == 206); }

  // Runs the head check once per reply; false when it refused the reply.
  bool RunHeadCheck() {
    if (fHeadChecked || !fHeadCheck) return true;
    fHeadChecked = true;
    try {
      fHeadCheck();
    } catch (...) {
      fSinkError = std::current_exception();
      return false;
    }
    return true;
  }

  std::unique_ptr<CURL, TCurlEasyFree> fEasy;
  std::unique_ptr<CURLM, TCurlMultiFree> fMulti;
  std::unique_ptr<curl_slist, TCurlListFree> fHeaders;
  bool fAdded = false;
  char fErrorBuffer[CURL_ERROR_SIZE] = {};
  std::string fReason;
  TSink fSink;
  THeadCheck fHeadCheck;
  bool fHeadChecked = false;
  bool fBadStatus = false;
  bool fStopped = false;
  bool fCancelled = false;
  std::exception_ptr fSinkError;
  std::chrono::milliseconds fTotalTimeout;
  long fRequestsSent = 0;
  TTimeLimit fTimeLimit = TTimeLimit::tlNone;
  bool fPartialWelcome;
  std::vector<std::pair<std::string, std::string>> fReplyHeaders;
};

}  // namespace

struct TGXServerAPI::TState {
  TState(TGXMainQueue& aMainQueue, std::string aServerAddress, std::string aClientName,
         TGXServerTimeouts aTimeouts)
      : fMainQueue(aMainQueue),
        fServerAddress(std::move(aServerAddress)),
        fClientName(std::move(aClientName)),
        fTimeouts(aTimeouts) {}

  TGXMainQueue& fMainQueue;
  std::string fServerAddress;
  std::string fClientName;
  TGXServerTimeouts fTimeouts;
  // Held for the whole of one file-list request, so that overlapping requests run one after another.
  std::mutex fRestCS;
};

struct TGXServerAPI::TRequest {
  std::shared_ptr<std::atomic<bool>> fFinished = std::make_shared<std::atomic<bool>>(false);
  std::jthread fThread;
};

std::string TGXServerAPI::DefaultServerAddress() {
  return std::string(VELDMARK_RELEASE_ORIGIN) + kServerApiPath;
}

TGXServerAPI::TGXServerAPI(TGXMainQueue& aMainQueue, std::string aServerAddress, std::string aClientName,
                           TGXServerTimeouts aTimeouts)
    : fState(std::make_shared<TState>(aMainQueue, std::move(aServerAddress), std::move(aClientName),
                                      aTimeouts)) {
  EnsureCurlReady();
}

TGXServerAPI::~TGXServerAPI() {
  std::vector<std::unique_ptr<TRequest>> requests;
  {
    const std::lock_guard lock(fRequestsLock);
    requests.swap(fRequests);
  }
  // Stop them all first so that they end side by side; joining then takes no time.
  for (const auto& request : requests) request->fThread.request_stop();
  requests.clear();
}

const std::string& TGXServerAPI::ServerAddress() const {
  return fState->fServerAddress;
}

void TGXServerAPI::FileListGet(TGXProcString aOnDone, TGXProcString aOnFail) {
  RequestAsync("vd_files", std::move(aOnDone), std::move(aOnFail));
}

void TGXServerAPI::RequestAsync(const std::string& aResource, TGXProcString aOnDone, TGXProcString aOnFail) {
  // Bound here, on the caller's side: whatever is still queued when the client goes away is dropped.
  TGXProcString onDone = fLifetime.Bind(std::move(aOnDone));
  TGXProcString onFail = fLifetime.Bind(std::move(aOnFail));
  auto request = std::make_unique<TRequest>();
  try {
    request->fThread = std::jthread(
        [state = fState, finished = request->fFinished, aResource, onDone, onFail](std::stop_token aStop) {
          platform::SetCurrentThreadName("TGXAlehouse.RequestAsync (" + aResource + ")");
          Request2(*state, aResource, onDone, onFail, aStop);
          finished->store(true);
        });
  } catch (const std::exception& error) {
    // The caller is promised a callback, never an error.
    fState->fMainQueue.Queue([onFail, text = std::string(error.what())] { onFail(text); });
    return;
  }
  const std::lock_guard lock(fRequestsLock);
  // Threads of finished requests are joined here, which costs nothing since they have ended.
  std::erase_if(fRequests,
                [](const std::unique_ptr<TRequest>& aRequest) { return aRequest->fFinished->load(); });
  fRequests.push_back(std::move(request));
}

void TGXServerAPI::Request2(TState& aState, const std::string& aResource, const TGXProcString& aOnDone,
                            const TGXProcString& aOnFail, std::stop_token aStop) {
  std::optional<std::string> error;
  std::string body;
  try {
    std::unique_lock lock(aState.fRestCS);
    if (aStop.stop_requested()) return;
    TTransferSettings settings;
    settings.fUrl = aState.fServerAddress + aResource;
    settings.fClientName = aState.fClientName;
    settings.fHeaders = {"Accept: application/json", "Accept-Charset: UTF-8"};
    settings.fAcceptEncoding = "identity";
    settings.fConnectTimeout = aState.fTimeouts.Connect;
    // Read bounds silence only; a reply that trickles in is left to the whole-request limit.
    settings.fLowSpeedLimit = 1;
    settings.fLowSpeedTime = aState.fTimeouts.Read;
    settings.fTotalTimeout = aState.fTimeouts.FileListTotal;
    TCurlTransfer transfer(settings);
    error = transfer.Perform(
        [&body](const char* aData, std::size_t aSize) {
          if (aSize > kMaxFileListSize - body.size()) return false;
          body.append(aData, aSize);
          return true;
        },
        aStop);
    lock.unlock();
    if (transfer.Cancelled()) return;
    if (transfer.Stopped()) error = "The server's reply is larger than 16 MiB";
    if (transfer.TimeLimit() == TTimeLimit::tlTotal) {
      error = "The server did not send the list of versions within " +
              SecondsText(aState.fTimeouts.FileListTotal);
    }
  } catch (const std::exception& caught) {
    error = caught.what();
  }
  if (error) {
    aState.fMainQueue.Queue([aOnFail, text = std::move(*error)] { aOnFail(text); });
  } else {
    aState.fMainQueue.Queue([aOnDone, text = std::move(body)] { aOnDone(text); });
  }
}

namespace {

TTransferSettings DownloadSettings(const std::string& aUrl, const std::string& aClientName,
                                   const TGXServerTimeouts& aTimeouts) {
  TTransferSettings settings;
  settings.fUrl = aUrl;
  settings.fClientName = aClientName;
  settings.fConnectTimeout = aTimeouts.Connect;
  // At least one byte a second, so that a dead connection always ends.
  settings.fLowSpeedLimit = static_cast<long>(
      std::clamp<std::int64_t>(aTimeouts.DownloadMinSpeed, 1, std::numeric_limits<long>::max()));
  settings.fLowSpeedTime = aTimeouts.DownloadSlowTime;
  return settings;
}

// The errors of a finished download transfer that every kind of download reports alike.
void RaiseTransferError(const TCurlTransfer& aTransfer, const TTransferSettings& aSettings,
                        const std::optional<std::string>& aError) {
  if (aTransfer.SinkError()) std::rethrow_exception(aTransfer.SinkError());
  if (aTransfer.Cancelled()) RaiseError("Download cancelled");
  if (aTransfer.TimeLimit() == TTimeLimit::tlLowSpeed) {
    RaiseError(Format("The download was slower than %s for %ld s",
                      SpeedText(aSettings.fLowSpeedLimit).c_str(), WholeSecondsUp(aSettings.fLowSpeedTime)));
  }
  if (aError) RaiseError(*aError);
}

std::string LargerThanExpected(std::int64_t aExpectedSize) {
  return Format("The download is larger than the expected %lld bytes", static_cast<long long>(aExpectedSize));
}

std::string EndedShort(std::int64_t aReceived, std::int64_t aExpectedSize) {
  return Format("The download ended after %lld of the expected %lld bytes", static_cast<long long>(aReceived),
                static_cast<long long>(aExpectedSize));
}

// Asks for the bytes aFirst to aLast (both included; none: to the end) of the archive whose earlier reply
// carried aValidator, so that a server holding another archive by now answers with the whole of it.
void AskForRange(TTransferSettings& aSettings, std::int64_t aFirst, std::optional<std::int64_t> aLast,
                 const std::string& aValidator) {
  aSettings.fRange = aLast
                         ? Format("%lld-%lld", static_cast<long long>(aFirst), static_cast<long long>(*aLast))
                         : Format("%lld-", static_cast<long long>(aFirst));
  if (!aValidator.empty()) aSettings.fHeaders.push_back("If-Range: " + aValidator);
}

// What names the version of the archive a reply comes from: its ETag, else its Last-Modified; empty when
// it has neither.
std::string ReplyValidator(const TCurlTransfer& aTransfer) {
  std::string validator = aTransfer.Header("ETag");
  if (validator.empty()) validator = aTransfer.Header("Last-Modified");
  return validator;
}

// "bytes first-last/total" of a 206 reply.
struct TContentRange {
  std::int64_t First = 0;
  std::int64_t Last = 0;
  std::int64_t Total = 0;
};

// Nothing when the header is anything else.
std::optional<TContentRange> ParseContentRange(std::string_view aText) {
  if (!aText.starts_with("bytes ")) return std::nullopt;
  aText.remove_prefix(6);
  const std::size_t dash = aText.find('-');
  const std::size_t slash = aText.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  TContentRange range;
  if (!ParseDecimal(aText.substr(0, dash), range.First) ||
      !ParseDecimal(aText.substr(dash + 1, slash - dash - 1), range.Last) ||
      !ParseDecimal(aText.substr(slash + 1), range.Total) || range.First > range.Last ||
      range.Last >= range.Total)
    return std::nullopt;
  return range;
}

// "bytes */total" of a 416 reply: the size of the file the server has.
bool ParseUnsatisfiedRange(std::string_view aText, std::int64_t& aTotal) {
  constexpr std::string_view kPrefix = "bytes */";
  return aText.starts_with(kPrefix) && ParseDecimal(aText.substr(kPrefix.size()), aTotal);
}

std::string SizeDiffers(const std::string& aUrl, std::int64_t aServerSize, std::int64_t aListedSize) {
  return Format("The server has \"%s\" with %lld bytes, but its list says %lld", aUrl.c_str(),
                static_cast<long long>(aServerSize), static_cast<long long>(aListedSize));
}

// A server that ignores If-Range answers with a piece of whatever archive it holds now; the validator of
// its reply tells whether that is still the one the part was begun from. A reply without validators
// cannot tell, and If-Range is trusted to have done its work.
bool OfTheSameArchive(const TCurlTransfer& aTransfer, const std::string& aValidator) {
  const std::string tag = aTransfer.Header("ETag");
  const std::string modified = aTransfer.Header("Last-Modified");
  if (tag.empty() && modified.empty()) return true;
  return tag == aValidator || modified == aValidator;
}

// How a 206 reply fits the range that was asked for.
enum class TPartFit { pfExact, pfOtherArchive, pfOtherRange, pfOtherSize };

// Whether a 206 reply holds bytes aFirst to aLast (none: on from aFirst) of the archive of aTotal bytes that
// aValidator names (empty: any). aServerTotal gets the size the reply gives the archive.
TPartFit FitOfPart(const TCurlTransfer& aTransfer, const std::string& aValidator, std::int64_t aFirst,
                   std::optional<std::int64_t> aLast, std::int64_t aTotal, std::int64_t& aServerTotal) {
  if (!aValidator.empty() && !OfTheSameArchive(aTransfer, aValidator)) return TPartFit::pfOtherArchive;
  const std::optional<TContentRange> range = ParseContentRange(aTransfer.Header("Content-Range"));
  if (!range || range->First != aFirst) return TPartFit::pfOtherRange;
  aServerTotal = range->Total;
  if (range->Total != aTotal) return TPartFit::pfOtherSize;
  // A rest that ends early is taken as far as it goes: its end is found when the body ends.
  return !aLast || range->Last == *aLast ? TPartFit::pfExact : TPartFit::pfOtherRange;
}

std::string NotAskedFor() {
  return "The server sent a part of the archive that was not asked for";
}

}  // namespace

void TGXServerAPI::FileGet(const std::string& aUrl, TGXMemoryStream& aStream, const TGXProc& aOnProgress,
                           std::stop_token aStop, std::optional<std::int64_t> aExpectedSize) {
  GX_ASSERT(aStream.Size() == 0, kUnit, 148);
  GX_ASSERT_MSG(!aExpectedSize || *aExpectedSize >= 0, "The expected size of a download is negative", kUnit,
                __LINE__);
  const TTransferSettings settings = DownloadSettings(aUrl, fState->fClientName, fState->fTimeouts);
  TCurlTransfer transfer(settings);

  // A known size is the archive's size: a byte more is not that archive, and storing it would only let a
  // broken or hostile server fill the memory.
  const bool sizeKnown = aExpectedSize && static_cast<std::uint64_t>(*aExpectedSize) <=
                                              static_cast<std::uint64_t>(kMaxInMemoryDownload);
  const std::size_t limit = sizeKnown ? static_cast<std::size_t>(*aExpectedSize) : kMaxInMemoryDownload;

  // The progress rhythm of a reader that takes 2 MiB at a time: a call before every block, the first with
  // nothing read, the last before the read that finds the end.
  std::size_t received = 0;
  std::size_t nextCall = kBlockSize;
  bool tooLarge = false;
  aOnProgress();
  const auto error = transfer.Perform(
      [&](const char* aData, std::size_t aSize) {
        if (aSize > limit - received) {
          tooLarge = true;
          return false;
        }
        while (aSize > 0) {
          const std::size_t take = std::min(aSize, nextCall - received);
          aStream.Write(aData, take);
          received += take;
          aData += take;
          aSize -= take;
          if (received == nextCall) {
            aOnProgress();
            nextCall += kBlockSize;
          }
        }
        return true;
      },
      aStop);
  if (tooLarge)
    RaiseError(sizeKnown ? LargerThanExpected(*aExpectedSize) : "The download is larger than 2 GiB");
  RaiseTransferError(transfer, settings, error);
  if (aExpectedSize && static_cast<std::int64_t>(received) < *aExpectedSize) {
    RaiseError(EndedShort(static_cast<std::int64_t>(received), *aExpectedSize));
  }
  if (received % kBlockSize != 0) aOnProgress();
}

void TGXServerAPI::FileGetResumable(const std::string& aUrl, const std::filesystem::path& aFile,
                                    std::int64_t aExpectedSize, const TGXProcInt64& aOnProgress,
                                    std::stop_token aStop) {
  GX_ASSERT_MSG(aExpectedSize > 0, "The expected size of a download is out of range", kUnit, __LINE__);
  std::filesystem::path validatorFile = aFile;
  validatorFile += kDownloadValidatorSuffix;
  auto discard = [&] {
    std::error_code ignored;
    std::filesystem::remove(aFile, ignored);
    std::filesystem::remove(validatorFile, ignored);
  };
  // Progress is reported at every multiple of the block size that a write reaches or passes.
  auto nextBlockEnd = [](std::int64_t aAt) {
    return (aAt / static_cast<std::int64_t>(kBlockSize) + 1) * static_cast<std::int64_t>(kBlockSize);
  };
  // At most one fresh start after a reply that showed the part already there is of no use.
  for (int attempt = 0;; ++attempt) {
    std::int64_t have = 0;
    std::string validator;
    std::error_code error;
    if (std::filesystem::is_regular_file(aFile, error)) {
      have = static_cast<std::int64_t>(std::filesystem::file_size(aFile, error));
      if (std::filesystem::is_regular_file(validatorFile, error)) {
        const TGXBytes bytes = ReadFileBytes(validatorFile);
        validator.assign(bytes.begin(), bytes.end());
      }
    }
    // Without the validator of the reply that began it, a part cannot be proven to be of this archive.
    if (error || have > aExpectedSize || validator.empty() ||
        validator.find_first_of("\r\n") != std::string::npos)
      have = 0;
    // A part as long as the archive is asked for its one missing byte range, "bytes=<size>-": the server
    // answers 416 while the archive is the same, and the whole new one when it changed.
    const bool complete = have == aExpectedSize;
    TTransferSettings settings = DownloadSettings(aUrl, fState->fClientName, fState->fTimeouts);
    if (have > 0) AskForRange(settings, have, std::nullopt, validator);
    TCurlTransfer transfer(settings);
    std::optional<platform::TGXAppendFile> out;
    std::int64_t at = have;
    std::int64_t nextCall = nextBlockEnd(have);
    bool tooLarge = false;
    bool startAgain = false;
    // The size the server gives the archive where it is not the list's, and whether a whole reply said so.
    std::optional<std::int64_t> serverSize;
    bool wholeReply = false;
    auto checkWholeLength = [&] {
      const std::int64_t length = transfer.ContentLength();
      if (length >= 0 && length != aExpectedSize) {
        serverSize = length;
        wholeReply = true;
      }
      return !serverSize;
    };
    aOnProgress(have);
    const auto failure = transfer.Perform(
        [&](const char* aData, std::size_t aSize) {
          if (!out) {
            if (transfer.Status() == 206) {
              // The rest of the same file, from exactly where the part ends, or nothing of it is taken.
              std::int64_t total = 0;
              switch (FitOfPart(transfer, validator, have, std::nullopt, aExpectedSize, total)) {
                case TPartFit::pfExact:
                  break;
                case TPartFit::pfOtherArchive:
                case TPartFit::pfOtherRange:
                  startAgain = true;
                  return false;
                case TPartFit::pfOtherSize:
                  serverSize = total;
                  return false;
              }
              out.emplace(aFile, have);
            } else {
              // Bytes of an archive that cannot end at the listed size are not worth fetching.
              if (!checkWholeLength()) return false;
              // A whole reply: the archive (or the server) changed, or ranges are not served.
              at = 0;
              nextCall = nextBlockEnd(0);
              const std::string fresh = ReplyValidator(transfer);
              std::filesystem::remove(validatorFile);
              out.emplace(aFile, 0);
              if (!fresh.empty()) WriteFileBytes(validatorFile, TGXBytes(fresh.begin(), fresh.end()));
            }
          }
          if (static_cast<std::int64_t>(aSize) > aExpectedSize - at) {
            tooLarge = true;
            return false;
          }
          out->Write(aData, aSize);
          at += static_cast<std::int64_t>(aSize);
          if (at >= nextCall) {
            aOnProgress(at);
            nextCall = nextBlockEnd(at);
          }
          return true;
        },
        aStop);
    // An empty whole reply calls no sink.
    if (!out && !serverSize && !failure && transfer.Status() == 200) checkWholeLength();
    if (serverSize) {
      out.reset();
      // What a whole reply came to replace is of no use. A part the server confirmed stays: a later run
      // then fails at once again, without fetching anything, until the list or the archive is put right.
      if (wholeReply) discard();
      RaiseError(SizeDiffers(aUrl, *serverSize, aExpectedSize));
    }
    const bool unsatisfiable = transfer.Status() == 416 && have > 0;
    if (unsatisfiable) {
      std::int64_t total = 0;
      if (ParseUnsatisfiedRange(transfer.Header("Content-Range"), total) && total != aExpectedSize)
        RaiseError(SizeDiffers(aUrl, total, aExpectedSize));
      if (complete) {
        aOnProgress(have);
        return;
      }
    }
    if ((startAgain || unsatisfiable || (complete && !out && !failure)) && attempt == 0) {
      out.reset();
      discard();
      continue;
    }
    if (startAgain) RaiseError(NotAskedFor());
    if (tooLarge) {
      out.reset();
      discard();
      RaiseError(LargerThanExpected(aExpectedSize));
    }
    RaiseTransferError(transfer, settings, failure);
    // What arrived stays for the next run to continue from.
    if (at < aExpectedSize) RaiseError(EndedShort(at, aExpectedSize));
    aOnProgress(at);
    return;
  }
}

namespace {

// Collects a reply's body into aBytes, ending the transfer at its first byte past aMaxSize, which sets
// aTooLarge; the body is never held beyond what was asked for.
auto CollectBody(TCurlTransfer& aTransfer, TGXBytes& aBytes, std::uint64_t aMaxSize, bool& aTooLarge,
                 std::stop_token aStop) {
  return aTransfer.Perform(
      [&](const char* aData, std::size_t aSize) {
        if (aSize > aMaxSize - aBytes.size()) {
          aTooLarge = true;
          return false;
        }
        aBytes.insert(aBytes.end(), reinterpret_cast<const std::uint8_t*>(aData),
                      reinterpret_cast<const std::uint8_t*>(aData) + aSize);
        return true;
      },
      aStop);
}

}  // namespace

TGXBytes TGXServerAPI::RangeGet(const std::string& aUrl, std::int64_t aOffset, std::int64_t aLength,
                                std::int64_t aTotalSize, std::string& aValidator, std::stop_token aStop) {
  GX_ASSERT_MSG(aOffset >= 0 && aLength > 0 && aLength <= aTotalSize - aOffset,
                "The range to read lies outside the archive", kUnit, __LINE__);
  GX_ASSERT_MSG(aValidator.find_first_of("\r\n") == std::string::npos,
                "The validator is not one header value", kUnit, __LINE__);
  TTransferSettings settings = DownloadSettings(aUrl, fState->fClientName, fState->fTimeouts);
  const std::int64_t last = aOffset + aLength - 1;
  AskForRange(settings, aOffset, last, aValidator);
  TCurlTransfer transfer(settings);
  std::string validator;
  TGXBytes bytes;
  // A whole reply is refused at its head: its body would be the whole archive.
  transfer.CheckHeadWith([&] {
    const std::string changed = Format("\"%s\" changed on the server", aUrl.c_str());
    if (transfer.Status() == 200 && aOffset == 0 && aLength == aTotalSize) {
      // A range that is the whole archive (a small one, read from its end) may be answered whole; its size
      // is held to the range's all the same.
      validator = ReplyValidator(transfer);
      if (!aValidator.empty() && validator != aValidator) RaiseError(changed);
      bytes.reserve(static_cast<std::size_t>(aLength));
      return;
    }
    if (transfer.Status() != 206)
      RaiseError(aValidator.empty() ? Format("The server does not send parts of \"%s\"", aUrl.c_str())
                                    : changed);
    std::int64_t total = 0;
    switch (FitOfPart(transfer, aValidator, aOffset, last, aTotalSize, total)) {
      case TPartFit::pfExact:
        break;
      case TPartFit::pfOtherArchive:
        RaiseError(changed);
      case TPartFit::pfOtherRange:
        RaiseError(NotAskedFor());
      case TPartFit::pfOtherSize:
        RaiseError(SizeDiffers(aUrl, total, aTotalSize));
    }
    validator = ReplyValidator(transfer);
    bytes.reserve(static_cast<std::size_t>(aLength));
  });
  bool tooLarge = false;
  const auto error = CollectBody(transfer, bytes, static_cast<std::uint64_t>(aLength), tooLarge, aStop);
  if (tooLarge) RaiseError(LargerThanExpected(aLength));
  RaiseTransferError(transfer, settings, error);
  const auto received = static_cast<std::int64_t>(bytes.size());
  if (received < aLength) RaiseError(EndedShort(received, aLength));
  if (aValidator.empty()) aValidator = validator;
  return bytes;
}

TGXBytes TGXServerAPI::SmallFileGet(const std::string& aUrl, std::size_t aMaxSize, std::stop_token aStop) {
  TTransferSettings settings;
  settings.fUrl = aUrl;
  settings.fClientName = fState->fClientName;
  settings.fConnectTimeout = fState->fTimeouts.Connect;
  settings.fLowSpeedLimit = 1;
  settings.fLowSpeedTime = fState->fTimeouts.Read;
  settings.fTotalTimeout = fState->fTimeouts.FileListTotal;
  TCurlTransfer transfer(settings);
  TGXBytes bytes;
  bool tooLarge = false;
  const auto error = CollectBody(transfer, bytes, aMaxSize, tooLarge, aStop);
  if (transfer.Cancelled()) RaiseError("Download cancelled");
  if (tooLarge) RaiseError(Format("The download is larger than %zu bytes", aMaxSize));
  if (error) RaiseError(*error);
  return bytes;
}

std::string HttpReasonPhrase(long aStatus) {
  switch (aStatus) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

}  // namespace gx
