/*
 * Moves client sessions between epoll loops and a pool of worker threads. Hand puts a session in a
 * loop's inbox; the loop calls Advance on it, which carries the handshake, the response, the
 * lingering or the reading of a head as far as the socket allows, and then keeps it, passes it to
 * aReady or lets it close. Ownership travels with the unique_ptr, so a session's own fields have
 * no lock; the mutexes guard the inbox and the pool's queue. Sessions set their own deadlines, and
 * the loop checks them in a periodic sweep.
 */
#include "GX_EventLoop.h"

#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <unordered_map>

#include "GX_Error.h"
#include "GX_HttpRequest.h"

namespace gx::server {

using namespace std::chrono_literals;

namespace {

// httplib's Keep-Alive header announces 5 s.
constexpr auto kIdleTimeout = 5s;
// How often a loop looks for sessions whose time is up.
constexpr auto kSweepInterval = 100ms;
// A client that takes nothing of a response for this long is dropped.
constexpr auto kWriteTimeout = 30s;
// What a client sends after a refusal is read and dropped up to these bounds.
constexpr std::size_t kLingerBytes = 256 * 1024;
constexpr auto kLingerTime = 2s;

std::uint32_t EpollEvents(short aPollEvents) {
  return ((aPollEvents & POLLIN) != 0 ? EPOLLIN : 0u) | ((aPollEvents & POLLOUT) != 0 ? EPOLLOUT : 0u);
}

}  // namespace

// The mask belongs to the calling thread alone, so both Run methods call this before they touch a
// session.
void BlockBrokenPipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A plain connection counts as handshaken from the start. Both deadlines begin at the clock's
// epoch, so AwaitHead has to run before a loop holds the session, or the first sweep would drop
// it.
TSession::TSession(int aSocket, TOpenSockets& aOpen, SSL_CTX* aContext, TEventLoop& aLoop)
    : Socket(aSocket, aOpen),
      Connection(aSocket, aContext, aOpen.Stopping()),
      Loop(aLoop),
      Handshaken(aContext == nullptr) {}

void TSession::AwaitHead(std::chrono::milliseconds aHeadTimeout) {
  const TClock::time_point now = TClock::now();
  Phase = TPhase::Head;
  Deadline = now + aHeadTimeout;
  // With a head timeout of 10 s, a kept-alive session gets 5 s for its first byte and 10 s from
  // the same start for the whole head. Before the first request both limits are equal.
  IdleDeadline = Served > 0 ? std::min(Deadline, now + kIdleTimeout) : Deadline;
}

void TSession::AwaitWrite() {
  Phase = TPhase::Write;
  Deadline = TClock::now() + kWriteTimeout;
}

bool TSession::Expired(TClock::time_point aNow) const {
  // The first byte in Buffer switches from the idle limit to the head limit; a handshake under way
  // is held to the head limit too.
  if (Phase == TPhase::Head) return aNow >= (Handshaken && Buffer.empty() ? IdleDeadline : Deadline);
  return aNow >= Deadline;
}

// Only fills Output and the flags; Phase stays as it is, so the refusal goes out once AwaitWrite
// has been called. The length counts the added newline: "Bad Request" gives 12.
void TSession::Refuse(int aStatus, const char* aReason) {
  const std::string text = std::string(aReason) + "\n";
  Output.Clear();
  Output.Bytes = Format(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain\r\nContent-Length: %zu\r\nConnection: close\r\n\r\n%s",
      aStatus, aReason, text.size(), text.c_str());
  CloseAfter = true;
  Linger = true;
}

// Runs as a state machine: each turn of the outer loop handles the current phase and either
// returns or falls into the next one, so a finished response can lead straight to the next request
// without a trip through epoll.
TSession::TProgress TSession::Advance(std::uint32_t& aEvents, std::chrono::milliseconds aHeadTimeout) {
  for (;;) {
    short wait = 0;
    if (Phase == TPhase::Write) {
      bool progress = false;
      const TWriteResult result = Connection.WriteNow(Output, wait, progress);
      // Any progress renews the limit, so it measures a stall and not the length of the whole
      // response.
      if (progress) Deadline = TClock::now() + kWriteTimeout;
      if (result == TWriteResult::Failed) return TProgress::Closed;
      if (result == TWriteResult::Waiting) {
        aEvents = EpollEvents(wait);
        return TProgress::Waiting;
      }
      Output.Clear();
      // Tested before CloseAfter, which Refuse sets as well; the other order would close at once
      // and skip the lingering.
      if (Linger) {
        Connection.ShutdownWrite();
        Phase = TPhase::Linger;
        // Set once and not renewed by arriving bytes, so a client that keeps sending cannot
        // stretch it.
        Deadline = TClock::now() + kLingerTime;
        continue;
      }
      if (CloseAfter) return TProgress::Closed;
      AwaitHead(aHeadTimeout);
      continue;
    }
    if (Phase == TPhase::Linger) {
      char sink[16 * 1024];
      for (;;) {
        const ssize_t count = Connection.ReadNow(sink, sizeof(sink), wait);
        if (count > 0) {
          Lingered += static_cast<std::size_t>(count);
          if (Lingered >= kLingerBytes) return TProgress::Closed;
          continue;
        }
        if (count == 0 || wait == 0) return TProgress::Closed;
        aEvents = EpollEvents(wait);
        return TProgress::Waiting;
      }
    }
    if (!Handshaken) {
      const int step = Connection.HandshakeStep(wait);
      if (step < 0) return TProgress::Closed;
      if (step == 0) {
        aEvents = EpollEvents(wait);
        return TProgress::Waiting;
      }
      Handshaken = true;
      // The head gets a full time limit of its own, whatever the handshake used up.
      AwaitHead(aHeadTimeout);
    }
    for (;;) {
      // Looked at before reading, because a client may have sent its next request along with the
      // last one and the socket may have nothing more to report. Reading stops past 16 KiB, so
      // this loop leaves at most 16384 + 4096 bytes in Buffer.
      if (FindHeadEnd(Buffer) || Buffer.size() > kMaxHeadBytes) return TProgress::Ready;
      char chunk[4096];
      const ssize_t count = Connection.ReadNow(chunk, sizeof(chunk), wait);
      if (count > 0) {
        Buffer.append(chunk, static_cast<std::size_t>(count));
        continue;
      }
      if (count == 0 || wait == 0) return TProgress::Closed;
      aEvents = EpollEvents(wait);
      return TProgress::Waiting;
    }
  }
}

TEventLoop::TEventLoop()
    : fEpoll(::epoll_create1(EPOLL_CLOEXEC)), fWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (fEpoll.Descriptor() < 0 || fWake.Descriptor() < 0) RaiseError("Cannot wait for clients");
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = fWake.Descriptor();
  if (::epoll_ctl(fEpoll.Descriptor(), EPOLL_CTL_ADD, wake.data.fd, &wake) != 0)
    RaiseError("Cannot wait for clients");
}

