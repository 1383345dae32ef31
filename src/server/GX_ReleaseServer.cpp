#include "GX_ReleaseServer.h"

#include <fcntl.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <functional>
#include <optional>
#include <type_traits>

#include "GX_Error.h"
#include "GX_EventLoop.h"
#include "GX_ServerAPI.h"
#include "GX_Utils.h"

namespace gx {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::TClock;
using server::TSession;

namespace {

// The kernel caps this at net.core.somaxconn; httplib's own 5 made bursts of clients wait for SYN retries.
constexpr int kListenBacklog = 1024;
// How long a worker that has answered a request waits for the next one before handing the connection to its
// event loop: long enough for a client's next request on the same host or a near one, short enough that the
// only way to hold a worker is to keep it busy with whole requests.
constexpr auto kNextHeadGrace = 5ms;
// Connections are rotated now and then so that one client cannot keep a worker for good.
constexpr int kMaxRequestsPerConnection = 10000;
constexpr int kMaxEventLoops = 4;

std::string HostForUrl(const std::string& aHost) {
  return aHost.find(':') != std::string::npos ? "[" + aHost + "]" : aHost;
}

void Refuse(httplib::Response& aResponse, int aStatus, const std::string& aText) {
  aResponse.status = aStatus;
  aResponse.set_content(aText + "\n", "text/plain");
}

// The Range header of the request being served on this thread. The worker takes it out of the head before
// httplib sees it, so that httplib's own range handling (no merging, no 416) never runs.
thread_local std::optional<std::string> tRequestRange;

// A body that the connection sends by reference: the shared list text, or a range of an open file. httplib
// only passes the pointer a content provider writes on to the stream, so the provider writes this marker
// and the stream (THeadStream::write) takes the body named here instead of copying bytes.
struct TBodySource {
  std::shared_ptr<const std::string> Text;
  std::shared_ptr<const server::TServerFile> File;
  std::uint64_t Offset = 0;
};
thread_local const TBodySource* tBodySource = nullptr;
const char kBodyMarker = 0;

// A content provider that hands the whole rest of aSource's body to the stream at once.
auto BodyProvider(TBodySource aSource) {
  return [source = std::move(aSource)](std::size_t aOffset, std::size_t aLength, httplib::DataSink& aSink) {
    TBodySource part = source;
    part.Offset += aOffset;
    tBodySource = &part;
    const bool ok = aSink.write(&kBodyMarker, aLength);
    tBodySource = nullptr;
    return ok;
  };
}

// The bytes of a reply's body as sent, by the Content-Length httplib wrote into its head (every reply here
// has one: nothing is sent chunked); a HEAD reply sends none.
std::uint64_t BodyBytes(const httplib::Request& aRequest, const httplib::Response& aResponse) {
  if (aRequest.method == "HEAD") return 0;
  std::uint64_t bytes = 0;
  const std::string length = aResponse.get_header_value("Content-Length");
  const auto [end, error] = std::from_chars(length.data(), length.data() + length.size(), bytes);
  return error == std::errc() && end == length.data() + length.size() ? bytes : aResponse.body.size();
}

// httplib's accept loop hands each accepted socket to a task queue; this one passes it on at once, since
// the event loops do all the waiting on clients.
class TInlineTasks final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> aTask) override { aTask(); }
  void shutdown() override {}
};

// The stream httplib reads one request head from and writes its reply to. The head was read and checked
// before (TImpl::ServeRequest), so httplib never waits on the client nor reads past this one request, and
// pipelined requests stay in the session's buffer for the next round. What httplib writes is collected in
// the session's output, which the worker and the event loop send.
class THeadStream final : public httplib::Stream {
 public:
  THeadStream(TSession& aSession, std::string aHead) : fSession(aSession), fHead(std::move(aHead)) {}

  bool is_readable() const override { return fRead < fHead.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* aBuffer, std::size_t aSize) override {
    const std::size_t count = std::min(aSize, fHead.size() - fRead);
    std::copy_n(fHead.data() + fRead, count, aBuffer);
    fRead += count;
    return static_cast<ssize_t>(count);
  }
  ssize_t write(const char* aData, std::size_t aSize) override {
    server::TOutput& output = fSession.Output;
    if (aData == &kBodyMarker && tBodySource != nullptr) {
      output.Text = tBodySource->Text;
      output.File = tBodySource->File;
      output.Offset = tBodySource->Offset;
      output.Left = aSize;
    } else {
      output.Bytes.append(aData, aSize);
    }
    return static_cast<ssize_t>(aSize);
  }
  void get_remote_ip_and_port(std::string& aIp, int& aPort) const override {
    Address(::getpeername, aIp, aPort);
  }
  void get_local_ip_and_port(std::string& aIp, int& aPort) const override {
    Address(::getsockname, aIp, aPort);
  }
  socket_t socket() const override { return fSession.Connection.Socket(); }

