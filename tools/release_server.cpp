// veldmark-release-server: serves the archives of one folder and the file list that the launcher's
// version check reads, until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>

#include "GX_ReleaseServer.h"
#include "GX_ServerAPI.h"

namespace {

constexpr const char* kUsage =
    "usage: veldmark-release-server --root DIR [--host 127.0.0.1] [--port 8080] [--origin URL] [--quiet]\n"
    "  Serves every *.zip and *.7z file directly in DIR and their list.\n"
    "  --origin  scheme, host and port written into the list's URLs (default http://HOST:PORT)\n";

// An option left out keeps the default here. Root has none, and its emptiness after parsing is how
// Parse notices that --root is missing.
struct TArguments {
  std::string Root;
  std::string Host = "127.0.0.1";
  int Port = 8080;
  std::string Origin;
  bool Quiet = false;
};

// Takes one to five decimal digits and nothing else, so a sign or a space fails. The length limit
// keeps the sum at 99999 or less, well inside int, before the range test: "65536" gets through the
// loop and fails there. "0" is accepted. aPort changes only on success.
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

// Options may come in any order, and a repeated one overwrites the earlier value. On false,
// aArguments may be partly filled.
bool Parse(int aCount, char** aValues, TArguments& aArguments) {
  for (int i = 1; i < aCount; ++i) {
    const std::string_view option = aValues[i];
    if (option == "--quiet") {
      aArguments.Quiet = true;
      continue;
    }
    // Every option but --quiet needs a following word; this check keeps the ++i below inside the
    // array.
    if (i + 1 >= aCount) return false;
    const char* value = aValues[++i];
    if (option == "--root") {
      aArguments.Root = value;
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
  return !aArguments.Root.empty() && !aArguments.Host.empty();
}

}  // namespace

int main(int aCount, char** aValues) {
  TArguments arguments;
  if (!Parse(aCount, aValues, arguments)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The signals are taken by sigwait below; blocked before any thread starts, no server thread sees them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so this has to come before the
  // server is made.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    gx::TGXProcString log;
    if (!arguments.Quiet) {
      log = [](const std::string& aLine) {
        std::printf("%s\n", aLine.c_str());
        // Into a pipe or a file stdout is block-buffered; without the flush, log lines would show
        // up late.
        std::fflush(stdout);
      };
    }
    gx::TGXReleaseServer server(arguments.Root, arguments.Host, arguments.Port, arguments.Origin, log);
    server.Start();
    std::printf("veldmark-release-server: serving \"%s\" on %s\n  file list: %svd_files\n",
                arguments.Root.c_str(), server.Origin().c_str(), server.ApiUrl().c_str());
    std::fflush(stdout);
    int signal = 0;
    // A signal that arrived during start-up has stayed pending because it is blocked, and ends
    // this wait at once.
    sigwait(&stopSignals, &signal);
    std::printf("veldmark-release-server: stopping (%s)\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
    server.Stop();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "veldmark-release-server: %s\n", error.what());
    return 1;
  }
  return 0;
}