// The session is queued before the wake, so the loop finds it when it wakes. A stop that begins
// just after the test can still leave one in the inbox, which is what DropArrivals is for.
void TEventLoop::Hand(std::unique_ptr<TSession> aSession, const std::atomic<bool>& aStopping) {
  if (aStopping) return;
  {
    const std::lock_guard lock(fInboxMutex);
    fInbox.push_back(std::move(aSession));
  }
  Wake();
}

void TEventLoop::Wake() const {
  const std::uint64_t one = 1;
  // The result can be ignored: a full counter refuses the write, but then the loop has a wake
  // pending anyway.
  [[maybe_unused]] const ssize_t written = ::write(fWake.Descriptor(), &one, sizeof(one));
}

void TEventLoop::Run(const std::atomic<bool>& aStopping, std::chrono::milliseconds aHeadTimeout,
                     const TReady& aReady) {
  BlockBrokenPipe();
  std::unordered_map<int, std::unique_ptr<TSession>> waiting;
  // Advances a session the loop has just taken and decides who owns it next: the waiting map,
  // aReady, or nobody, in which case it closes as the parameter goes out of scope.
  auto settle = [&](std::unique_ptr<TSession> aSession) {
    std::uint32_t events = 0;
    const TSession::TProgress progress = aSession->Advance(events, aHeadTimeout);
    const int socket = aSession->Connection.Socket();
    if (progress == TSession::TProgress::Waiting) {
      // Watched mirrors the epoll set: 0 means the socket must be added, another value that it is
      // changed, and an equal one saves the system call.
      if (events != aSession->Watched) {
        epoll_event event{};
        event.events = events;
        event.data.fd = socket;
        if (::epoll_ctl(fEpoll.Descriptor(), aSession->Watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket,
                        &event) != 0) {
          return;  // closed (and so out of the set) with the session
        }
        aSession->Watched = events;
      }
      waiting.emplace(socket, std::move(aSession));
      return;
    }
    // Taken out of the set before aReady gives the session away, or its socket would go on waking
    // this loop while a worker uses it. Watched returns to 0 so that a later Hand adds it again.
    if (aSession->Watched != 0) ::epoll_ctl(fEpoll.Descriptor(), EPOLL_CTL_DEL, socket, nullptr);
    aSession->Watched = 0;
    if (progress == TSession::TProgress::Ready) aReady(std::move(aSession));
  };
  std::array<epoll_event, 64> events{};
  TClock::time_point nextSweep = TClock::now() + kSweepInterval;
  while (!aStopping) {
    // The timeout lets an idle loop notice aStopping and run its sweep even when no socket stirs.
    const int count = ::epoll_wait(fEpoll.Descriptor(), events.data(), static_cast<int>(events.size()),
                                   static_cast<int>(kSweepInterval.count()));
    for (int i = 0; i < count; ++i) {
      const int socket = events[static_cast<std::size_t>(i)].data.fd;
      if (socket == fWake.Descriptor()) {
        std::uint64_t wakes = 0;
        // Reading resets the counter; epoll is level-triggered here and would otherwise report it
        // again at once. It comes before the inbox is emptied, so a session handed in after the
        // swap causes a new wake.
        [[maybe_unused]] const ssize_t got = ::read(socket, &wakes, sizeof(wakes));
        continue;
      }
      // The kind of event is not examined: Advance tries the socket and finds out about errors and
      // hang-ups itself.
      auto entry = waiting.extract(socket);
      if (!entry.empty()) settle(std::move(entry.mapped()));
    }
    std::vector<std::unique_ptr<TSession>> arrived;
    {
      const std::lock_guard lock(fInboxMutex);
      // Swapped out so that the lock is not held while sessions advance, and callers of Hand are
      // not kept waiting.
      arrived.swap(fInbox);
    }
    for (std::unique_ptr<TSession>& session : arrived) settle(std::move(session));
    const TClock::time_point now = TClock::now();
    if (now >= nextSweep) {
      // A closed socket leaves the epoll set by itself: no descriptor is ever duplicated.
      std::erase_if(waiting, [now](const auto& aEntry) { return aEntry.second->Expired(now); });
      nextSweep = now + kSweepInterval;
    }
  }
}

