// The tests' HTTP servers (cpp-httplib) on 127.0.0.1 at an ephemeral port.
#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

#include "GX_Error.h"

namespace gx::test {

// Binds aServer to a free port of 127.0.0.1, serves on aThread and returns the port once requests are
// accepted. A stop that came before the accept loop runs would be missed, so this waits for it, with a
// deadline so that a server that never starts fails the test instead of hanging it.
template <typename TThread>
int ListenOnLoopback(httplib::Server& aServer, TThread& aThread) {
  const int port = aServer.bind_to_any_port("127.0.0.1");
  if (port <= 0) RaiseError("The test server found no free port");
  aThread = TThread([&aServer] { aServer.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!aServer.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) RaiseError("The test server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return port;
}

}  // namespace gx::test
