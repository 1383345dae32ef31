// Asks a release server for its file list and reads the reply into the bundle list, exactly as the version
// check does (the server client on its worker thread, then TGXBundles on the "main" thread):
//   gx_file_list <API base URL ending with a slash>
// Prints the number of bundles and every line the list reader gives; exits 0 when the list was read, 1 when
// the request failed or the list was refused (the reason on standard error).
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "GX_Bundles.h"
#include "GX_MainQueue.h"
#include "GX_ServerAPI.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gx_file_list <API base URL>\n");
    return 2;
  }
  try {
    gx::TGXPlainQueue queue;
    gx::TGXServerAPI server(queue, argv[1]);
    std::optional<std::string> body;
    std::optional<std::string> failure;
    server.FileListGet([&](const std::string& aJson) { body = aJson; },
                       [&](const std::string& aError) { failure = aError; });
    if (!queue.DrainUntil([&] { return body || failure; }, std::chrono::minutes(2))) {
      std::fprintf(stderr, "The server did not answer\n");
      return 1;
    }
    if (failure) {
      std::fprintf(stderr, "%s\n", failure->c_str());
      return 1;
    }
    gx::TGXBundles bundles;
    for (const std::string& line : bundles.LoadFromJsonString(*body)) std::printf("%s\n", line.c_str());
    std::printf("%d bundles\n", bundles.Count());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}
