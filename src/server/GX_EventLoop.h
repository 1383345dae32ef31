// How the release server waits for its clients. An event loop holds every connection that waits for the
// client (its handshake, its next request head, room in its socket for the rest of a response, or the
// bytes it still sends after a refusal); a worker only answers a request whose head has arrived whole:
// it parses it, opens the file and sends what the socket takes at once. So a client that sends slowly or
// reads slowly costs a socket and a little memory, never a worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GX_Connection.h"

namespace gx::server {

class TEventLoop;

enum class TPhase { Head, Write, Linger };

// One client connection from its acceptance to its close, with the bytes read ahead of the request being
// answered and what its response still has to send. One thread owns it at a time: its event loop while it
// waits for the client, a worker while a request is answered.
struct TSession {
  TSession(int aSocket, TOpenSockets& aOpen, SSL_CTX* aContext, TEventLoop& aLoop);

  // The next head (or the handshake) must arrive whole within aHeadTimeout; between requests, a kept-alive
  // connection waits for its first byte as long as its Keep-Alive header says, not longer.
  void AwaitHead(std::chrono::milliseconds aHeadTimeout);
  // The response in Output is sent next; a reader that takes nothing for the write time limit is dropped.
  void AwaitWrite();
  bool Expired(TClock::time_point aNow) const;
  // Replaces the response by a refusal of our own; the connection closes after it, gently: what the client
  // still sends is read and dropped for a while, so the close does not reset the connection before the
  // client has read the refusal.
  void Refuse(int aStatus, const char* aReason);

  enum class TProgress { Waiting, Ready, Closed };
  // Moves the session on as far as the socket allows without waiting: Ready once a request head is complete
  // (or has grown past its limit: the worker refuses it), Waiting with aEvents (epoll) to wait for.
  TProgress Advance(std::uint32_t& aEvents, std::chrono::milliseconds aHeadTimeout);

  TClientSocket Socket;  // declared first: closed after the TLS state is freed
  TConnection Connection;
  TEventLoop& Loop;
  std::string Buffer;
  TOutput Output;
  int Served = 0;
  bool Handshaken;
  bool CloseAfter = false;  // after Output is sent
  bool Linger = false;      // after Output is sent, drop what the client sends for a while, then close
  std::size_t Lingered = 0;
  TPhase Phase = TPhase::Head;
  TClock::time_point Deadline;
  TClock::time_point IdleDeadline;
  std::uint32_t Watched = 0;  // the events the loop's epoll set has for it, 0 when not in the set
};

// One thread that waits on many sessions with epoll and moves each on when its socket is ready.
class TEventLoop {
 public:
  using TReady = std::function<void(std::unique_ptr<TSession>)>;

  // Raises "Cannot wait for clients" when the kernel gives no epoll or eventfd.
  TEventLoop();
  TEventLoop(const TEventLoop&) = delete;
  TEventLoop& operator=(const TEventLoop&) = delete;

  // Takes a session from another thread; dropped (closed) once aStopping.
  void Hand(std::unique_ptr<TSession> aSession, const std::atomic<bool>& aStopping);
  void Wake() const;
  // Waits on its sessions until aStopping, handing those whose request head is complete to aReady. A session
  // handed in is moved on at once rather than when its socket turns ready: a TLS session may hold decrypted
  // bytes already, which epoll would never report.
  void Run(const std::atomic<bool>& aStopping, std::chrono::milliseconds aHeadTimeout, const TReady& aReady);
  // After Run: closes the sessions handed in too late.
  void DropArrivals();

 private:
  TServerFile fEpoll;
  TServerFile fWake;
  std::mutex fInboxMutex;
  std::vector<std::unique_ptr<TSession>> fInbox;
};

// Answers sessions whose request head is complete, as many at once as it has threads. Every queued session
// is taken (served, or closed when stopping) before the threads end.
class TWorkerPool {
 public:
  TWorkerPool(int aCount, std::function<void(std::unique_ptr<TSession>)> aServe);
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  void Push(std::unique_ptr<TSession> aSession);
  // Lets the threads take what is queued and waits for them to end; the pool stays reachable meanwhile,
  // since the sessions being served still ask it how many wait.
  void Stop();
  // Sessions waiting for a free worker: while there are any, a worker does not keep its connection waiting
  // for the client's next request.
  std::size_t Queued() const { return fQueued.load(std::memory_order_relaxed); }

 private:
  void Run();

  std::function<void(std::unique_ptr<TSession>)> fServe;
  std::mutex fMutex;
  std::condition_variable fReady;
  std::deque<std::unique_ptr<TSession>> fQueue;
  std::atomic<std::size_t> fQueued{0};
  bool fStop = false;
  std::vector<std::jthread> fThreads;
};

// A TLS write to a closed connection raises SIGPIPE, which must not end the program; blocked on every
// thread that talks to clients, the signal stays pending there and the write fails with EPIPE instead.
void BlockBrokenPipe();

}  // namespace gx::server
