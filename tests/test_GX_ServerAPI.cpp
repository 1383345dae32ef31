// The release server client against real servers on this machine: cpp-httplib for HTTP and HTTPS, and
// bare sockets for replies no proper server sends.
#include "GX_ServerAPI.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "GX_Bundles.h"
#include "GX_Error.h"
#include "GX_Utils.h"
#include "TestHttp.h"
#include "TestSocket.h"
#include "TestSupport.h"
#include "platform/GX_Platform.h"

namespace gx {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;
// Generous: the machine may be loaded, and no passing test waits for these.
constexpr auto kWaitLimit = 60s;
// The full path a request for the list must arrive at. httplib answers any path without a handler
// with 404, so a client that joined its base address and the file name differently would fail the
// tests that register this path.
const std::string kListPath = std::string(kServerApiPath) + "vd_files";
// One entry, so the bundle reader must count exactly one after the round trip. The address inside
// it is plain data here and is not fetched.
const std::string kFileList =
    R"([{"name": "Veldmark Alpha r100-r200.zip", "size": 845000, "url": "https://h.test/a.zip"}])";

// Short time-outs for the cases that wait for them; still far above what a loopback reply needs.
TGXServerTimeouts ShortTimeouts() {
  // The speed pair reads as 1024 bytes a second over 1000 ms, which the slow download test expects
  // back as "slower than 1 KiB/s for 1 s". Members not named here, such as FileListTotal, keep
  // their defaults, so a test that needs another value sets it afterwards.
  return {.Connect = 5000ms, .Read = 1000ms, .DownloadMinSpeed = 1024, .DownloadSlowTime = 1000ms};
}

// Sends aPiece every aPause as one chunk, aCount times, then ends the reply; stops when the client has
// gone. Each pause stays short so that the server can stop soon after the client gave up.
httplib::ContentProviderWithoutLength Trickle(std::string aPiece, std::chrono::milliseconds aPause,
                                              int aCount) {
  // httplib calls the provider again and again until it ends the reply, so the state lives in the
  // lambda: sent counts the calls, and mutable lets it change. Trickle(" ", 100ms, 100) therefore
  // sends 100 one-byte chunks over about ten seconds.
  return
      [aPiece = std::move(aPiece), aPause, sent = 0, aCount](std::size_t, httplib::DataSink& aSink) mutable {
        // The count is compared before it is raised: with aCount 1 the first call sees 0 and
        // writes, the second sees 1 and ends the reply properly.
        if (sent++ == aCount) {
          aSink.done();
          return true;
        }
        // The pause comes before the write, so the client may have gone in the meantime.
        // is_writable is asked after it, and returning false makes httplib give up the reply.
        if (aPause > 0ms) std::this_thread::sleep_for(aPause);
        return aSink.is_writable() && aSink.write(aPiece.data(), aPiece.size());
      };
}

// An HTTP (or HTTPS) server on an ephemeral port of 127.0.0.1, running on its own thread. Handlers are
// added before Start.
template <typename TServer>
class TTestServer {
 public:
  // Passes whatever the server type needs: nothing for plain HTTP, the certificate and key paths
  // for HTTPS.
  template <typename... TArgs>
  explicit TTestServer(TArgs&&... aArgs) : fServer(std::forward<TArgs>(aArgs)...) {}
  // A std::thread that is still joinable when destroyed ends the whole program, so a test that
  // returns early through an ASSERT relies on this call.
  ~TTestServer() { Stop(); }

  TServer& Http() { return fServer; }

  // The port is known from here on; Origin and ApiBase called earlier would yield port 0.
  void Start() { fPort = test::ListenOnLoopback(fServer, fThread); }
  void Stop() {
    // Makes Stop harmless before Start and when called twice, as happens when a test stops the
    // server and the destructor then runs.
    if (!fThread.joinable()) return;
    // The stop must come before the join, because the join waits for the thread that is still
    // serving.
    fServer.stop();
    fThread.join();
  }

  std::string Origin(const char* aScheme = "http") const {
    return Format("%s://127.0.0.1:%d", aScheme, fPort);
  }
  std::string ApiBase(const char* aScheme = "http") const { return Origin(aScheme) + kServerApiPath; }

 private:
  TServer fServer;
  int fPort = 0;
  std::thread fThread;
};

using THttpServer = TTestServer<httplib::Server>;

// A listening socket for replies no proper server sends. Without a reply it never accepts: the system
// completes the connection and the client then waits for an answer that never comes.
class TRawServer {
 public:
  // With a reply, the thread answers a single connection and ends, so a test needs one of these
  // servers per request. The thread starts in the body, after every member it uses has been built.
  explicit TRawServer(std::string aReply = {}) : fReply(std::move(aReply)) {
    if (!fReply.empty()) {
      fThread = std::thread([this] { fListener.AnswerNext([this](const std::string&) { return fReply; }); });
    }
  }
  ~TRawServer() {
    // Stopping the listener lets a thread still waiting for a connection return; joining first
    // could wait for good. A server without a reply has no thread, hence the check.
    fListener.Stop();
    if (fThread.joinable()) fThread.join();
  }

  std::string ApiBase() const { return Format("http://127.0.0.1:%d%s", fListener.Port(), kServerApiPath); }
  int Port() const { return fListener.Port(); }

 private:
  std::string fReply;
  test::TLoopbackListener fListener;
  std::thread fThread;
};

using test::RefusingPort;

// What the callbacks of file-list requests received, on which thread.
struct TOutcomes {
  // fDone collects the bodies handed to the success callback and fFailed the error texts. Keeping
  // lists instead of a flag lets a test notice a second callback for the same request.
  std::vector<std::string> fDone;
  std::vector<std::string> fFailed;
  bool fOffMainThread = false;

