// A mutual-exclusion lock.
#pragma once

namespace VelqoRTCMP {

class CriticalSectionWrapper {
 public:
  static CriticalSectionWrapper* Create();

  virtual ~CriticalSectionWrapper() = default;
  // Blocks until the calling thread holds the lock.
  virtual void Enter() = 0;
  virtual void Leave() = 0;
};

// Holds a lock for a scope.
class CriticalSectionScoped {
 public:
  explicit CriticalSectionScoped(CriticalSectionWrapper* lock) : lock_(lock) { lock_->Enter(); }
  ~CriticalSectionScoped() { lock_->Leave(); }
  CriticalSectionScoped(const CriticalSectionScoped&) = delete;
  CriticalSectionScoped& operator=(const CriticalSectionScoped&) = delete;

 private:
  CriticalSectionWrapper* lock_;
};

}  // namespace VelqoRTCMP
