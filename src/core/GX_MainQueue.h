// How worker threads reach the main thread. The window implements TGXMainQueue on its event loop; tests
// and headless tools use TGXPlainQueue, which the owner of the main thread drains.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace gx {

using TGXProc = std::function<void()>;
using TGXProcString = std::function<void(const std::string&)>;
using TGXProcStringFloat = std::function<void(const std::string&, float)>;

class TGXMainQueue {
 public:
  virtual ~TGXMainQueue() = default;
  // Posts a call that runs on the main thread, after every call posted before it.
  virtual void Queue(TGXProc aProc) = 0;
  // Posts a call and waits until the main thread has run it. Called on the main thread, it runs at once.
  virtual void Synchronize(TGXProc aProc) = 0;
};

// A queue drained by whoever plays the main thread (the thread that created it).
class TGXPlainQueue final : public TGXMainQueue {
 public:
  TGXPlainQueue() : fMainThread(std::this_thread::get_id()) {}

  void Queue(TGXProc aProc) override;
  void Synchronize(TGXProc aProc) override;

  // Runs every call queued so far; returns how many ran.
  std::size_t Drain();
  // Waits up to aTimeout for at least one call, then drains; returns how many ran.
  std::size_t WaitAndDrain(std::chrono::milliseconds aTimeout);
  // Drains until aDone() holds or aTimeout passes; returns aDone().
  bool DrainUntil(const std::function<bool()>& aDone, std::chrono::milliseconds aTimeout);

 private:
  std::thread::id fMainThread;
  std::mutex fLock;
  std::condition_variable fPosted;
  std::deque<TGXProc> fCalls;
};

// Held by an object that receives queued calls. Calls bound to it through Bind run only while the object
// lives, so a call still queued when its target goes away is dropped instead of touching freed memory.
// Both the destruction and the queued calls happen on the main thread, so no lock is needed.
class TGXLifetime {
 public:
  TGXLifetime() : fAlive(std::make_shared<char>()) {}
  TGXLifetime(const TGXLifetime&) = delete;
  TGXLifetime& operator=(const TGXLifetime&) = delete;

  TGXProc Bind(TGXProc aProc) const {
    return [alive = std::weak_ptr<char>(fAlive), proc = std::move(aProc)] {
      if (alive.lock()) proc();
    };
  }
  TGXProcString Bind(TGXProcString aProc) const {
    return [alive = std::weak_ptr<char>(fAlive), proc = std::move(aProc)](const std::string& aText) {
      if (alive.lock()) proc(aText);
    };
  }
  TGXProcStringFloat Bind(TGXProcStringFloat aProc) const {
    return [alive = std::weak_ptr<char>(fAlive), proc = std::move(aProc)](const std::string& aText,
                                                                          float aFraction) {
      if (alive.lock()) proc(aText, aFraction);
    };
  }

 private:
  std::shared_ptr<char> fAlive;
};

// What every worker (version check, patcher, patch maker, direct diff job) tells its owner: progress lines,
// each with the fraction of the whole job done where the worker knows it (0 where it does not), then
// exactly one of done and failed. Empty callbacks are allowed and skipped.
struct TGXWorkerCallbacks {
  TGXProcStringFloat OnProgress;
  TGXProc OnDone;
  TGXProcString OnFail;

  // The same callbacks, dropped once aLifetime's owner is gone.
  TGXWorkerCallbacks BoundTo(const TGXLifetime& aLifetime) const;
};

// The worker's side: hands each report to the main thread, in the order the reports were made. The queue
// must outlive the object; the callbacks are copied into every queued call, so a report still queued when
// the worker ends runs as it would have.
class TGXWorkerReports {
 public:
  TGXWorkerReports(TGXMainQueue& aQueue, TGXWorkerCallbacks aCallbacks)
      : fQueue(&aQueue), fCallbacks(std::move(aCallbacks)) {}

  void Progress(const std::string& aText, float aFraction) const;
  void Done() const;
  void Fail(const std::string& aError) const;

 private:
  TGXMainQueue* fQueue;
  TGXWorkerCallbacks fCallbacks;
};

}  // namespace gx