  std::size_t Count() const { return fDone.size() + fFailed.size(); }
  // The thread that calls OnDone is taken as the main one, so call it on the thread that drains
  // the queue. The callback keeps a pointer to this object, which must stay in place until no
  // callback can come any more.
  TGXProcString OnDone() {
    return [this, main = std::this_thread::get_id()](const std::string& aText) {
      // Or-ing keeps the flag set once a callback has arrived on a wrong thread, even if later
      // ones arrive on the right one.
      fOffMainThread |= std::this_thread::get_id() != main;
      fDone.push_back(aText);
    };
  }
  TGXProcString OnFail() {
    return [this, main = std::this_thread::get_id()](const std::string& aText) {
      fOffMainThread |= std::this_thread::get_id() != main;
      fFailed.push_back(aText);
    };
  }
};

// One file-list request, waited for on the "main" thread.
TOutcomes RequestFileList(const std::string& aBase, TGXServerTimeouts aTimeouts = ShortTimeouts()) {
  // The queue is declared before the client and so outlives it, because the client may post to it
  // until its destructor is done.
  TGXPlainQueue queue;
  TGXServerAPI api(queue, aBase, kClientName, aTimeouts);
  TOutcomes outcomes;
  api.FileListGet(outcomes.OnDone(), outcomes.OnFail());
  // Callbacks run inside DrainUntil, on this thread. EXPECT is used here since the ASSERT macros
  // return without a value, which a function with a result does not allow.
  EXPECT_TRUE(queue.DrainUntil([&] { return outcomes.Count() > 0; }, kWaitLimit));
  EXPECT_FALSE(outcomes.fOffMainThread);
  return outcomes;
}

// Checks that a request failed exactly once and returns the error text. Without a failure it
// returns an empty text, so the caller's comparison fails instead of front() being called on an
// empty vector.
std::string FailureOf(const TOutcomes& aOutcomes) {
  EXPECT_TRUE(aOutcomes.fDone.empty());
  EXPECT_EQ(aOutcomes.fFailed.size(), 1u);
  return aOutcomes.fFailed.empty() ? std::string() : aOutcomes.fFailed.front();
}

TEST(ServerAPI, DefaultAddressIsTheReleaseOriginWithTheApiPath) {
  TGXPlainQueue queue;
  const TGXServerAPI api(queue);
  // The ending is spelled out instead of built from kServerApiPath, so a change of that constant
  // shows up here. The host is left open.
  EXPECT_TRUE(api.ServerAddress().ends_with("/index.php/apps/derezodarira/api/1.0/")) << api.ServerAddress();
  EXPECT_TRUE(api.ServerAddress().starts_with("http")) << api.ServerAddress();
}

TEST(ServerAPI, FileListGetDeliversTheBodyAndSendsTheAgreedHeaders) {
  THttpServer server;
  httplib::Headers received;
  std::string method;
  // The handler runs on a server thread and writes to the test's locals. They are read after the
  // reply has come back, when the handler is done with them.
  server.Http().Get(kListPath, [&](const httplib::Request& aRequest, httplib::Response& aResponse) {
    received = aRequest.headers;
    method = aRequest.method;
    aResponse.set_content(kFileList, "application/json; charset=utf-8");
  });
  server.Start();

  const TOutcomes outcomes = RequestFileList(server.ApiBase());
  // The text after << is evaluated when the assertion fails, which means the list is not empty, so
  // front() is valid there.
  ASSERT_EQ(outcomes.fFailed.size(), 0u) << outcomes.fFailed.front();
  ASSERT_EQ(outcomes.fDone, std::vector<std::string>{kFileList});
  EXPECT_EQ(method, "GET");
  // Lets a header that was not sent be told from one sent empty. httplib compares header names
  // without regard to case.
  auto header = [&](const char* aName) {
    const auto found = received.find(aName);
    return found == received.end() ? std::string("(missing)") : found->second;
  };
  EXPECT_EQ(header("Accept"), "application/json");
  EXPECT_EQ(header("Accept-Charset"), "UTF-8");
  EXPECT_EQ(header("Accept-Encoding"), "identity");
  // Compared with a literal although the client gets kClientName, so changing that constant fails
  // the test.
  EXPECT_EQ(header("User-Agent"), "Launcher");

  // Carries the body on to its real consumer, to show that what arrives is what the list reader
  // can parse.
  TGXBundles bundles;
  bundles.LoadFromJsonString(outcomes.fDone.front());
  EXPECT_EQ(bundles.Count(), 1);
}

TEST(ServerAPI, AnEmptyBodyReachesOnDoneAndTheListReaderRejectsIt) {
  THttpServer server;
  server.Http().Get(kListPath, [](const httplib::Request&, httplib::Response& aResponse) {
    aResponse.set_content("", "application/json");
  });
  server.Start();
  const TOutcomes outcomes = RequestFileList(server.ApiBase());
  // To the client an empty body with status 200 is a success: one callback with an empty text.
  // Rejecting it is left to LoadFromJsonString, which raises TGXError.
  ASSERT_EQ(outcomes.fDone, std::vector<std::string>{""});
  TGXBundles bundles;
  EXPECT_THROW(bundles.LoadFromJsonString(outcomes.fDone.front()), TGXError);
}

TEST(ServerAPI, AReplyFarLargerThanAnyFileListFails) {
  THttpServer server;
  server.Http().Get(kListPath, [](const httplib::Request&, httplib::Response& aResponse) {
    // 16 * 1048576 + 1 = 16777217 bytes, a single byte past the limit the message names.
    aResponse.set_content(std::string(16 * kMiB + 1, ' '), "application/json");
  });
  server.Start();
  EXPECT_EQ(FailureOf(RequestFileList(server.ApiBase())), "The server's reply is larger than 16 MiB");
}

TEST(ServerAPI, EveryStatusOtherThan200Fails) {
  struct TCase {
    int fStatus;
    const char* fMessage;
  };
  const TCase cases[] = {
      {201, "Bad reply code 201 - Created"},      {204, "Bad reply code 204 - No Content"},
      {404, "Bad reply code 404 - Not Found"},    {500, "Bad reply code 500 - Internal Server Error"},
      {304, "Bad reply code 304 - Not Modified"},
  };
  THttpServer server;
  // The status to send is part of the address: base "/status/404/" plus the client's "vd_files"
  // matches with 404 as group 1, while ".*" takes the rest. One handler so serves all cases.
  server.Http().Get(R"(/status/(\d+)/.*)",
                    [](const httplib::Request& aRequest, httplib::Response& aResponse) {
                      aResponse.status = std::stoi(aRequest.matches[1]);
                      // HTTP allows no body with 204 and 304.
                      if (aResponse.status != 204 && aResponse.status != 304)
                        aResponse.set_content("[]", "application/json");
                    });
  server.Start();
  for (const auto& item : cases) {
    SCOPED_TRACE(item.fStatus);
    EXPECT_EQ(FailureOf(RequestFileList(server.Origin() + Format("/status/%d/", item.fStatus))),
              item.fMessage);
  }
}

TEST(ServerAPI, TheReasonPhraseComesFromTheStatusLineOrTheStandard) {
  struct TCase {
    const char* fStatusLine;
    const char* fMessage;
  };
  // The server's own phrase wins over the standard one, a missing or empty phrase is filled in
  // from the standard, and the control character is dropped. 299 has no standard phrase, so
  // nothing follows the dash. The escape in "\x01Odd" ends before the O, which is no hex digit.
  const TCase cases[] = {
      {"HTTP/1.1 404 Gone Fishing", "Bad reply code 404 - Gone Fishing"},
      {"HTTP/1.1 404", "Bad reply code 404 - Not Found"},
      {"HTTP/1.1 503 ", "Bad reply code 503 - Service Unavailable"},
      {"HTTP/1.0 299 \x01Odd", "Bad reply code 299 - Odd"},
      {"HTTP/1.1 299", "Bad reply code 299 - "},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.fStatusLine);
    // A bare socket sends the status line exactly as written, malformed ones included. The server
    // is made anew for each case because it answers one connection.
    const TRawServer server(std::string(item.fStatusLine) +
                            "\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]");
    EXPECT_EQ(FailureOf(RequestFileList(server.ApiBase())), item.fMessage);
  }
}

TEST(ServerAPI, ARefusedConnectionFailsWithLibcurlsMessage) {
  // Nothing accepts connections on the refusing port, so the failure comes from the connection
  // itself. "onnect" is searched for so that "Connect" and "connect" both match libcurl's wording.
  const std::string message =
      FailureOf(RequestFileList(Format("http://127.0.0.1:%d%s", RefusingPort(), kServerApiPath)));
  EXPECT_NE(message.find("onnect"), std::string::npos) << message;
}

