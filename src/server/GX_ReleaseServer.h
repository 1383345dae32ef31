// The release server: serves the build and patch archives of one folder over HTTP or HTTPS, with the file
// list the launcher's version check asks for. Small and headless; the program veldmark-release-server, the
// demo and the tests all run this class.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "GX_HttpRequest.h"
#include "GX_MainQueue.h"
#include "GX_ReleaseFolder.h"

namespace gx {

struct TGXReleaseServerOptions {
  // Both set: HTTPS with this PEM certificate (chain) and key.
  std::filesystem::path Cert;
  std::filesystem::path Key;
  // A request's head (or a TLS handshake) must arrive within this time, however slowly bytes come.
  std::chrono::milliseconds HeadTimeout{10000};
  // Requests answered at once; more wait for a free worker. Only requests whose head has arrived whole take
  // a worker, and only until what the socket takes at once is sent: clients that are still sending their
  // heads or reading their responses, however many and however slow, wait in the event loops.
  int Workers = 64;
  // Threads that wait on clients and send responses; 0: one for each processor, at most four.
  int EventLoops = 0;
};

class TGXReleaseServer {
 public:
  // Binds aHost:aPort at once (aPort 0 takes any free port) and raises when that fails or aRoot is not a
  // folder, or the certificate cannot be loaded. aOrigin is written into the file URLs; empty means
  // http://aHost:port (https with a certificate). aOnLog, when set, gets
  // one line per request, called on the server's threads.
  TGXReleaseServer(std::filesystem::path aRoot, const std::string& aHost, int aPort, std::string aOrigin = {},
                   TGXProcString aOnLog = {}, TGXReleaseServerOptions aOptions = {});
  // Stops serving and waits for the server's threads.
  ~TGXReleaseServer();
  TGXReleaseServer(const TGXReleaseServer&) = delete;
  TGXReleaseServer& operator=(const TGXReleaseServer&) = delete;

  // Serves on a thread of its own until Stop or the destructor; returns once requests are accepted.
  void Start();
  void Stop();

  int Port() const { return fPort; }
  // Scheme, host and port, without a trailing slash.
  const std::string& Origin() const { return fOrigin; }
  // The base URL of the REST API, as the server client takes it.
  std::string ApiUrl() const;

  // Defined in the source file only; named here so that the file's own helpers can reach it.
  struct TImpl;

 private:
  std::unique_ptr<TImpl> fImpl;
  int fPort = 0;
  std::string fOrigin;
  std::jthread fThread;
};

}  // namespace gx
