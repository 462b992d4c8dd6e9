// A thread that calls one function again and again until it is stopped or
// the function returns false, with a priority and a name.
#pragma once

#include <cstdint>
#include <functional>

namespace VelqoRTCMP {

// Thread priority codes; any other code leaves the platform's default.
enum ThreadPriority : int32_t {
  kLowPriority = 1,        // below normal
  kNormalPriority = 2,
  kAboveNormalPriority = 3,
  kHighestPriority = 4,
  kRealtimePriority = 5,   // time critical
};

// Longest wait of Stop, in milliseconds.
constexpr uint32_t kThreadStopTimeoutMs = 10000;

class ThreadWrapper {
 public:
  // One pass of the thread's loop; returning false ends the thread.
  using ThreadRunFunction = bool (*)(void*);

  // A new, unstarted thread whose passes call function(object). name may be
  // null (no name). An exception escaping the function ends the process.
  static ThreadWrapper* Create(ThreadRunFunction function, void* object, int32_t priority,
                               const char* name);
  // The same with the priority given as a ThreadPriority.
  static ThreadWrapper* Create(ThreadRunFunction function, void* object, ThreadPriority priority,
                               const char* name);
  // The same with a ready function object.
  static ThreadWrapper* Create(std::function<bool()> function, int32_t priority,
                               const char* name);
  // The same; the last argument is not used.
  static ThreadWrapper* Create(std::function<bool()> function, int32_t priority, const char* name,
                               int32_t unused);

  // The calling thread's id.
  static uint32_t GetThreadId();

  virtual ~ThreadWrapper() = default;

  // Ends the loop after the pass in progress; returns at once.
  virtual void RequestStop() = 0;
  // Starts the thread and writes its id. False without a function, when the
  // thread cannot be made, or when the wrapper was started before (a wrapper
  // runs once).
  virtual bool Start(uint32_t& id) = 0;
  // Restricts the thread to the listed processors (numbers 0..31). False for
  // an empty list, a number outside 0..31, an unstarted thread, or when the
  // system refuses.
  virtual bool SetAffinity(const int32_t* cpus, uint32_t count) { return false; }
  // Ends the loop and waits up to kThreadStopTimeoutMs for the thread. True
  // when no run is in progress any more; false when the thread still runs
  // (it ends after its pass in progress). Delete the wrapper only after true:
  // a running thread still uses it.
  virtual bool Stop() = 0;
};

}  // namespace VelqoRTCMP
