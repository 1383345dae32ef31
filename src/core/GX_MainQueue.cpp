/*
 * Carries calls from worker threads to the main thread through a locked deque. Workers append and
 * signal; the draining thread pops calls one at a time and runs them with the lock released. A
 * synchronous call takes the same path, with its caller blocked on state of its own until the call
 * has finished. Worker reports become queued closures, skipped when their callback is empty.
 */
#include "GX_MainQueue.h"

namespace gx {

void TGXPlainQueue::Queue(TGXProc aProc) {
  {
    std::lock_guard lock(fLock);
    fCalls.push_back(std::move(aProc));
  }
  fPosted.notify_all();
}

void TGXPlainQueue::Synchronize(TGXProc aProc) {
  // Waiting here would deadlock if this thread is the one that drains. The direct call overtakes
  // those already queued.
  if (std::this_thread::get_id() == fMainThread) {
    aProc();
    return;
  }
  // Shared ownership matters: the waiter can see done and return before the notify below has
  // finished with the condition variable.
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<bool>(false);
  Queue([state, done, proc = std::move(aProc)] {
    // The waiting worker must be released even when the call raises.
    struct Release {
      std::shared_ptr<std::pair<std::mutex, std::condition_variable>> fState;
      std::shared_ptr<bool> fDone;
      ~Release() {
        {
          std::lock_guard lock(fState->first);
          *fDone = true;
        }
        fState->second.notify_all();
      }
    } release{state, done};
    proc();
  });
  std::unique_lock lock(state->first);
  state->second.wait(lock, [&] { return *done; });
}

std::size_t TGXPlainQueue::Drain() {
  std::size_t count = 0;
  for (;;) {
    TGXProc next;
    {
      std::lock_guard lock(fLock);
      if (fCalls.empty()) return count;
      next = std::move(fCalls.front());
      fCalls.pop_front();
    }
    // Without the lock, a call may itself post more; those run in this same drain and count too.
    next();
    ++count;
  }
}

std::size_t TGXPlainQueue::WaitAndDrain(std::chrono::milliseconds aTimeout) {
  {
    std::unique_lock lock(fLock);
    fPosted.wait_for(lock, aTimeout, [&] { return !fCalls.empty(); });
  }
  return Drain();
}

bool TGXPlainQueue::DrainUntil(const std::function<bool()>& aDone, std::chrono::milliseconds aTimeout) {
  const auto deadline = std::chrono::steady_clock::now() + aTimeout;
  Drain();
  while (!aDone()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // The 50 ms cap rechecks aDone even when nothing is posted: 120 ms left gives waits of at most
    // 50, 50 and 20.
    WaitAndDrain(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                          std::chrono::milliseconds(50)));
  }
  return true;
}

TGXWorkerCallbacks TGXWorkerCallbacks::BoundTo(const TGXLifetime& aLifetime) const {
  TGXWorkerCallbacks bound;
  // Binding an empty callback would yield a non-empty wrapper, defeating the emptiness tests in
  // the reports.
  if (OnProgress) bound.OnProgress = aLifetime.Bind(OnProgress);
  if (OnDone) bound.OnDone = aLifetime.Bind(OnDone);
  if (OnFail) bound.OnFail = aLifetime.Bind(OnFail);
  return bound;
}

void TGXWorkerReports::Progress(const std::string& aText, float aFraction) const {
  if (!fCallbacks.OnProgress) return;
  fQueue->Queue([onProgress = fCallbacks.OnProgress, aText, aFraction] { onProgress(aText, aFraction); });
}

void TGXWorkerReports::Done() const {
  if (fCallbacks.OnDone) fQueue->Queue(fCallbacks.OnDone);
}

void TGXWorkerReports::Fail(const std::string& aError) const {
  if (!fCallbacks.OnFail) return;
  fQueue->Queue([onFail = fCallbacks.OnFail, aError] { onFail(aError); });
}

}  // namespace gx
