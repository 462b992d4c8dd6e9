// Run environments: what a Net asks of its back end.
#pragma once

#include <cstdint>

class Net;

namespace core {

class RunEnv {
 public:
  RunEnv();
  virtual ~RunEnv();
  virtual int32_t backendType() const = 0;
  virtual void beginRun();
  virtual void endRun();
  virtual void onLayerBatch();
  virtual void afterLayer();
  virtual void beginPrepare();
  virtual void endPrepare();
  virtual bool inputChanged(intptr_t a, intptr_t b);
  virtual bool optimizeGraph(Net& net);
  virtual bool afterRun(Net& net);
  virtual bool afterPrepare(Net& net);

  bool deferredHooks = false;
  bool halfPrecision = false;
  // GRU mode: 0 normal, 1 recurrent projection only, 2 reuse of the
  // projections a previous call left. Always 0 in this system.
  int32_t gruMode = 0;
};

}  // namespace core

namespace x86 {

// The environment of every Net on x86: registry index 2 and the in-place
// activation pass. Its constructor prints the processor support lines.
class RunEnv : public core::RunEnv {
 public:
  RunEnv();
  ~RunEnv() override;
  int32_t backendType() const override;
  bool optimizeGraph(Net& net) override;
  bool afterRun(Net& net) override;
  bool afterPrepare(Net& net) override;
};

}  // namespace x86

// Makes single-consumer activation layers run in place on their producer's
// output and attaches them to it (so its kernel can fuse them).
void runInPlaceActivationPass(Net& net);
