// ThreadWrapper on the Win32 thread calls.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "matting/os/CriticalSectionWrapper.h"
#include "matting/os/EventWrapper.h"
#include "matting/os/ThreadWrapper.h"

namespace VelqoRTCMP {

class ThreadWindows : public ThreadWrapper {
 public:
  // State shared by the wrapper and its running thread; it lives until both
  // have let go of it.
  struct ThreadData {
    ThreadData();
    ~ThreadData();  // closes the thread handle, deletes the event and the lock
    ThreadData(const ThreadData&) = delete;
    ThreadData& operator=(const ThreadData&) = delete;

    std::function<bool()> fn;        // one pass of the loop
    std::atomic<bool> alive{false};  // the loop goes on while true
    bool dead = true;                // no run in progress; guarded by lock
    int32_t priority = kNormalPriority;
    EventWrapper* started;           // set by the thread when its run begins
    CriticalSectionWrapper* lock;    // guards dead and the stop
    void* handle = nullptr;          // OS thread handle, null until started
    uint32_t threadId = 0;
    std::string name;
  };

  ThreadWindows(std::function<bool()> fn, int32_t priority, const char* name);
  ~ThreadWindows() override;

  void RequestStop() override;
  bool Start(uint32_t& id) override;
  bool SetAffinity(const int32_t* cpus, uint32_t count) override;
  bool Stop() override;
  // The thread's body.
  virtual void Run();

  // The name given at creation (the OS may keep fewer characters).
  const std::string& Name() const { return data_->name; }
  // The OS handle (null until started), for the platform's own queries.
  void* Handle() const { return data_->handle; }
  // 1, or the result of the COM initialisation of a running
  // "EngineMonitorThread".
  int32_t ComInitResult() const { return comInitResult_.load(); }

 private:
  std::shared_ptr<ThreadData> data_;
  std::atomic<int32_t> comInitResult_{1};
};

}  // namespace VelqoRTCMP