void TEventLoop::DropArrivals() {
  const std::lock_guard lock(fInboxMutex);
  fInbox.clear();
}

TWorkerPool::TWorkerPool(int aCount, std::function<void(std::unique_ptr<TSession>)> aServe)
    : fServe(std::move(aServe)) {
  for (int i = 0; i < aCount; ++i) fThreads.emplace_back([this] { Run(); });
}

TWorkerPool::~TWorkerPool() {
  Stop();
}

void TWorkerPool::Stop() {
  {
    const std::lock_guard lock(fMutex);
    // Set under the mutex, so that a worker between its test and its sleep cannot miss the
    // notification.
    fStop = true;
  }
  fReady.notify_all();
  // Destroying a jthread joins it, so this waits for the workers and must not be called from one
  // of them. A second call finds no threads left.
  fThreads.clear();
}

void TWorkerPool::Push(std::unique_ptr<TSession> aSession) {
  {
    const std::lock_guard lock(fMutex);
    fQueue.push_back(std::move(aSession));
    fQueued = fQueue.size();
  }
  fReady.notify_one();
}

void TWorkerPool::Run() {
  BlockBrokenPipe();
  for (;;) {
    std::unique_ptr<TSession> session;
    {
      std::unique_lock lock(fMutex);
      fReady.wait(lock, [this] { return fStop || !fQueue.empty(); });
      // Reached with an empty queue only when stopping; while sessions remain, they are still
      // served after fStop is set.
      if (fQueue.empty()) return;
      session = std::move(fQueue.front());
      fQueue.pop_front();
      fQueued = fQueue.size();
    }
    // Called without the lock, so several workers can be inside fServe at the same time.
    fServe(std::move(session));
  }
}

}  // namespace gx::server