TEST(ServerAPI, AServerThatNeverAnswersTimesOut) {
  const TRawServer server;
  const auto start = std::chrono::steady_clock::now();
  const std::string message = FailureOf(RequestFileList(server.ApiBase()));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_NE(message.find("too slow"), std::string::npos) << message;
  // The read time-out is 1000 ms; the bound sits a little below it to allow for timer rounding. A
  // client that failed for another reason right away would not reach it.
  EXPECT_GE(elapsed, 900ms);
}

TEST(ServerAPI, AReplyThatTricklesInFailsAtTheWholeRequestLimit) {
  THttpServer server;
  server.Http().Get(kListPath, [](const httplib::Request&, httplib::Response& aResponse) {
    // Ten bytes a second for ten seconds: never silent for the read time-out.
    aResponse.set_chunked_content_provider("application/json", Trickle(" ", 100ms, 100));
  });
  server.Start();
  // A byte arrives every 100 ms, well within the read time-out of 1000 ms, so the limit on the
  // whole request has to end it: after 2 s, with about 20 of the 100 bytes received.
  TGXServerTimeouts timeouts = ShortTimeouts();
  timeouts.FileListTotal = 2000ms;
  EXPECT_EQ(FailureOf(RequestFileList(server.ApiBase(), timeouts)),
            "The server did not send the list of versions within 2 s");
}

TEST(ServerAPI, RedirectsAreFollowedWithinALimit) {
  THttpServer server;
  server.Http().Get(kListPath, [](const httplib::Request&, httplib::Response& aResponse) {
    aResponse.set_redirect("/moved/vd_files");
  });
  server.Http().Get("/moved/vd_files", [](const httplib::Request&, httplib::Response& aResponse) {
    aResponse.set_content(kFileList, "application/json");
  });
  server.Http().Get("/loop/vd_files", [](const httplib::Request&, httplib::Response& aResponse) {
    aResponse.set_redirect("/loop/vd_files");
  });
  server.Start();
  EXPECT_EQ(RequestFileList(server.ApiBase()).fDone, std::vector<std::string>{kFileList});
  // This path redirects to itself, so the request ends only because the client limits how many
  // redirects it follows.
  const std::string message = FailureOf(RequestFileList(server.Origin() + "/loop/"));
  EXPECT_NE(message.find("redirects"), std::string::npos) << message;
}

TEST(ServerAPI, OverlappingRequestsRunOneAfterAnotherAndEachGetsOneCallback) {
  THttpServer server;
  std::atomic<int> running{0};
  std::atomic<int> mostAtOnce{0};
  std::atomic<int> served{0};
  server.Http().Get(kListPath, [&](const httplib::Request&, httplib::Response& aResponse) {
    // Counts the handlers that are active at this moment; the sleep below keeps a request open
    // long enough for a second one to overlap if the client sent both at once.
    const int now = ++running;
    mostAtOnce = std::max(mostAtOnce.load(), now);
    std::this_thread::sleep_for(200ms);
    // Numbers the replies "[1]" and "[2]", so that the test can tell whether the two requests
    // received different answers.
    aResponse.set_content(Format("[%d]", ++served), "application/json");
    --running;
  });
  server.Start();

  TGXPlainQueue queue;
  TGXServerAPI api(queue, server.ApiBase(), kClientName, ShortTimeouts());
  TOutcomes first;
  TOutcomes second;
  api.FileListGet(first.OnDone(), first.OnFail());
  api.FileListGet(second.OnDone(), second.OnFail());
  // Waits for two callbacks in total, not for one each; the checks below would reveal two calls on
  // the same request.
  ASSERT_TRUE(queue.DrainUntil([&] { return first.Count() + second.Count() == 2; }, kWaitLimit));
  queue.WaitAndDrain(300ms);  // room for a wrong extra call to show up
  EXPECT_EQ(first.fDone.size(), 1u);
  EXPECT_EQ(second.fDone.size(), 1u);
  EXPECT_TRUE(first.fFailed.empty() && second.fFailed.empty());
  EXPECT_EQ(mostAtOnce.load(), 1);
  EXPECT_NE(first.fDone, second.fDone);
}