 private:
  template <typename TGetName>
  void Address(TGetName aGetName, std::string& aIp, int& aPort) const {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (aGetName(socket(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof(host), service,
                      sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
      return;
    }
    aIp = host;
    aPort = std::atoi(service);
  }

  TSession& fSession;
  std::string fHead;
  std::size_t fRead = 0;
};

}  // namespace

struct TGXReleaseServer::TImpl {
  fs::path Root;
  TGXProcString OnLog;
  TGXReleaseServerOptions Options;
  std::unique_ptr<server::TReleaseListing> Listing;
  std::unique_ptr<httplib::Server> Server;
  std::function<bool(httplib::Stream&, bool, bool&)> ProcessRequest;
  std::atomic<int> ListenSocket{-1};
  server::TOpenSockets Open;
  std::vector<std::unique_ptr<server::TEventLoop>> Loops;
  std::atomic<std::size_t> NextLoop{0};
  std::unique_ptr<server::TWorkerPool> Workers;
  std::vector<std::jthread> LoopThreads;

  void Handle(const httplib::Request& aRequest, httplib::Response& aResponse) {
    const std::string listPath = std::string(kServerApiPath) + "vd_files";
    if (aRequest.path == listPath) {
      const std::shared_ptr<const server::TListing> listing = Listing->Current();
      if (!listing) return Refuse(aResponse, 503, "The release folder is not available");
      // Sent from the shared listing: a list of thousands of archives is never copied per request.
      aResponse.set_content_provider(listing->Json.size(), "application/json",
                                     BodyProvider({{listing, &listing->Json}, nullptr, 0}));
      return;
    }
    if (!aRequest.path.starts_with(kReleaseFilesPath)) return Refuse(aResponse, 404, "Not found");
    const std::string name = aRequest.path.substr(std::string_view(kReleaseFilesPath).size());
    if (!IsServableName(name)) return Refuse(aResponse, 400, "Bad file name");
    // What the list holds, checked for this one name at the time of the request instead of by listing the
    // folder: a servable name (above) of a regular file directly in the folder, never through a link.
    // O_NONBLOCK: a named pipe in the folder cannot hold the worker in open; it fails the check below.
    const int descriptor = ::open((Root / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) {
      struct stat folder {};
      if (::stat(Root.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        return Refuse(aResponse, 503, "The release folder is not available");
      }
      return Refuse(aResponse, 404, "Not found");
    }
    auto file = std::make_shared<const server::TServerFile>(descriptor);
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
      return Refuse(aResponse, 404, "Not found");
    // The size of what was opened: a file replaced meanwhile is still sent whole, as it was when opened.
    const auto size = static_cast<std::uint64_t>(status.st_size);
    aResponse.set_header("Accept-Ranges", "bytes");
    const std::string tag = ReleaseFileTag(status);
    aResponse.set_header("ETag", tag);
    server::TByteRange range{0, size};
    // A client continuing a download names the version it has; a range of another version of the file
    // would splice two archives into one.
    const bool sameVersion = !aRequest.has_header("If-Range") || aRequest.get_header_value("If-Range") == tag;
    if (tRequestRange && sameVersion) {
      switch (server::ResolveRanges(*tRequestRange, size, range)) {
        case server::TRangeOutcome::Whole:
          range = {0, size};
          break;
        case server::TRangeOutcome::Partial:
          aResponse.status = 206;
          aResponse.set_header(
              "Content-Range",
              Format("bytes %llu-%llu/%llu", static_cast<unsigned long long>(range.Start),
                     static_cast<unsigned long long>(range.End - 1), static_cast<unsigned long long>(size)));
          break;
        case server::TRangeOutcome::Unsatisfiable:
          aResponse.set_header("Content-Range",
                               Format("bytes */%llu", static_cast<unsigned long long>(size)));
          return Refuse(aResponse, 416, "Range not satisfiable");
      }
    }
    // httplib takes a provider of length 0 for one of unknown length and would call it for good.
    if (range.End == range.Start) return aResponse.set_content("", "application/octet-stream");
    aResponse.set_content_provider(static_cast<std::size_t>(range.End - range.Start),
                                   "application/octet-stream", BodyProvider({nullptr, file, range.Start}));
  }

  // Takes an accepted socket, on httplib's accept thread, to an event loop.
  void Adopt(int aSocket, SSL_CTX* aContext) {
    if (!Open.Add(aSocket)) {
      ::close(aSocket);
      return;
    }
    server::TEventLoop& loop = *Loops[NextLoop++ % Loops.size()];
    auto session = std::make_unique<TSession>(aSocket, Open, aContext, loop);
    session->AwaitHead(Options.HeadTimeout);
    loop.Hand(std::move(session), Open.Stopping());
  }

  // aBodyBytes: what the reply's body carries, so that the bytes a client downloaded can be read from the
  // log.
  void Log(std::string_view aMethod, std::string_view aTarget, int aStatus, std::uint64_t aBodyBytes) const {
    if (OnLog)
      OnLog(Format("%s %s -> %d (%llu bytes)", PrintableForLog(aMethod).c_str(),
                   PrintableForLog(aTarget).c_str(), aStatus, static_cast<unsigned long long>(aBodyBytes)));
  }

  // On a worker: answers the requests whose heads are complete in the session's buffer, sending each
  // response as far as the socket takes it at once; the rest is sent by the event loop, which also waits
  // for the next request.
  void Serve(std::unique_ptr<TSession> aSession) {
    while (!Open.Stopping()) {
      const std::optional<server::THeadEnd> headEnd = server::FindHeadEnd(aSession->Buffer);
      if (!headEnd && aSession->Buffer.size() > server::kMaxHeadBytes) {
        aSession->Refuse(431, "Request Header Fields Too Large");
      } else if (!headEnd) {
        // A client sending requests back to back has the next one on its way already: waiting a moment
        // for it saves the trip through the event loop, and a client that closes is closed at once. Not
        // while others wait for a worker: a few busy clients would keep the workers to themselves.
        if (aSession->Served > 0 && Workers->Queued() == 0) {
          const THeadWait wait = WaitForHead(*aSession, TClock::now() + kNextHeadGrace);
          if (wait == THeadWait::Arrived) continue;
          if (wait == THeadWait::Closed) return;
        }
        aSession->AwaitHead(Options.HeadTimeout);
        return aSession->Loop.Hand(std::move(aSession), Open.Stopping());
      } else {
        ServeRequest(*aSession, *headEnd);
      }
      aSession->AwaitWrite();
      short wait = 0;
      bool progress = false;
      switch (aSession->Connection.WriteNow(aSession->Output, wait, progress)) {
        case server::TWriteResult::Failed:
          return;
        case server::TWriteResult::Waiting:
          return aSession->Loop.Hand(std::move(aSession), Open.Stopping());
        case server::TWriteResult::Done:
          if (aSession->Linger) return aSession->Loop.Hand(std::move(aSession), Open.Stopping());
          if (aSession->CloseAfter) return;
          aSession->Output.Clear();
          // Pipelined requests wait their turn behind the others, through the event loop.
          if (Workers->Queued() > 0) {
            aSession->AwaitHead(Options.HeadTimeout);
            return aSession->Loop.Hand(std::move(aSession), Open.Stopping());
          }
          break;
      }
    }
  }

  enum class THeadWait { Arrived, Late, Closed };

  // Reads into the session's buffer until it holds a whole head, or more than a head may be, or aDeadline.
  static THeadWait WaitForHead(TSession& aSession, TClock::time_point aDeadline) {
    while (!server::FindHeadEnd(aSession.Buffer) && aSession.Buffer.size() <= server::kMaxHeadBytes) {
      char chunk[4096];
      const ssize_t count = aSession.Connection.Read(chunk, sizeof(chunk), aDeadline);
      if (count == 0) return THeadWait::Closed;
      // Late also on an error: the event loop finds that at once and closes the connection.
      if (count < 0) return THeadWait::Late;
      aSession.Buffer.append(chunk, static_cast<std::size_t>(count));
    }
    return THeadWait::Arrived;
  }

  // Checks the head that ends at aHeadEnd within the limits, refuses a body unread, and only then lets
  // httplib route and answer, into the session's output.
  void ServeRequest(TSession& aSession, server::THeadEnd aHeadEnd) {
    if (aHeadEnd.Next > server::kMaxHeadBytes) return aSession.Refuse(431, "Request Header Fields Too Large");
    server::TRequestHead request =
        server::ReadRequestHead(std::string_view(aSession.Buffer.data(), aHeadEnd.Head));
    if (request.RefusalStatus != 0) {
      aSession.Refuse(request.RefusalStatus, request.RefusalReason);
      const std::string& reply = aSession.Output.Bytes;
      Log(request.Method, request.Target, request.RefusalStatus, reply.size() - (reply.find("\r\n\r\n") + 4));
      return;
    }
    // The last request a connection may make is answered with "Connection: close", so the client knows.
    const bool closeAfter = request.CloseAfter || aSession.Served + 1 >= kMaxRequestsPerConnection;
    tRequestRange = std::move(request.Range);
    THeadStream stream(aSession, std::move(request.Forwarded));
    bool closed = false;
    const bool ok = ProcessRequest(stream, closeAfter || Open.Stopping(), closed);
    tRequestRange.reset();
    aSession.Buffer.erase(0, aHeadEnd.Next);
    aSession.CloseAfter = !ok || closed || closeAfter;
    ++aSession.Served;
  }
};

namespace {

// httplib's server with its connection handling replaced by TImpl's event loops and workers; its accept
// loop, parsing, routing and reply writing are kept.
template <typename TBase>
class TGuardedServer final : public TBase {
 public:
  template <typename... TArguments>
  explicit TGuardedServer(TGXReleaseServer::TImpl& aImpl, TArguments&&... aArguments)
      : TBase(std::forward<TArguments>(aArguments)...), fImpl(aImpl) {}

  bool ProcessRequest(httplib::Stream& aStream, bool aClose, bool& aClosed) {
    return this->process_request(aStream, aClose, aClosed, nullptr);
  }

 private:
  bool process_and_close_socket(socket_t aSocket) override {
    SSL_CTX* context = nullptr;
    if constexpr (std::is_same_v<TBase, httplib::SSLServer>) context = this->ssl_context();
    fImpl.Adopt(aSocket, context);
    return true;
  }

  TGXReleaseServer::TImpl& fImpl;
};

template <typename TServer>
std::unique_ptr<httplib::Server> Install(TGXReleaseServer::TImpl& aImpl, std::unique_ptr<TServer> aServer) {
  TServer* server = aServer.get();
  aImpl.ProcessRequest = [server](httplib::Stream& aStream, bool aClose, bool& aClosed) {
    return server->ProcessRequest(aStream, aClose, aClosed);
  };
  return aServer;
}

}  // namespace

TGXReleaseServer::TGXReleaseServer(fs::path aRoot, const std::string& aHost, int aPort, std::string aOrigin,
                                   TGXProcString aOnLog, TGXReleaseServerOptions aOptions)
    : fImpl(std::make_unique<TImpl>()) {
  std::error_code error;
  if (!fs::is_directory(aRoot, error)) {
    RaiseError(Format("The release folder \"%s\" does not exist", aRoot.string().c_str()));
  }
  if (aPort < 0 || aPort > 65535) RaiseError(Format("Port %d is out of range", aPort));
  const bool tls = !aOptions.Cert.empty() || !aOptions.Key.empty();
  if (tls && (aOptions.Cert.empty() || aOptions.Key.empty()))
    RaiseError("HTTPS needs both a certificate and a key");
  int loops = aOptions.EventLoops;
  if (loops <= 0)
    loops = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxEventLoops);
  for (int i = 0; i < loops; ++i) fImpl->Loops.push_back(std::make_unique<server::TEventLoop>());
  fImpl->Root = std::move(aRoot);
  fImpl->OnLog = std::move(aOnLog);
  fImpl->Options = aOptions;
  if (tls) {
    auto server = std::make_unique<TGuardedServer<httplib::SSLServer>>(*fImpl, aOptions.Cert.c_str(),
                                                                       aOptions.Key.c_str());
    if (!server->is_valid()) {
      RaiseError(Format("Cannot load the certificate \"%s\" or the key \"%s\"",
                        aOptions.Cert.string().c_str(), aOptions.Key.string().c_str()));
    }
    fImpl->Server = Install(*fImpl, std::move(server));
  } else {
    fImpl->Server = Install(*fImpl, std::make_unique<TGuardedServer<httplib::Server>>(*fImpl));
  }
  httplib::Server& server = *fImpl->Server;
  // Every path reaches the handler, even one holding a line break, so that one place decides what is served.
  server.Get("[\\s\\S]*",
             [impl = fImpl.get()](const httplib::Request& aRequest, httplib::Response& aResponse) {
               impl->Handle(aRequest, aResponse);
             });
  // httplib's default puts the exception's text, which may hold the folder's path, into a header.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& aResponse, std::exception_ptr) {
    Refuse(aResponse, 500, "Internal error");
  });
  if (fImpl->OnLog) {
    server.set_logger(
        [impl = fImpl.get()](const httplib::Request& aRequest, const httplib::Response& aResponse) {
          impl->Log(aRequest.method, aRequest.path, aResponse.status, BodyBytes(aRequest, aResponse));
        });
  }
  // httplib owns what this returns and offers no other way to hand it over.
  server.new_task_queue = [] { return new TInlineTasks; };
  server.set_keep_alive_max_count(kMaxRequestsPerConnection);
  // httplib's default also sets SO_REUSEPORT, which would let a second server share the port unnoticed and
  // split the requests between the two; a taken port must fail instead.
  server.set_socket_options([impl = fImpl.get()](socket_t aSocket) {
    int yes = 1;
    setsockopt(aSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    setsockopt(aSocket, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    impl->ListenSocket = aSocket;
  });
  if (aPort == 0) {
    fPort = server.bind_to_any_port(aHost);
  } else if (server.bind_to_port(aHost, aPort)) {
    fPort = aPort;
  }
  if (fPort <= 0) RaiseError(Format("Cannot listen on %s port %d", aHost.c_str(), aPort));
  // httplib listens with a backlog of 5 and offers no setting; listening again on the bound socket only
  // raises the backlog.
  if (::listen(fImpl->ListenSocket, kListenBacklog) != 0) RaiseError("Cannot raise the listen backlog");
  fOrigin = aOrigin.empty() ? Format("%s://%s:%d", tls ? "https" : "http", HostForUrl(aHost).c_str(), fPort)
                            : std::move(aOrigin);
  while (fOrigin.ends_with('/')) fOrigin.pop_back();
  fImpl->Listing = std::make_unique<server::TReleaseListing>(fImpl->Root, fOrigin);
}

TGXReleaseServer::~TGXReleaseServer() {
  Stop();
}

void TGXReleaseServer::Start() {
  if (fThread.joinable()) return;
  TImpl& impl = *fImpl;
  impl.Workers = std::make_unique<server::TWorkerPool>(
      std::max(1, impl.Options.Workers),
      [&impl](std::unique_ptr<TSession> aSession) { impl.Serve(std::move(aSession)); });
  for (const std::unique_ptr<server::TEventLoop>& loop : impl.Loops) {
    impl.LoopThreads.emplace_back([&impl, &loop = *loop] {
      loop.Run(impl.Open.Stopping(), impl.Options.HeadTimeout,
               [&impl](std::unique_ptr<TSession> aSession) { impl.Workers->Push(std::move(aSession)); });
    });
  }
  httplib::Server& server = *impl.Server;
  fThread = std::jthread([&server] { server.listen_after_bind(); });
  // A stop that came before the accept loop runs would be missed and leave the loop waiting for good.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) RaiseError("The release server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TGXReleaseServer::Stop() {
  if (!fThread.joinable()) return;
  TImpl& impl = *fImpl;
  impl.Open.StopAll();
  impl.Server->stop();
  fThread.join();
  // In this order, so that nothing is handed to a thread that has ended: no socket is accepted any more,
  // the event loops hand their last sessions to the workers, and the workers close whatever they take.
  for (const std::unique_ptr<server::TEventLoop>& loop : impl.Loops) loop->Wake();
  impl.LoopThreads.clear();
  impl.Workers->Stop();
  impl.Workers.reset();
  for (const std::unique_ptr<server::TEventLoop>& loop : impl.Loops) loop->DropArrivals();
}

std::string TGXReleaseServer::ApiUrl() const {
  return fOrigin + kServerApiPath;
}

}  // namespace gx
