// veldmark-release-server: serves the archives of one folder and the file list that the launcher's
// version check reads, until SIGINT or SIGTERM; or publishes that list as a static file for any web server.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "GX_Error.h"
#include "GX_GameVersion.h"
#include "GX_Manifest.h"
#include "GX_ReleaseServer.h"
#include "GX_ServerAPI.h"
#include "GX_Signature.h"
#include "platform/GX_Platform.h"

namespace {

constexpr const char* kUsage =
    "usage: veldmark-release-server [serve] --root DIR [--host 127.0.0.1] [--port 8080] [--origin URL]\n"
    "                               [--cert FILE --key FILE] [--quiet]\n"
    "       veldmark-release-server publish --root DIR --base-url URL\n"
    "       veldmark-release-server keygen --out DIR\n"
    "       veldmark-release-server sign [--key FILE] ARCHIVE...\n"
    "       veldmark-release-server manifest [--key FILE] ARCHIVE...\n"
    "  serve    serves every *.zip and *.7z file directly in DIR and their list\n"
    "    --origin      scheme, host and port written into the list's URLs (default http(s)://HOST:PORT)\n"
    "    --cert --key  PEM certificate (chain) and key: serve HTTPS\n"
    "  publish  writes the list to DIR/index.php/apps/derezodarira/api/1.0/vd_files, each URL being\n"
    "           URL/<name>, so that a static web server rooted at DIR serves the list and the archives\n"
    "  keygen   makes an Ed25519 key pair: DIR/release.key (private, readable by its owner only; never\n"
    "           replaced) and DIR/release.pub; prints the public key as VELDMARK_RELEASE_KEYS takes it\n"
    "  sign     writes ARCHIVE.sig beside each archive, signed with the private key FILE (default: the\n"
    "           file named by VELDMARK_SIGNING_KEY)\n"
    "  manifest writes beside each full build archive its manifest, the size and SHA-256 of every\n"
    "           file of the build (\"Veldmark Alpha r102.7z\" gives \"Veldmark Alpha r102.manifest\"),\n"
    "           and signs it like sign (MANIFEST.sig); without any key it is written unsigned\n";

// serve and publish share their options; keygen, sign and manifest have their own.
enum class TCommand { ServeOrPublish, Keygen, Sign, Manifest };

struct TArguments {
  TCommand Command = TCommand::ServeOrPublish;
  bool Publish = false;
  std::string Root;
  std::string Host = "127.0.0.1";
  int Port = 8080;
  std::string Origin;
  std::string BaseUrl;
  std::string Cert;
  std::string Key;
  bool Quiet = false;
  std::string Out;
  std::string SigningKey;
  std::vector<std::string> Archives;
};

bool ParsePort(std::string_view aText, int& aPort) {
  if (aText.empty() || aText.size() > 5) return false;
  int port = 0;
  for (const char c : aText) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return false;
  aPort = port;
  return true;
}

bool ParseKeygen(int aCount, char** aValues, TArguments& aArguments) {
  if (aCount != 4 || std::string_view(aValues[2]) != "--out") return false;
  aArguments.Out = aValues[3];
  return !aArguments.Out.empty();
}

bool ParseSign(int aCount, char** aValues, TArguments& aArguments) {
  int first = 2;
  if (aCount > 3 && std::string_view(aValues[2]) == "--key") {
    aArguments.SigningKey = aValues[3];
    first = 4;
  }
  for (int i = first; i < aCount; ++i) {
    // An option where an archive belongs ("--key" without its file) is a mistake, not a file name; a file
    // whose name starts so is given as "./-name".
    if (aValues[i][0] == '-') return false;
    aArguments.Archives.emplace_back(aValues[i]);
  }
  return !aArguments.Archives.empty();
}

bool Parse(int aCount, char** aValues, TArguments& aArguments) {
  if (aCount > 1 && std::string_view(aValues[1]) == "keygen") {
    aArguments.Command = TCommand::Keygen;
    return ParseKeygen(aCount, aValues, aArguments);
  }
  if (aCount > 1 && std::string_view(aValues[1]) == "sign") {
    aArguments.Command = TCommand::Sign;
    return ParseSign(aCount, aValues, aArguments);
  }
  // The same arguments as sign: an optional key and the archives.
  if (aCount > 1 && std::string_view(aValues[1]) == "manifest") {
    aArguments.Command = TCommand::Manifest;
    return ParseSign(aCount, aValues, aArguments);
  }
  int first = 1;
  if (aCount > 1 && (std::string_view(aValues[1]) == "serve" || std::string_view(aValues[1]) == "publish")) {
    aArguments.Publish = std::string_view(aValues[1]) == "publish";
    first = 2;
  }
  for (int i = first; i < aCount; ++i) {
    const std::string_view option = aValues[i];
    if (option == "--quiet" && !aArguments.Publish) {
      aArguments.Quiet = true;
      continue;
    }
    if (i + 1 >= aCount) return false;
    const char* value = aValues[++i];
    if (option == "--root") {
      aArguments.Root = value;
    } else if (aArguments.Publish) {
      if (option != "--base-url") return false;
      aArguments.BaseUrl = value;
    } else if (option == "--cert") {
      aArguments.Cert = value;
    } else if (option == "--key") {
      aArguments.Key = value;
    } else if (option == "--host") {
      aArguments.Host = value;
    } else if (option == "--port") {
      if (!ParsePort(value, aArguments.Port)) return false;
    } else if (option == "--origin") {
      aArguments.Origin = value;
    } else {
      return false;
    }
  }
  if (aArguments.Publish) return !aArguments.Root.empty() && !aArguments.BaseUrl.empty();
  return !aArguments.Root.empty() && !aArguments.Host.empty() &&
         aArguments.Cert.empty() == aArguments.Key.empty();
}

// The private key goes to a file of its own that only its owner can read; the public key goes to standard
// output alone, so that a script can take it as it is.
int Keygen(const TArguments& aArguments) {
  const std::filesystem::path folder = aArguments.Out;
  std::filesystem::create_directories(folder);
  const gx::TGXSigningKey key = gx::TGXSigningKey::Generate();
  key.SaveToNewFile(folder / "release.key");
  const std::string publicKey = key.PublicKey().ToText();
  const std::string line = publicKey + "\n";
  gx::platform::TGXFileWriter writer(folder / "release.pub");
  writer.Write(line.data(), line.size());
  writer.Commit(gx::platform::TGXFilePermissions::Data());
  std::fprintf(
      stderr,
      "veldmark-release-server: wrote %s (the private key: keep it offline, readable by you only) and "
      "%s\n",
      (folder / "release.key").c_str(), (folder / "release.pub").c_str());
  std::printf("%s\n", publicKey.c_str());
  return 0;
}

int Sign(const TArguments& aArguments) {
  std::optional<std::filesystem::path> keyFile = gx::SigningKeyFileFromEnvironment();
  if (!aArguments.SigningKey.empty()) keyFile = aArguments.SigningKey;
  if (!keyFile) {
    std::fprintf(stderr, "veldmark-release-server: no signing key: give --key FILE or set %s\n",
                 gx::kSigningKeyVariable);
    return 2;
  }
  const gx::TGXSigningKey key = gx::TGXSigningKey::LoadFromFile(*keyFile);
  for (const std::string& archive : aArguments.Archives) {
    const std::filesystem::path signature = gx::SignArchiveFile(key, archive);
    std::printf("veldmark-release-server: signed %s -> %s\n", archive.c_str(), signature.c_str());
  }
  return 0;
}

// Every name is checked before any build is read, and the key is read before the first one: a mistake in
// the last argument does not wait for the builds before it. Each build's manifest is then written whole
// before the next build is read, so a build that fails stops the run with the manifests before it in place
// and nothing half-written of its own.
int Manifest(const TArguments& aArguments) {
  std::vector<gx::TGXGameVersion> versions;
  for (const std::string& archive : aArguments.Archives) {
    const gx::TGXGameVersion version = gx::TGXGameVersion::NewFromFileName(archive);
    if (version.VersionTo <= 0 || version.Branch == gx::TGXGameBranch::gbUnknown) {
      gx::RaiseError(
          gx::Format("\"%s\" names no build: a build archive is named like \"Veldmark Alpha r102.7z\"",
                     archive.c_str()));
    }
    if (version.VersionFrom != 0) {
      gx::RaiseError(gx::Format("\"%s\" is the name of a patch (%s), not of a full build", archive.c_str(),
                                version.GetVersionString().c_str()));
    }
    versions.push_back(version);
  }
  std::optional<std::filesystem::path> keyFile = gx::SigningKeyFileFromEnvironment();
  if (!aArguments.SigningKey.empty()) keyFile = aArguments.SigningKey;
  std::optional<gx::TGXSigningKey> key;
  if (keyFile) {
    key = gx::TGXSigningKey::LoadFromFile(*keyFile);
  } else {
    std::fprintf(stderr,
                 "veldmark-release-server: no signing key (--key FILE or %s): the manifests are written "
                 "unsigned\n",
                 gx::kSigningKeyVariable);
  }
  for (std::size_t i = 0; i < aArguments.Archives.size(); ++i) {
    const std::filesystem::path file = aArguments.Archives[i];
    const std::string text = gx::ManifestOfBuildArchive(file, versions[i]).ToText();
    const std::filesystem::path manifest = file.parent_path() / gx::ManifestNameOf(versions[i]);
    gx::platform::TGXFileWriter writer(manifest);
    writer.Write(text.data(), text.size());
    // The signature of an earlier manifest never sits beside this one, signed or not.
    writer.Commit(gx::platform::TGXFilePermissions::Data(), [&manifest] {
      const std::filesystem::path signature = gx::SignatureFileOf(manifest);
      std::error_code ignored;
      if (!std::filesystem::is_directory(std::filesystem::symlink_status(signature, ignored)))
        std::filesystem::remove(signature, ignored);
    });
    std::printf("veldmark-release-server: wrote %s\n", manifest.c_str());
    if (key) {
      const std::filesystem::path signature = gx::SignArchiveFile(*key, manifest);
      std::printf("veldmark-release-server: signed %s -> %s\n", manifest.c_str(), signature.c_str());
    }
  }
  return 0;
}

}  // namespace