// A certificate for 127.0.0.1 signed by its own key, and the key, as PEM files.
void WriteSelfSignedCertificate(const std::string& aKeyFile, const std::string& aCertificateFile) {
  // The smart pointers carry OpenSSL's own free functions, so the early returns of the ASSERT
  // macros below leak neither key nor certificate.
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("prime256v1"), EVP_PKEY_free);
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
  ASSERT_TRUE(key && certificate);
  // The field counts from zero: 2 means X.509 version 3, the version that allows the extension
  // added below.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  // Valid from now for one day, so that the dates give no reason for a refusal.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 60 * 60);
  X509_set_pubkey(certificate.get(), key.get());
  // The name still belongs to the certificate and is edited in place, so it is not freed here.
  // Using it as the issuer as well makes the certificate name itself as its signer.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
  // The address must stand in the alternative names for the certificate to fit 127.0.0.1. With
  // name and dates in order, the missing trusted issuer is what remains to refuse.
  X509_EXTENSION* alternative = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
  ASSERT_NE(alternative, nullptr);
  X509_add_ext(certificate.get(), alternative, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(alternative);
  // Signing comes last because the signature covers every field set above; a later change would
  // invalidate it. The call returns the signature's length, or 0 on failure.
  ASSERT_GT(X509_sign(certificate.get(), key.get(), EVP_sha256()), 0);
  // The files are closed when these pointers go out of scope, so they are complete once the
  // function has returned.
  const std::unique_ptr<BIO, decltype(&BIO_free)> keyOut(BIO_new_file(aKeyFile.c_str(), "w"), BIO_free);
  const std::unique_ptr<BIO, decltype(&BIO_free)> certificateOut(BIO_new_file(aCertificateFile.c_str(), "w"),
                                                                 BIO_free);
  ASSERT_TRUE(keyOut && certificateOut);
  // No cipher is given, so the key is written unencrypted and the server can load it without a
  // password.
  ASSERT_EQ(PEM_write_bio_PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  ASSERT_EQ(PEM_write_bio_X509(certificateOut.get(), certificate.get()), 1);
}

TEST(ServerAPI, ATlsServerWithASelfSignedCertificateIsRefused) {
  if (test::RunningUnderWine()) {
    GTEST_SKIP() << "wine's Schannel, which libcurl uses for TLS on Windows, accepts any server certificate: "
                    "only Windows itself can show that the client refuses one";
  }
  test::TScratchFolder folder;
  const std::string key = platform::PathText(folder / "key.pem");
  const std::string certificate = platform::PathText(folder / "certificate.pem");
  WriteSelfSignedCertificate(key, certificate);
  // An ASSERT inside the helper leaves just the helper. Without this check the test would go on
  // with files that may be missing.
  if (HasFatalFailure()) return;

  TTestServer<httplib::SSLServer> server(certificate.c_str(), key.c_str());
  ASSERT_TRUE(server.Http().is_valid());
  std::atomic<int> served{0};
  server.Http().Get(kListPath, [&](const httplib::Request&, httplib::Response& aResponse) {
    ++served;
    aResponse.set_content(kFileList, "application/json");
  });
  server.Start();

  const std::string message = FailureOf(RequestFileList(server.ApiBase("https")));
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  // The handshake comes before the request, so a client that refuses the certificate must not have
  // reached the handler.
  EXPECT_EQ(served.load(), 0);
}

// A main queue that only keeps what is posted, so a test decides when (and whether) it runs.
class THeldQueue final : public TGXMainQueue {
 public:
  // Called from the client's own thread while the test waits on another, hence the lock. It is
  // released before the notification so that the woken thread does not run into it.
  void Queue(TGXProc aProc) override {
    {
      const std::lock_guard lock(fLock);
      fCalls.push_back(std::move(aProc));
    }
    fPosted.notify_all();
  }
  // Runs the call at once on the calling thread; nothing is held back here.
  void Synchronize(TGXProc aProc) override { aProc(); }

  // The condition is checked before waiting, so a call posted earlier is not missed. Returns false
  // when the time runs out with the queue still empty.
  bool WaitForCall(std::chrono::milliseconds aTimeout) {
    std::unique_lock lock(fLock);
    return fPosted.wait_for(lock, aTimeout, [&] { return !fCalls.empty(); });
  }
  // Takes the calls out under the lock and runs them without it, so a call may post again without
  // a deadlock; what it posts waits for the next RunAll. Returns how many calls ran.
  std::size_t RunAll() {
    std::deque<TGXProc> calls;
    {
      const std::lock_guard lock(fLock);
      calls.swap(fCalls);
    }
    for (auto& call : calls) call();
    return calls.size();
  }

 private:
  std::mutex fLock;
  std::condition_variable fPosted;
  std::deque<TGXProc> fCalls;
};

TEST(ServerAPI, DestroyingTheClientDuringARequestEndsItWithoutACallback) {
  const TRawServer silent;
  THeldQueue queue;
  TOutcomes outcomes;
  auto api = std::make_unique<TGXServerAPI>(queue, silent.ApiBase());  // the full 10 s time-outs
  api->FileListGet(outcomes.OnDone(), outcomes.OnFail());
  // The second request waits behind the first, since requests run one after another. The
  // destructor thus has to deal with one request in progress and one not yet begun.
  api->FileListGet(outcomes.OnDone(), outcomes.OnFail());
  // Gives the first request time to get under way, so that the destructor meets it waiting for the
  // silent server.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  api.reset();
  // Half of the 10 s time-outs, so passing shows that the destructor broke off the request and did
  // not sit it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Runs whatever was posted despite the destruction, so that a late callback would be counted
  // below.
  queue.RunAll();
  EXPECT_EQ(outcomes.Count(), 0u);
}

TEST(ServerAPI, AnOutcomeQueuedForADestroyedClientIsDropped) {
  THttpServer server;
  server.Http().Get(kListPath, [](const httplib::Request&, httplib::Response& aResponse) {
    aResponse.set_content(kFileList, "application/json");
  });
  server.Start();
  THeldQueue queue;
  TOutcomes outcomes;
  auto api = std::make_unique<TGXServerAPI>(queue, server.ApiBase());
  api->FileListGet(outcomes.OnDone(), outcomes.OnFail());
  // From here on the outcome sits in the queue, finished but not delivered, which is the moment
  // the test wants to destroy the client at.
  ASSERT_TRUE(queue.WaitForCall(kWaitLimit));
  api.reset();
  // The call is still in the queue and does run, after its client is gone. It must notice that and
  // neither touch the client nor invoke the callbacks.
  EXPECT_EQ(queue.RunAll(), 1u);
  EXPECT_EQ(outcomes.Count(), 0u);
}

// ---- downloads ----

class ServerDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The number in the path sets the size of the body: /files/size/1000 answers 1000 bytes of the
    // test pattern. A test can rebuild the same pattern to compare.
    fServer.Http().Get(
        R"(/files/size/(\d+))", [this](const httplib::Request& aRequest, httplib::Response& aResponse) {
          ++fHits;
          aResponse.set_content(test::Pattern(std::stoul(aRequest.matches[1])), "application/zip");
        });
    fServer.Http().Get("/files/missing.zip", [this](const httplib::Request&, httplib::Response& aResponse) {
      ++fHits;
      aResponse.status = 404;
      aResponse.set_content("<html>no such file</html>", "text/html");
    });
    fServer.Http().Get("/files/moved.zip", [](const httplib::Request&, httplib::Response& aResponse) {
      aResponse.set_redirect("/files/size/1000");
    });
    // About 320 bytes a second for ten seconds, without an announced length.
    fServer.Http().Get("/files/slow.zip", [](const httplib::Request&, httplib::Response& aResponse) {
      aResponse.set_chunked_content_provider("application/zip", Trickle(std::string(32, 's'), 100ms, 100));
    });
    // Far more than any expected size in these tests, as fast as it goes, without an announced length.
    fServer.Http().Get("/files/endless.zip", [](const httplib::Request&, httplib::Response& aResponse) {
      // 1024 pieces of 64 KiB make 64 MiB, and a pause of zero skips the sleep.
      aResponse.set_chunked_content_provider("application/zip",
                                             Trickle(test::Pattern(kServerBlock), 0ms, 1024));
    });
    // Promises 3 MiB and closes the connection after 1 MiB.
    fServer.Http().Get("/files/cut.zip", [this](const httplib::Request&, httplib::Response& aResponse) {
      const std::string block = test::Pattern(64 * 1024);
      aResponse.set_content_provider(
          3 * kMiB, "application/zip",
          [block](std::size_t aOffset, std::size_t aLength, httplib::DataSink& aSink) {
            // httplib calls this with a growing offset. Blocks of 64 KiB reach 1 MiB after 16
            // calls, and returning false then ends the reply with 2 MiB still owed.
            if (aOffset >= kMiB) return false;
            aSink.write(block.data(), std::min(aLength, block.size()));
            return true;
          });
    });
    // Comes last because the handlers must be in place before the server runs.
    fServer.Start();
  }

  // Downloads and notes the stream's size at every progress call.
  std::vector<std::int64_t> Download(const std::string& aPath, TGXMemoryStream& aStream,
                                     std::optional<std::int64_t> aExpectedSize = std::nullopt) {
    // The callback looks at the stream that is being filled, so the list shows how much had been
    // stored at each call. An error raised by FileGet passes through to the test.
    std::vector<std::int64_t> calls;
    fApi.FileGet(
        fServer.Origin() + aPath, aStream, [&] { calls.push_back(aStream.Size()); }, {}, aExpectedSize);
    return calls;
  }

  static constexpr std::size_t kServerBlock = 64 * 1024;

  // The members are destroyed in reverse order: the client first, then the queue it posts to, then
  // the server, whose handlers use the counter above it.
  std::atomic<int> fHits{0};
  THttpServer fServer;
  TGXPlainQueue fQueue;
  // FileGet is given whole URLs, so the address passed here plays no part in where these downloads
  // go.
  TGXServerAPI fApi{fQueue, TGXServerAPI::DefaultServerAddress(), kClientName, ShortTimeouts()};
};

