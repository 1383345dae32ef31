// The release server: serves the build and patch archives of one folder over HTTP or HTTPS, with the file
// list the launcher's version check asks for. Small and headless; the program veldmark-release-server, the
// demo and the tests all run this class.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "GX_MainQueue.h"

namespace gx {

// Where archives are downloaded from, below the server's origin.
inline constexpr const char* kReleaseFilesPath = "/files/";

struct TGXReleaseArchive {
  std::string Name;
  std::uint64_t Size = 0;
};

// True for a name that may be listed and served: a plain file name without a separator, "..", a NUL or
// another control character, ending in ".zip" or ".7z" (any letter case).
bool IsListedName(std::string_view aName);
// True for a name that may be served: a listed name, or a listed name followed by ".sig" (the archive's
// signature, served beside it and never listed).
bool IsServableName(std::string_view aName);

// Every servable archive directly in aRoot, sorted by name (byte order). Symbolic links and folders are
// left out, so nothing outside the folder is ever served.
std::vector<TGXReleaseArchive> ListReleaseArchives(const std::filesystem::path& aRoot);

// The ETag of a served file: its inode, size and modification time, so that a replaced archive of the same
// name and size gets another one and a download of the old one is never continued with the new one.
std::string ReleaseFileTag(const struct stat& aStatus);

// Every byte outside A-Z, a-z, 0-9 and "-._~" as %XX.
std::string PercentEncode(std::string_view aText);

// The file list of aRoot: a JSON array of {"name", "size", "url"}, each url aOrigin + "/files/" + the
// percent-encoded name.
std::string ReleaseFileListJson(const std::filesystem::path& aRoot, const std::string& aOrigin);

// Where PublishReleaseFileList writes the list below the folder: the path the launcher asks for.
std::filesystem::path PublishedFileListPath(const std::filesystem::path& aRoot);

// Writes the file list of aRoot as a static file (PublishedFileListPath), each url aBaseUrl + "/" + the
// percent-encoded name, so that any static web server rooted at aRoot serves the list and the archives.
// The file is replaced atomically: a reader sees the old list or the new one, never half of one.
void PublishReleaseFileList(const std::filesystem::path& aRoot, const std::string& aBaseUrl);

// Log lines show request paths, which come from the network: control characters (C0, DEL, C1) and the
// bidirectional controls are escaped (\x1b, \u009b, \u202e), as are bytes that are not UTF-8, so a request
// can neither forge a line nor reorder what an operator reads.
std::string PrintableForLog(std::string_view aText);

struct TGXReleaseServerOptions {
  // Both set: HTTPS with this PEM certificate (chain) and key.
  std::filesystem::path Cert;
  std::filesystem::path Key;
  // A request's head (or a TLS handshake) must arrive within this time, however slowly bytes come.
  std::chrono::milliseconds HeadTimeout{10000};
  // Requests answered at once; more wait for a free worker. Only requests whose head has arrived whole take
  // a worker: clients that are still sending theirs, however many and however slow, wait in one thread.
  int Workers = 64;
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