int main(int aCount, char** aValues) {
  TArguments arguments;
  if (!Parse(aCount, aValues, arguments)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (arguments.Command != TCommand::ServeOrPublish) {
    try {
      switch (arguments.Command) {
        case TCommand::Keygen:
          return Keygen(arguments);
        case TCommand::Sign:
          return Sign(arguments);
        default:
          return Manifest(arguments);
      }
    } catch (const std::exception& error) {
      std::fprintf(stderr, "veldmark-release-server: %s\n", error.what());
      return 1;
    }
  }
  if (arguments.Publish) {
    try {
      gx::PublishReleaseFileList(arguments.Root, arguments.BaseUrl);
      std::printf("veldmark-release-server: wrote %s\n", gx::PublishedFileListPath(arguments.Root).c_str());
    } catch (const std::exception& error) {
      std::fprintf(stderr, "veldmark-release-server: %s\n", error.what());
      return 1;
    }
    return 0;
  }
  // glibc gives each busy thread an arena of its own by default, up to 8 per core, each keeping freed
  // memory; the server's many workers need no more than a couple.
  mallopt(M_ARENA_MAX, 2);
  // Every client waiting to finish its request head holds a descriptor; the usual soft limit of 1024 would
  // let a thousand slow clients keep everybody else out, where the hard limit is typically far higher.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // A client that goes away in the middle of a reply must cost that reply only, not the process.
  signal(SIGPIPE, SIG_IGN);
  // The signals are taken by sigwait below; blocked before any thread starts, no server thread sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    gx::TGXProcString log;
    if (!arguments.Quiet) {
      log = [](const std::string& aLine) {
        std::printf("%s\n", aLine.c_str());
        std::fflush(stdout);
      };
    }
    gx::TGXReleaseServer server(arguments.Root, arguments.Host, arguments.Port, arguments.Origin, log,
                                {.Cert = arguments.Cert, .Key = arguments.Key});
    server.Start();
    std::printf("veldmark-release-server: serving \"%s\" on %s\n  file list: %svd_files\n",
                arguments.Root.c_str(), server.Origin().c_str(), server.ApiUrl().c_str());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::printf("veldmark-release-server: stopping (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
    server.Stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "veldmark-release-server: %s\n", error.what());
    return 1;
  }
  return 0;
}