TEST_F(ServerDownload, CallsProgressBeforeEvery2MiBAndKeepsTheExactBytes) {
  struct TCase {
    std::size_t fSize;
    std::optional<std::int64_t> fExpectedSize;
    std::vector<std::int64_t> fCalls;
  };
  const std::int64_t block = 2 * kMiB;
  // Progress is called before each read of up to 2 MiB, including the read that finds the end. For
  // 5 MiB that gives 0, 2, 4 and 5 MiB; for 4 MiB it gives 0, 2 and 4, without a repeated last
  // value; an empty file still gets its call at 0.
  const TCase cases[] = {
      {5 * kMiB, {}, {0, block, 2 * block, 5 * kMiB}},
      {4 * kMiB, {}, {0, block, 2 * block}},
      {1, {}, {0, 1}},
      {0, {}, {0}},
      // Exactly the expected size is no error, at a block's edge or not.
      {5 * kMiB, 5 * kMiB, {0, block, 2 * block, 5 * kMiB}},
      {4 * kMiB, 4 * kMiB, {0, block, 2 * block}},
      {0, 0, {0}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(::testing::Message()
                 << item.fSize << " bytes, expected " << item.fExpectedSize.value_or(-1));
    TGXMemoryStream stream;
    EXPECT_EQ(Download(Format("/files/size/%zu", item.fSize), stream, item.fExpectedSize), item.fCalls);
    const std::string expected = test::Pattern(item.fSize);
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print megabytes of bytes on a mismatch.
    EXPECT_TRUE(stream.Bytes() == TGXBytes(expected.begin(), expected.end()));
  }
}

TEST_F(ServerDownload, FollowsRedirects) {
  TGXMemoryStream stream;
  Download("/files/moved.zip", stream);
  EXPECT_EQ(stream.Size(), 1000);
}

TEST_F(ServerDownload, FailuresRaiseInsteadOfLookingLikeShortDownloads) {
  struct TCase {
    std::string fUrl;
    std::optional<std::int64_t> fExpectedSize;
    const char* fMessage;    // part of the error text
    std::int64_t fMostKept;  // the stream never holds more
  };
  const std::string origin = fServer.Origin();
  // Accepts the TCP connection through the system but says nothing, so the TLS handshake of the
  // https case below never completes.
  const TRawServer silent;
  // Where a download runs past its size, the bound allows one server block on top: 100000 + 65536
  // bytes. For the slow reply it is all that the server would send, 32 * 100 = 3200 bytes.
  const TCase cases[] = {
      // An error page never passes for data.
      {origin + "/files/missing.zip", {}, "Bad reply code 404 - Not Found", 0},
      {origin + "/files/cut.zip", {}, "bytes remaining", kMiB},
      // A cut connection is named as such even when the size is known.
      {origin + "/files/cut.zip", 3 * kMiB, "bytes remaining", kMiB},
      {Format("http://127.0.0.1:%d/files/size/5", RefusingPort()), {}, "onnect", 0},
      // Only web addresses: a URL from the server's list must not reach local files.
      {"file:///etc/hostname", {}, "not supported", 0},
      // A TLS handshake that never ends is a connection that timed out, not a slow download.
      {Format("https://127.0.0.1:%d/files/size/5", silent.Port()), {}, "onnect", 0},
      {origin + "/files/slow.zip", {}, "The download was slower than 1 KiB/s for 1 s", 32 * 100},
      // Past the expected size the download stops at once, with or without an announced length.
      {origin + "/files/endless.zip", 100000, "The download is larger than the expected 100000 bytes",
       100000 + kServerBlock},
      {origin + "/files/size/1001", 1000, "The download is larger than the expected 1000 bytes",
       1000 + kServerBlock},
      {origin + "/files/size/1000", 1001, "The download ended after 1000 of the expected 1001 bytes", 1000},
      {origin + "/files/size/0", 10, "The download ended after 0 of the expected 10 bytes", 0},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(::testing::Message() << item.fUrl << ", expected " << item.fExpectedSize.value_or(-1));
    // A fresh stream for each case, since FileGet demands an empty one.
    TGXMemoryStream stream;
    try {
      fApi.FileGet(
          item.fUrl, stream, [] {}, {}, item.fExpectedSize);
      // ADD_FAILURE records the failure without throwing, so the handler below does not catch it.
      // An exception of another type leaves the loop and fails the test.
      ADD_FAILURE() << "nothing raised";
    } catch (const TGXError& error) {
      EXPECT_NE(std::string(error.what()).find(item.fMessage), std::string::npos) << error.what();
    }
    EXPECT_LE(stream.Size(), item.fMostKept);
  }
}

TEST_F(ServerDownload, AStreamThatHoldsDataFailsTheAssertionBeforeAnyNetworkAccess) {
  TGXMemoryStream stream(test::ToBytes("x"));
  int calls = 0;
  try {
    fApi.FileGet(fServer.Origin() + "/files/size/10", stream, [&] { ++calls; });
    ADD_FAILURE() << "nothing raised";
  } catch (const TGXError& error) {
    // The whole text is compared, file and line included, so the number must stay the same in the
    // message even if the checking code moves.
    EXPECT_STREQ(error.what(), "Assertion failure (Utils_Common\\GameLauncher\\src\\GX_ServerAPI, line 148)");
  }
  // Neither the callback nor the server was reached, so the check on the stream comes before all
  // other work.
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(fHits.load(), 0);
}

TEST_F(ServerDownload, AnErrorRaisedByProgressPassesThrough) {
  TGXMemoryStream stream;
  int calls = 0;
  EXPECT_THROW(fApi.FileGet(fServer.Origin() + Format("/files/size/%zu", 3 * kMiB), stream,
                            [&] {
                              // A std::logic_error rather than a TGXError, so that it shows
                              // whether the client wraps or swallows foreign exceptions. The
                              // second call comes once 2 MiB are stored, which is why the stream
                              // holds exactly that much of the 3 MiB.
                              if (++calls == 2) throw std::logic_error("stop here");
                            }),
               std::logic_error);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(stream.Size(), static_cast<std::int64_t>(2 * kMiB));
}

TEST_F(ServerDownload, AStopRequestEndsADownloadFromASilentServer) {
  const TRawServer silent;
  std::stop_source stop;
  // The stop has to come from another thread because FileGet blocks this one. The delay lets the
  // download begin first.
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  TGXMemoryStream stream;
  TGXServerAPI api(fQueue, silent.ApiBase());  // the full time-outs: only the stop ends it early
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(api.FileGet(
                   silent.ApiBase() + "big.zip", stream, [] {}, stop.get_token()),
               TGXError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The thread refers to the local stop source, so it must have ended before the test returns. The
  // checks above are EXPECTs, which do not leave the test early.
  stopper.join();
}

// ---- resumable downloads ----

// Answers each connection with the reply a test scripted for it, whatever a real server would send: one
// reply for requests with a Range header and one for those without. Notes every request's head.
class TScriptedServer {
 public:
  TScriptedServer(std::string aRangeReply, std::string aWholeReply)
      : fRangeReply(std::move(aRangeReply)), fWholeReply(std::move(aWholeReply)) {
    // Started in the body, when the replies, the lock and the listener that Serve uses all exist.
    fThread = std::thread([this] { Serve(); });
  }
  ~TScriptedServer() {
    // Makes AnswerNext report the end, which finishes the loop in Serve; without it the join would
    // not return.
    fListener.Stop();
    fThread.join();
  }
  TScriptedServer(const TScriptedServer&) = delete;
  TScriptedServer& operator=(const TScriptedServer&) = delete;

  std::string Url() const { return Format("http://127.0.0.1:%d/files/a.zip", fListener.Port()); }
  // Returns a copy made under the lock, since the serving thread may still add to the list.
  std::vector<std::string> Heads() {
    const std::lock_guard lock(fLock);
    return fHeads;
  }

 private:
  void Serve() {
    // One reply per connection, until the listener is stopped. A head is noted before its reply
    // goes out, so a client that has its answer can rely on finding its request in Heads.
    while (fListener.AnswerNext([this](const std::string& aHead) {
      {
        const std::lock_guard lock(fLock);
        fHeads.push_back(aHead);
      }
      // The line break in front matters: without it, "Range: " would also be found inside
      // "If-Range: ".
      return aHead.find("\r\nRange: ") != std::string::npos ? fRangeReply : fWholeReply;
    })) {
    }
  }

  std::string fRangeReply;
  std::string fWholeReply;
  std::mutex fLock;
  std::vector<std::string> fHeads;
  test::TLoopbackListener fListener;
  std::thread fThread;
};

// aHeaders is either empty or made of lines that each end in "\r\n", since the next header follows
// directly. Content-Length is counted from the body, so a wrong length has to come from the body
// itself.
std::string Reply(const std::string& aStatus, const std::string& aHeaders, const std::string& aBody) {
  return "HTTP/1.1 " + aStatus + "\r\n" + aHeaders + Format("Content-Length: %zu\r\n", aBody.size()) +
         "Connection: close\r\n\r\n" + aBody;
}

// The archive of these tests, the one the server holds after it was replaced, and the part a run left.
const std::string kArchive = test::Pattern(300000, 1);
// As long as kArchive but with other bytes, so the size cannot tell the two apart and the client
// has to go by the validator.
const std::string kReplaced = test::Pattern(300000, 2);
constexpr std::size_t kPart = 100000;

std::string Whole(const std::string& aBody, const std::string& aTag) {
  return Reply("200 OK", "ETag: " + aTag + "\r\n", aBody);
}
// Rest(kArchive, 100000, 300000, "") announces "bytes 100000-299999/300000" and sends the last
// 200000 bytes. The total is passed separately, so that a case can name any it likes.
std::string Rest(const std::string& aBody, std::size_t aFrom, std::size_t aTotal,
                 const std::string& aHeaders) {
  return Reply("206 Partial Content",
               Format("Content-Range: bytes %zu-%zu/%zu\r\n", aFrom, aBody.size() - 1, aTotal) + aHeaders,
               aBody.substr(aFrom));
}
std::string Unsatisfiable(std::size_t aTotal) {
  return Reply("416 Range Not Satisfiable", Format("Content-Range: bytes */%zu\r\n", aTotal), "");
}

TEST(ServerAPIResumable, ContinuesOnlyWhatTheServerShowsIsTheSameArchiveOfTheListedSize) {
  struct TCase {
    const char* fWhat;
    std::optional<std::string> fPart;  // with the validator "a"; none: no part
    std::string fRangeReply;
    std::string fWholeReply;
    std::string fError;                // empty: the download succeeds; <url> stands for the URL
    std::optional<std::string> fFile;  // what lies in the file afterwards; none: no file
    std::string fValidator;            // beside it afterwards
    std::vector<bool> fRanged;         // the requests made, by whether they asked for a range
  };
  // The first 100000 bytes of the old archive. Where the server has kReplaced by now, appending
  // its rest to them would give a file of the right length with mixed content, which the
  // comparison of the file's bytes would show.
  const std::string part = kArchive.substr(0, kPart);
  // An empty reply stands for a request the case does not expect. Of the two 416 cases with the
  // listed total, the one holding all 300000 bytes has nothing left to fetch, while the one with
  // 100000 contradicts itself and is fetched again from the start.
  const TCase cases[] = {
      {"a 206 that continues the part",
       part,
       Rest(kArchive, kPart, 300000, "ETag: \"a\"\r\n"),
       "",
       "",
       kArchive,
       "\"a\"",
       {true}},
      {"a 206 that names no validator is trusted to have honoured If-Range",
       part,
       Rest(kArchive, kPart, 300000, ""),
       "",
       "",
       kArchive,
       "\"a\"",
       {true}},
      {"a 206 of a server that ignores If-Range, with another ETag, starts again",
       part,
       Rest(kReplaced, kPart, 300000, "ETag: \"b\"\r\n"),
       Whole(kReplaced, "\"b\""),
       "",
       kReplaced,
       "\"b\"",
       {true, false}},
      {"a 206 with another Last-Modified starts again too",
       part,
       Rest(kReplaced, kPart, 300000, "Last-Modified: Mon, 01 Jan 2024 00:00:00 GMT\r\n"),
       Whole(kReplaced, "\"b\""),
       "",
       kReplaced,
       "\"b\"",
       {true, false}},
      {"a 206 of another total fails at once and keeps the part",
       part,
       Rest(kArchive + "more", kPart, 300004, "ETag: \"a\"\r\n"),
       "",
       "The server has \"<url>\" with 300004 bytes, but its list says 300000",
       part,
       "\"a\"",
       {true}},
      {"a 416 of another total fails at once and keeps the part",
       part,
       Unsatisfiable(kPart),
       "",
       "The server has \"<url>\" with 100000 bytes, but its list says 300000",
       part,
       "\"a\"",
       {true}},
      {"a 416 for a whole part confirms it",
       kArchive,
       Unsatisfiable(300000),
       "",
       "",
       kArchive,
       "\"a\"",
       {true}},
      {"a 416 of the listed total for a short part starts afresh once",
       part,
       Unsatisfiable(300000),
       Whole(kArchive, "\"c\""),
       "",
       kArchive,
       "\"c\"",
       {true, false}},
      {"a whole reply of another length fails before a byte is stored",
       std::nullopt,
       "",
       Whole(kArchive.substr(0, 1000), "\"c\""),
       "The server has \"<url>\" with 1000 bytes, but its list says 300000",
       std::nullopt,
       "",
       {false}},
      {"and so does an empty one",
       std::nullopt,
       "",
       Whole("", "\"c\""),
       "The server has \"<url>\" with 0 bytes, but its list says 300000",
       std::nullopt,
       "",
       {false}},
      {"a whole reply of another length also discards the part it replaces",
       part,
       Whole(kReplaced + "more", "\"c\""),
       "",
       "The server has \"<url>\" with 300004 bytes, but its list says 300000",
       std::nullopt,
       "",
       {true}},
  };
  for (const TCase& item : cases) {
    SCOPED_TRACE(item.fWhat);
    test::TScratchFolder folder;
    const std::filesystem::path file = folder / "part.zip";
    // The validator lies next to the download, under the same name with a suffix added.
    const std::filesystem::path validator =
        platform::PathFromText(platform::PathText(file) + kDownloadValidatorSuffix);
    if (item.fPart) {
      // Both files are written together, since a part is continued by naming the version it came
      // from.
      test::WriteFile(file, *item.fPart);
      test::WriteFile(validator, "\"a\"");
    }
    TScriptedServer server(item.fRangeReply, item.fWholeReply);
    TGXPlainQueue queue;
    TGXServerAPI api(queue, TGXServerAPI::DefaultServerAddress(), kClientName, ShortTimeouts());
    // 300000 is the size from the server's list, against which the replies are judged. ErrorOf
    // turns an exception into its text and yields "no error" when there was none.
    std::string error =
        test::ErrorOf([&] { api.FileGetResumable(server.Url(), file, 300000, [](std::int64_t) {}); });
    // The port changes from run to run, so the URL is replaced before the text is compared with
    // the table.
    if (const auto at = error.find(server.Url()); at != std::string::npos)
      error.replace(at, server.Url().size(), "<url>");
    EXPECT_EQ(error, item.fError.empty() ? "no error" : item.fError);
    // The file and its validator must be kept or removed together; a validator left on its own
    // would describe a part that is no longer there.
    if (item.fFile) {
      EXPECT_TRUE(std::filesystem::is_regular_file(file) && test::ReadFile(file) == *item.fFile);
      EXPECT_EQ(test::ReadFile(validator), item.fValidator);
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
      EXPECT_FALSE(std::filesystem::exists(validator));
    }
    std::vector<bool> ranged;
    for (const std::string& head : server.Heads()) {
      const bool asks = head.find("\r\nRange: bytes=") != std::string::npos;
      // A range is only ever asked for with the part's validator.
      if (asks) {
        EXPECT_NE(head.find("\r\nIf-Range: \"a\"\r\n"), std::string::npos) << head;
      }
      ranged.push_back(asks);
    }
    // Compares number, order and kind of the requests: {true, false} is one attempt to continue
    // followed by one full download, with no further tries.
    EXPECT_EQ(ranged, item.fRanged);
  }
}

// ---- reading parts of an archive ----

// An archive served in ranges as a release server serves it: with its validator, and whole when If-Range
// names another version. Notes the Range and If-Range of every request.
class ServerRange : public ::testing::Test {
 protected:
  // A header missing from the request is noted as an empty text.
  struct TAsked {
    std::string fRange;
    std::string fIfRange;
  };

  void SetUp() override {
    fServer.Http().Get(
        "/files/archive.zip", [this](const httplib::Request& aRequest, httplib::Response& aResponse) {
          // The handler runs on a server thread while Publish and Asked are called from the test,
          // so all three take the same lock.
          const std::lock_guard lock(fLock);
          fAsked.push_back({aRequest.get_header_value("Range"), aRequest.get_header_value("If-Range")});
          aResponse.set_header(fValidatorHeader, fValidator);
          if (!aRequest.has_header("If-Range") || aRequest.get_header_value("If-Range") == fValidator) {
            aResponse.set_content(fContent, "application/zip");  // httplib answers the range
            return;
          }
          // httplib cuts any body of known length to the range asked for; a chunked one it sends whole.
          aResponse.status = 200;
          // One piece without a pause: the whole archive as a single chunk, then the end.
          aResponse.set_chunked_content_provider("application/zip", Trickle(fContent, 0ms, 1));
        });
    // Ignores ranges: far more than any test reads, counting what the socket took.
    fServer.Http().Get("/files/whole.zip", [this](const httplib::Request&, httplib::Response& aResponse) {
      aResponse.status = 200;
      aResponse.set_header("ETag", "\"whole\"");
      // The last argument is called by httplib when the reply is over, whether it was sent in full
      // or broken off. The test waits for it, because the byte count may still grow until then.
      aResponse.set_chunked_content_provider(
          "application/zip",
          [this, block = test::Pattern(64 * 1024)](std::size_t, httplib::DataSink& aSink) {
            if (fWholeSent >= kWholeSize) {
              aSink.done();
              return true;
            }
            if (!aSink.write(block.data(), block.size())) return false;
            // Counted after a successful write, so the figure is what the socket accepted, not
            // what the client read. It is not reset between requests.
            fWholeSent += block.size();
            return true;
          },
          [this](bool) { fWholeEnded = true; });
    });
    fServer.Start();
  }

  // Content and validator change under one lock, so a request sees either the old version or the
  // new one, not a mixture.
  void Publish(std::string aContent, std::string aHeader, std::string aValidator) {
    const std::lock_guard lock(fLock);
    fContent = std::move(aContent);
    fValidatorHeader = std::move(aHeader);
    fValidator = std::move(aValidator);
  }

  std::vector<TAsked> Asked() {
    const std::lock_guard lock(fLock);
    return fAsked;
  }

  std::string Url(const char* aName = "archive.zip") const { return fServer.Origin() + "/files/" + aName; }

  static constexpr std::size_t kWholeSize = 256 * kMiB;

  // Everything the handlers use is declared before the server and is destroyed after it, when its
  // thread has ended.
  std::mutex fLock;
  std::string fContent;
  std::string fValidatorHeader = "ETag";
  std::string fValidator;
  std::vector<TAsked> fAsked;
  std::atomic<std::size_t> fWholeSent{0};
  std::atomic<bool> fWholeEnded{false};
  THttpServer fServer;
  TGXPlainQueue fQueue;
  TGXServerAPI fApi{fQueue, TGXServerAPI::DefaultServerAddress(), kClientName, ShortTimeouts()};
};

TEST_F(ServerRange, ReadsExactPartsOfOneVersionOfTheArchive) {
  const std::string archive = kArchive;
  const std::int64_t size = static_cast<std::int64_t>(archive.size());
  const std::pair<const char*, const char*> validators[] = {
      {"ETag", "\"v1\""}, {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}};
  for (const auto& [header, version] : validators) {
    SCOPED_TRACE(header);
    Publish(archive, header, version);
    // The list of requests goes on growing over both rounds, so each round counts from where it
    // began.
    const std::size_t askedBefore = Asked().size();
    // Starts empty; the first read fills it in and the following reads hand it back to the server.
    std::string validator;
    // A piece from the middle, the first byte, the last byte and the whole archive, to catch
    // errors of one at either end.
    const std::pair<std::int64_t, std::int64_t> parts[] = {{100, 1000}, {0, 1}, {size - 1, 1}, {0, size}};
    std::vector<std::string> ranges;
    for (const auto& [offset, length] : parts) {
      const TGXBytes bytes = fApi.RangeGet(Url(), offset, length, size, validator);
      EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == archive.substr(offset, length)) << offset;
      EXPECT_EQ(validator, version);
      // The end of an HTTP range is inclusive, hence the - 1: offset 100 and length 1000 give
      // "bytes=100-1099".
      ranges.push_back(Format("bytes=%lld-%lld", static_cast<long long>(offset),
                              static_cast<long long>(offset + length - 1)));
    }
    const std::vector<TAsked> asked = Asked();
    // One request per read, with no separate one to ask for the version or size.
    ASSERT_EQ(asked.size(), askedBefore + 4);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(asked[askedBefore + i].fRange, ranges[i]);
      // The first read knows no version yet; every later one names the version the first one found.
      EXPECT_EQ(asked[askedBefore + i].fIfRange, i == 0 ? "" : version);
    }

    // Replaced on the server: the next read fails and the version stays the one the reads began with.
    Publish(kReplaced, header, std::string(version) + "2");
    EXPECT_EQ(test::ErrorOf([&] { fApi.RangeGet(Url(), 0, 10, size, validator); }),
              "\"" + Url() + "\" changed on the server");
    EXPECT_EQ(validator, version);
  }
}

