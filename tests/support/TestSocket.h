// Bare TCP sockets on 127.0.0.1 for the tests' servers that send replies no proper server sends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace gx::test {

// A socket listening on a free port of 127.0.0.1. The system completes connections to it on its own, so a
// listener that never answers leaves its clients waiting for a reply.
class TLoopbackListener {
 public:
  // Raises TGXError when no socket can listen.
  TLoopbackListener();
  ~TLoopbackListener();
  TLoopbackListener(const TLoopbackListener&) = delete;
  TLoopbackListener& operator=(const TLoopbackListener&) = delete;

  int Port() const { return fPort; }
  // Takes the next connection, reads its request head (up to the empty line) and sends what aReply makes
  // of it; then ends its side of the connection and waits for the client to end its side, so that the
  // client reads the whole reply. False, without answering, once Stop was called.
  bool AnswerNext(const std::function<std::string(const std::string& aHead)>& aReply);
  // Makes AnswerNext, waiting in another thread or called later, return false.
  void Stop();

 private:
  std::intptr_t fSocket = -1;
  int fPort = 0;
  std::atomic<bool> fStopped{false};
};

// A port of 127.0.0.1 on which nothing listens.
int RefusingPort();

}  // namespace gx::test
