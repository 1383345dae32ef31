#include "GX_ReleaseServer.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "GX_Error.h"
#include "GX_ServerAPI.h"
#include "GX_Utils.h"

namespace gx {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSendBlock = 256 * 1024;

// Request paths are outside input: control bytes are shown escaped so that a log line cannot steer the
// terminal that shows it.
std::string Printable(std::string_view aText) {
  std::string out;
  for (const char c : aText) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f || c == '\\') {
      out += Format("\\x%02x", byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string HostForUrl(const std::string& aHost) {
  return aHost.find(':') != std::string::npos ? "[" + aHost + "]" : aHost;
}

void Refuse(httplib::Response& aResponse, int aStatus, const std::string& aText) {
  aResponse.status = aStatus;
  aResponse.set_content(aText + "\n", "text/plain");
}

}  // namespace

bool IsServableName(std::string_view aName) {
  if (aName.empty() || aName.find("..") != std::string_view::npos) return false;
  for (const char c : aName) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return false;
  }
  return EndsWithIgnoringAsciiCase(aName, ".zip") || EndsWithIgnoringAsciiCase(aName, ".7z");
}

std::vector<TGXReleaseArchive> ListReleaseArchives(const fs::path& aRoot) {
  std::vector<TGXReleaseArchive> archives;
  for (const fs::directory_entry& entry : fs::directory_iterator(aRoot)) {
    std::error_code error;
    // symlink_status: a link is never followed, wherever it points.
    if (!fs::is_regular_file(entry.symlink_status(error)) || error) continue;
    const std::string name = entry.path().filename().string();
    if (!IsServableName(name)) continue;
    const std::uintmax_t size = entry.file_size(error);
    if (error) continue;  // gone since it was listed
    archives.push_back({name, static_cast<std::uint64_t>(size)});
  }
  std::sort(archives.begin(), archives.end(),
            [](const TGXReleaseArchive& aLeft, const TGXReleaseArchive& aRight) {
              return aLeft.Name < aRight.Name;
            });
  return archives;
}

std::string PercentEncode(std::string_view aText) {
  std::string out;
  for (const char c : aText) {
    const auto byte = static_cast<unsigned char>(c);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out += Format("%%%02X", byte);
    }
  }
  return out;
}

std::string ReleaseFileListJson(const fs::path& aRoot, const std::string& aOrigin) {
  nlohmann::json list = nlohmann::json::array();
  for (const TGXReleaseArchive& archive : ListReleaseArchives(aRoot)) {
    list.push_back({{"name", archive.Name},
                    {"size", archive.Size},
                    {"url", aOrigin + kReleaseFilesPath + PercentEncode(archive.Name)}});
  }
  // Names come from the file system and need not be valid UTF-8; such bytes are replaced, not refused.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct TGXReleaseServer::TImpl {
  fs::path Root;
  std::string Origin;
  TGXProcString OnLog;
  httplib::Server Server;

  void Handle(const httplib::Request& aRequest, httplib::Response& aResponse) {
    const std::string listPath = std::string(kServerApiPath) + "vd_files";
    if (aRequest.path == listPath) {
      aResponse.set_content(ReleaseFileListJson(Root, Origin), "application/json");
      return;
    }
    if (!aRequest.path.starts_with(kReleaseFilesPath)) return Refuse(aResponse, 404, "Not found");
    const std::string name = aRequest.path.substr(std::string_view(kReleaseFilesPath).size());
    if (!IsServableName(name)) return Refuse(aResponse, 400, "Bad file name");
    const std::vector<TGXReleaseArchive> archives = ListReleaseArchives(Root);
    const bool listed = std::any_of(archives.begin(), archives.end(),
                                    [&](const TGXReleaseArchive& aArchive) { return aArchive.Name == name; });
    if (!listed) return Refuse(aResponse, 404, "Not found");

    auto file = std::make_shared<std::ifstream>(Root / name, std::ios::binary);
    if (!*file) return Refuse(aResponse, 404, "Not found");
    // The size of what was opened, not of what was listed: a file replaced in between is still sent whole.
    file->seekg(0, std::ios::end);
    const std::streamoff size = file->tellg();
    if (size < 0) return Refuse(aResponse, 500, "Cannot read the file");
    aResponse.set_content_provider(
        static_cast<std::size_t>(size), "application/octet-stream",
        [file](std::size_t aOffset, std::size_t aLength, httplib::DataSink& aSink) {
          std::vector<char> block(std::min(aLength, kSendBlock));
          file->clear();
          file->seekg(static_cast<std::streamoff>(aOffset));
          file->read(block.data(), static_cast<std::streamsize>(block.size()));
          const std::streamsize got = file->gcount();
          // A file cut short since it was opened ends the response instead of sending made-up bytes.
          if (got <= 0) return false;
          return aSink.write(block.data(), static_cast<std::size_t>(got));
        });
  }
};

TGXReleaseServer::TGXReleaseServer(fs::path aRoot, const std::string& aHost, int aPort, std::string aOrigin,
                                   TGXProcString aOnLog)
    : fImpl(std::make_unique<TImpl>()) {
  std::error_code error;
  if (!fs::is_directory(aRoot, error)) {
    RaiseError(Format("The release folder \"%s\" does not exist", aRoot.string().c_str()));
  }
  if (aPort < 0 || aPort > 65535) RaiseError(Format("Port %d is out of range", aPort));
  fImpl->Root = std::move(aRoot);
  fImpl->OnLog = std::move(aOnLog);
  httplib::Server& server = fImpl->Server;
  // Every path reaches the handler, even one holding a line break, so that one place decides what is served.
  server.Get("[\\s\\S]*",
             [impl = fImpl.get()](const httplib::Request& aRequest, httplib::Response& aResponse) {
               impl->Handle(aRequest, aResponse);
             });
  if (fImpl->OnLog) {
    server.set_logger(
        [impl = fImpl.get()](const httplib::Request& aRequest, const httplib::Response& aResponse) {
          impl->OnLog(Format("%s %s -> %d", Printable(aRequest.method).c_str(),
                             Printable(aRequest.path).c_str(), aResponse.status));
        });
  }
  // httplib's default also sets SO_REUSEPORT, which would let a second server share the port unnoticed and
  // split the requests between the two; a taken port must fail instead.
  server.set_socket_options([](socket_t aSocket) {
    int yes = 1;
    setsockopt(aSocket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  if (aPort == 0) {
    fPort = server.bind_to_any_port(aHost);
  } else if (server.bind_to_port(aHost, aPort)) {
    fPort = aPort;
  }
  if (fPort <= 0) RaiseError(Format("Cannot listen on %s port %d", aHost.c_str(), aPort));
  fOrigin = aOrigin.empty() ? Format("http://%s:%d", HostForUrl(aHost).c_str(), fPort) : std::move(aOrigin);
  while (fOrigin.ends_with('/')) fOrigin.pop_back();
  fImpl->Origin = fOrigin;
}

TGXReleaseServer::~TGXReleaseServer() {
  Stop();
}

void TGXReleaseServer::Start() {
  if (fThread.joinable()) return;
  httplib::Server& server = fImpl->Server;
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
  fImpl->Server.stop();
  fThread.join();
}

std::string TGXReleaseServer::ApiUrl() const {
  return fOrigin + kServerApiPath;
}

}  // namespace gx