TEST_F(ServerRange, AWholeReplyIsRefusedBeforeItsBodyIsRead) {
  // Without a version to compare, a whole reply means that the server does not do ranges; the text
  // must stay empty, because nothing was read.
  std::string validator;
  EXPECT_EQ(test::ErrorOf([&] { fApi.RangeGet(Url("whole.zip"), 0, 1000, kWholeSize, validator); }),
            "The server does not send parts of \"" + Url("whole.zip") + "\"");
  EXPECT_EQ(validator, "");
  const auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  while (!fWholeEnded && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(fWholeEnded);
  // What the sockets' buffers took before the client closed, not the body.
  EXPECT_LT(fWholeSent.load(), 32 * kMiB);

  // The same reply read with a version in hand: the server's ETag is another one, so the error now
  // speaks of a changed archive. The version the caller passed in is kept.
  validator = "\"v1\"";
  EXPECT_EQ(test::ErrorOf([&] { fApi.RangeGet(Url("whole.zip"), 0, 1000, kWholeSize, validator); }),
            "\"" + Url("whole.zip") + "\" changed on the server");
  EXPECT_EQ(validator, "\"v1\"");
}

// A read of an archive of 1000 bytes from a scripted server: the error, with "<url>" for the URL.
std::string ScriptedRangeGet(TGXServerAPI& aApi, const TScriptedServer& aServer, std::int64_t aOffset,
                             std::int64_t aLength, std::string& aValidator, TGXBytes& aBytes) {
  // The bytes are assigned inside the call, so after an error aBytes is as the caller left it.
  std::string error =
      test::ErrorOf([&] { aBytes = aApi.RangeGet(aServer.Url(), aOffset, aLength, 1000, aValidator); });
  if (const auto at = error.find(aServer.Url()); at != std::string::npos)
    error.replace(at, aServer.Url().size(), "<url>");
  return error;
}

// Replies no proper server sends to "Range: bytes=100-199" of an archive of 1000 bytes.
TEST(ServerAPIRange, OnlyExactlyThePartAskedForOfTheSameArchiveIsTaken) {
  const std::string archive = test::Pattern(1000, 7);
  const std::string part = archive.substr(100, 100);
  // An empty aRange leaves out the Content-Range header altogether, for the case of a 206 that
  // does not say what it holds.
  auto partial = [](const std::string& aRange, const std::string& aHeaders, const std::string& aBody) {
    return Reply("206 Partial Content",
                 (aRange.empty() ? "" : "Content-Range: bytes " + aRange + "\r\n") + aHeaders, aBody);
  };
  const std::string notAskedFor = "The server sent a part of the archive that was not asked for";
  struct TCase {
    const char* fWhat;
    std::string fReply;
    std::string fValidator;  // before the read
    std::string fError;      // <url> stands for the URL
    // The range asked for; a range that is the whole archive (a small one, whose end the zip reader reads
    // first) may be answered whole, as HTTP allows.
    std::int64_t fOffset = 100;
    // Cases that give no range of their own ask for bytes 100 to 199, the part cut out above.
    std::int64_t fLength = 100;
  };
  const TCase cases[] = {
      {"the part", partial("100-199/1000", "ETag: \"a\"\r\n", part), "", "no error"},
      {"the part of the version named", partial("100-199/1000", "ETag: \"a\"\r\n", part), "\"a\"",
       "no error"},
      {"a part without validators, If-Range trusted", partial("100-199/1000", "", part), "\"a\"", "no error"},
      {"a part of another version", partial("100-199/1000", "ETag: \"b\"\r\n", part), "\"a\"",
       "\"<url>\" changed on the server"},
      {"another range", partial("0-99/1000", "", archive.substr(0, 100)), "", notAskedFor},
      {"a longer range", partial("100-299/1000", "", archive.substr(100, 200)), "", notAskedFor},
      {"a range running to the end", partial("100-999/1000", "", archive.substr(100)), "", notAskedFor},
      {"no Content-Range", partial("", "", part), "", notAskedFor},
      {"a malformed Content-Range", partial("199-100/1000", "", part), "", notAskedFor},
      {"another size", partial("100-199/2000", "", part), "",
       "The server has \"<url>\" with 2000 bytes, but its list says 1000"},
      {"more bytes than the range", partial("100-199/1000", "", archive.substr(100, 150)), "",
       "The download is larger than the expected 100 bytes"},
      {"fewer bytes than the range", partial("100-199/1000", "", archive.substr(100, 50)), "",
       "The download ended after 50 of the expected 100 bytes"},
      {"the whole archive", Reply("200 OK", "ETag: \"a\"\r\n", archive), "",
       "The server does not send parts of \"<url>\""},
      {"the whole of another version", Reply("200 OK", "ETag: \"b\"\r\n", archive), "\"a\"",
       "\"<url>\" changed on the server"},
      {"the whole archive, asked for whole", Reply("200 OK", "ETag: \"a\"\r\n", archive), "", "no error", 0,
       1000},
      {"the whole archive of the version named, asked for whole", Reply("200 OK", "ETag: \"a\"\r\n", archive),
       "\"a\"", "no error", 0, 1000},
      {"the whole of another version, asked for whole", Reply("200 OK", "ETag: \"b\"\r\n", archive), "\"a\"",
       "\"<url>\" changed on the server", 0, 1000},
      {"a whole reply longer than the archive", Reply("200 OK", "ETag: \"a\"\r\n", archive + "more"), "",
       "The download is larger than the expected 1000 bytes", 0, 1000},
      {"an error", Reply("404 Not Found", "", "<html>gone</html>"), "", "Bad reply code 404 - Not Found"},
      {"a range refused", Reply("416 Range Not Satisfiable", "Content-Range: bytes */1000\r\n", ""), "",
       "Bad reply code 416 - Range Not Satisfiable"},
  };
  TGXPlainQueue queue;
  TGXServerAPI api(queue, TGXServerAPI::DefaultServerAddress(), kClientName, ShortTimeouts());
  for (const TCase& item : cases) {
    SCOPED_TRACE(item.fWhat);
    // The second reply is empty because a request without a Range header is not expected here.
    TScriptedServer server(item.fReply, "");
    std::string validator = item.fValidator;
    TGXBytes bytes;
    EXPECT_EQ(ScriptedRangeGet(api, server, item.fOffset, item.fLength, validator, bytes), item.fError);
    if (item.fError == "no error") {
      EXPECT_TRUE(
          std::string(bytes.begin(), bytes.end()) ==
          archive.substr(static_cast<std::size_t>(item.fOffset), static_cast<std::size_t>(item.fLength)));
      // A read that began without a version takes over the one in the reply; otherwise the version
      // passed in stays, also when the reply names none.
      EXPECT_EQ(validator, item.fValidator.empty() ? "\"a\"" : item.fValidator);
    } else {
      // A failed read leaves the version as it was.
      EXPECT_EQ(validator, item.fValidator);
    }
    const std::vector<std::string> heads = server.Heads();
    // A single request even after a failure: unlike the resumable download, a range read does not
    // start again by itself.
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_NE(heads[0].find(Format("\r\nRange: bytes=%lld-%lld\r\n", static_cast<long long>(item.fOffset),
                                   static_cast<long long>(item.fOffset + item.fLength - 1))),
              std::string::npos)
        << heads[0];
    // If-Range must be sent exactly when the caller has a version: without one there is nothing to
    // compare, and leaving it out with one would let a replaced archive go unnoticed by the
    // server.
    EXPECT_EQ(heads[0].find("If-Range:") != std::string::npos, !item.fValidator.empty()) << heads[0];
  }
}

}  // namespace
}  // namespace gx
