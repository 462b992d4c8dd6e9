// The host stand-ins: module registry, task queues, logging hooks and the
// SDK frame.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostRecords.h"
#include "I420VideoFrame.h"
#include "vqhost_hooks.h"

namespace {

// A task whose argv[0] is a std::function<void(void*)> taking the discard flag.
using Body = std::function<void(void*)>;
// The queue is given only a pointer to the Body, so the Body has to outlive its task. The tests
// wait for the queue to become idle or destroy it before their bodies go out of scope.
void RunBody(const uint64_t*, void* discard, int argc, void** argv) {
  (*static_cast<Body*>(argv[0]))(discard);
}

// Injected results and the call record are shared by the whole process. Clearing them before each
// test gives exact records, and clearing the injections afterwards keeps a leftover one from
// failing calls in another test.
class HostQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    vqhost_clear_injections();
    vqhost_record_clear();
  }
  void TearDown() override { vqhost_clear_injections(); }
};

TEST_F(HostQueue, RunsTasksInOrderOnItsOwnThread) {
  const int q = ruvo_mpq_create(0, 1000, "order", 0, 0, 0);
  ASSERT_GT(q, 0);
  std::vector<int> seen;
  std::mutex m;
  std::vector<std::thread::id> threads;
  // Each Body is allocated on its own, so the address given to the queue stays valid when the
  // vector grows and moves its elements.
  std::vector<std::unique_ptr<Body>> bodies;
  for (int i = 0; i < 200; ++i) {
    bodies.emplace_back(new Body([&, i](void*) {
      std::lock_guard<std::mutex> l(m);
      seen.push_back(i);
      threads.push_back(std::this_thread::get_id());
    }));
    ASSERT_EQ(0, ruvo_mpq_queue(q, -1, -1, "t", RunBody, 1, static_cast<void*>(bodies.back().get())));
  }
  // Once the queue is idle no task touches seen or threads any more, so they are read below
  // without the mutex.
  ASSERT_EQ(0, vqhost_wait_idle(q, 10000));
  ASSERT_EQ(200u, seen.size());
  for (int i = 0; i < 200; ++i) EXPECT_EQ(i, seen[i]);
  for (auto& t : threads) EXPECT_EQ(threads[0], t);
  EXPECT_NE(std::this_thread::get_id(), threads[0]);
  EXPECT_EQ(0, ruvo_mpq_destroy_wait(q));
}

TEST_F(HostQueue, FullQueueRefusesUntilItDrains) {
  const int q = ruvo_mpq_create(0, 2, "small", 0, 0, 0);
  ASSERT_GT(q, 0);
  std::promise<void> release;
  // The blocker holds the worker at this gate, so queued tasks cannot drain while the test counts
  // how many are accepted.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> ran{0};
  Body blocker([&](void*) { gate.wait(); ++ran; });
  Body counter([&](void*) { ++ran; });
  ASSERT_EQ(0, ruvo_mpq_queue(q, -1, -1, "block", RunBody, 1, static_cast<void*>(&blocker)));
  // Wait until the blocker runs, so exactly two slots are free.
  while (vqhost_wait_idle(q, 1) == 0) std::this_thread::yield();
  // The loop above ends once the queue is no longer idle, which does not prove that the worker has
  // taken the blocker. The yields make that likely without guaranteeing it.
  for (int tries = 0; tries < 1000; ++tries) std::this_thread::yield();
  int accepted = 0, refused = 0;
  for (int i = 0; i < 5; ++i) {
    (ruvo_mpq_queue(q, -1, -1, "c", RunBody, 1, static_cast<void*>(&counter)) == 0 ? accepted : refused)++;
  }
  // The blocker may or may not have been taken off the queue yet.
  EXPECT_GE(accepted, 1);
  // If the blocker is already running, both slots are free: 2 are accepted and 3 refused. If it
  // still takes up a slot, 1 is accepted and 4 are refused.
  EXPECT_LE(accepted, 2);
  EXPECT_EQ(5 - accepted, refused);
  release.set_value();
  ASSERT_EQ(0, vqhost_wait_idle(q, 10000));
  // The blocker plus the accepted tasks: a refused task must never run later.
  EXPECT_EQ(1 + accepted, ran.load());
  EXPECT_EQ(0, ruvo_mpq_queue(q, -1, -1, "c", RunBody, 1, static_cast<void*>(&counter)));
  EXPECT_EQ(0, ruvo_mpq_destroy_wait(q));
}

TEST_F(HostQueue, DestroyWaitRunsPendingTasksThenRefuses) {
  const int q = ruvo_mpq_create(0, 100, "drain", 0, 0, 0);
  ASSERT_GT(q, 0);
  std::atomic<int> ran{0};
  Body slow([&](void* d) {
    // A null second argument means a normal run, so this shows that destroy-wait from another
    // thread runs the pending tasks and does not discard them.
    EXPECT_EQ(nullptr, d);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ++ran;
  });
  for (int i = 0; i < 20; ++i) ASSERT_EQ(0, ruvo_mpq_queue(q, -1, -1, "s", RunBody, 1, static_cast<void*>(&slow)));
  EXPECT_EQ(0, ruvo_mpq_destroy_wait(q));
  EXPECT_EQ(20, ran.load());  // finished before destroy-wait returned
  EXPECT_LT(ruvo_mpq_queue(q, -1, -1, "s", RunBody, 1, static_cast<void*>(&slow)), 0);
  EXPECT_LT(ruvo_mpq_destroy_wait(q), 0);
  EXPECT_EQ(20, ran.load());
}

TEST_F(HostQueue, DestroyWaitOnItsOwnThreadDiscardsTheRest) {
  const int q = ruvo_mpq_create(0, 100, "self", 0, 0, 0);
  ASSERT_GT(q, 0);
  std::promise<int> result;
  std::atomic<int> discarded{0}, ran{0};
  // Destroys the queue from its own worker, which cannot wait for itself to finish. The result is
  // published only after the call returns, so the counts checked below were reached inside it.
  Body self([&](void*) { result.set_value(ruvo_mpq_destroy_wait(q)); });
  Body later([&](void* d) { (d == reinterpret_cast<void*>(1) ? discarded : ran)++; });
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // Keeps the worker busy until the other four tasks are queued. Without it the queue could be
  // destroyed before the later ones were added, and their queue calls would fail.
  Body hold([&](void*) { gate.wait(); });
  ASSERT_EQ(0, ruvo_mpq_queue(q, -1, -1, "hold", RunBody, 1, static_cast<void*>(&hold)));
  ASSERT_EQ(0, ruvo_mpq_queue(q, -1, -1, "self", RunBody, 1, static_cast<void*>(&self)));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(0, ruvo_mpq_queue(q, -1, -1, "l", RunBody, 1, static_cast<void*>(&later)));
  release.set_value();
  auto f = result.get_future();
  ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));  // no deadlock
  EXPECT_EQ(0, f.get());
  EXPECT_EQ(3, discarded.load());
  EXPECT_EQ(0, ran.load());
  EXPECT_EQ(0, vqhost_find_queues("self", nullptr, 0));
}

TEST_F(HostQueue, RefusesBadArgumentsAndUnknownQueues) {
  Body b([](void*) {});
  EXPECT_LT(ruvo_mpq_create(0, 0, "zero", 0, 0, 0), 0);
  EXPECT_LT(ruvo_mpq_create(0, 10, nullptr, 0, 0, 0), 0);
  EXPECT_LT(ruvo_mpq_queue(30000, -1, -1, "x", RunBody, 1, static_cast<void*>(&b)), 0);
  const int q = ruvo_mpq_create(0, 10, "args", 0, 0, 0);
  ASSERT_GT(q, 0);
  EXPECT_LT(ruvo_mpq_queue(q, -1, -1, "x", nullptr, 1, static_cast<void*>(&b)), 0);
  // None of the nine arguments is passed, so the refusal has to come before the variable arguments
  // are read.
  EXPECT_LT(ruvo_mpq_queue(q, -1, -1, "x", RunBody, 9), 0);
  EXPECT_EQ(0, ruvo_mpq_destroy_wait(q));
}

TEST_F(HostQueue, InjectedResultsAndCallRecord) {
  // The last argument is how many calls are affected: with 1 the first create returns -7 and the
  // next is real. The -1 used below for the queue call lasts until the injections are cleared.
  ASSERT_EQ(0, vqhost_inject("ruvo_mpq_create", -7, 1));
  EXPECT_EQ(-7, ruvo_mpq_create(0, 10000, "injected", 0, 0, 0));
  const int q = ruvo_mpq_create(0, 10000, "injected", 0, 0, 0);
  ASSERT_GT(q, 0);
  ASSERT_EQ(0, vqhost_inject("ruvo_mpq_queue", -3, -1));
  Body b([](void*) {});
  EXPECT_EQ(-3, ruvo_mpq_queue(q, -1, -1, "name", RunBody, 1, static_cast<void*>(&b)));
  EXPECT_EQ(-3, ruvo_mpq_queue(q, -1, -1, "name", RunBody, 1, static_cast<void*>(&b)));
  vqhost_clear_injections();
  EXPECT_EQ(0, ruvo_mpq_destroy_wait(q));
  const std::vector<std::string> r = Records();
  // Two creates, two refused queue calls and one destroy. Calls that return an injected result are
  // recorded like real ones.
  ASSERT_EQ(5u, r.size());
  EXPECT_EQ("ruvo_mpq_create(0,10000,injected,0,0,0)=-7", r[0]);
  EXPECT_EQ("ruvo_mpq_create(0,10000,injected,0,0,0)=" + std::to_string(q), r[1]);
  EXPECT_EQ("ruvo_mpq_queue(" + std::to_string(q) + ",-1,-1,name,1)=-3", r[2]);
  EXPECT_EQ("ruvo_mpq_destroy_wait(" + std::to_string(q) + ")=0", r[4]);
}

TEST_F(HostQueue, KeptTaskIsGivenBackWithTheDiscardFlag) {
  const int q = ruvo_mpq_create(0, 10, "keep", 0, 0, 0);
  ASSERT_GT(q, 0);
  std::vector<int> calls;  // 0 run, 1 discard
  std::vector<int> done;
  Body b([&](void* d) { calls.push_back(d == reinterpret_cast<void*>(1)); });
  // A lambda without captures converts to the plain function pointer the queue takes, so its state
  // has to travel through argv[0].
  ruvo_mpq_func fn = [](const uint64_t* v, void* d, int argc, void** argv) {
    auto* pair = static_cast<std::pair<Body*, std::vector<int>*>*>(argv[0]);
    pair->second->push_back(ruvo_mpq_run_func_done_qid(v, d, argc, argv));
    (*pair->first)(d);
  };
  std::pair<Body*, std::vector<int>*> args(&b, &done);
  // For one call the task is reported as not finished, by returning the queue's id. The first pass
  // then notes q and runs with null; the injection is used up, so the second pass notes -1 and
  // carries the discard flag.
  vqhost_inject("ruvo_mpq_run_func_done_qid", q, 1);
  ASSERT_EQ(0, ruvo_mpq_queue(q, -1, -1, "k", fn, 1, static_cast<void*>(&args)));
  ASSERT_EQ(0, vqhost_wait_idle(q, 10000));
  EXPECT_EQ(0, ruvo_mpq_destroy_wait(q));
  EXPECT_EQ((std::vector<int>{0, 1}), calls);
  EXPECT_EQ((std::vector<int>{q, -1}), done);
}

TEST(HostModules, RegistryTable) {
  // This test does not use the HostQueue fixture, so it clears the injections itself.
  vqhost_clear_injections();
  // Returns the event's own code, so the 7 below proves that the callback found by the lookup is
  // the one that ran.
  ruvo_module_callback cb = [](void*, ruvo_module_event* e) { return e ? e->code : -9; };
  EXPECT_EQ(nullptr, ruvo_module_lookup("mod_a"));
  EXPECT_EQ(0, ruvo_module_register("mod_a", cb));
  EXPECT_LT(ruvo_module_register("mod_a", cb), 0);  // duplicate
  EXPECT_LT(ruvo_module_register(nullptr, cb), 0);
  EXPECT_LT(ruvo_module_register("", cb), 0);
  EXPECT_LT(ruvo_module_register("mod_b", nullptr), 0);
  ASSERT_EQ(cb, ruvo_module_lookup("mod_a"));
  ruvo_module_event e{7, nullptr};
  EXPECT_EQ(7, ruvo_module_lookup("mod_a")(nullptr, &e));
  EXPECT_EQ(0, ruvo_module_unregister("mod_a"));
  EXPECT_LT(ruvo_module_unregister("mod_a"), 0);
  EXPECT_LT(ruvo_module_unregister(nullptr), 0);
  EXPECT_EQ(nullptr, ruvo_module_lookup("mod_a"));
  EXPECT_EQ(0, ruvo_so_register("so", &e));
  EXPECT_LT(ruvo_so_register("so", nullptr), 0);
  // An injected failure must leave no entry behind, which the lookup after it confirms.
  vqhost_inject("ruvo_module_register", -4, 1);
  EXPECT_EQ(-4, ruvo_module_register("mod_c", cb));
  EXPECT_EQ(nullptr, ruvo_module_lookup("mod_c"));
}

TEST(HostLog, ConcurrentLinesArriveWhole) {
  vqhost_log_echo(0);
  vqhost_log_clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) ruvo_log(2, "Segmentation: thread %d line %d %s", t, i, "xxxxxxxxxxxxxxxx");
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(2000, vqhost_log_count());
  // The number expected next from each thread. Lines of different threads may interleave in any
  // order, but within a thread they have to count up from 0 to 499 without a gap.
  std::vector<int> next(4, 0);
  char buf[256];
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(2, vqhost_log_level(i));
    vqhost_log_get(i, buf, sizeof buf);
    int t = -1, n = -1;
    ASSERT_EQ(2, sscanf(buf, "Segmentation: thread %d line %d xxxxxxxxxxxxxxxx", &t, &n)) << buf;
    ASSERT_GE(t, 0);
    ASSERT_LT(t, 4);
    EXPECT_EQ(next[t]++, n);  // each thread's lines in its order
  }
  vqhost_log_echo(1);
  vqhost_printf_clear();
  // The result is the number of characters as in printf: 2 for "ab", a space, 3 digits and the
  // newline make 7.
  EXPECT_EQ(7, ruvo_printf("%s %d\n", "ab", 123));
  ASSERT_EQ(1, vqhost_printf_count());
  vqhost_printf_get(0, buf, sizeof buf);
  EXPECT_STREQ("ab 123\n", buf);
  // A long message is kept whole.
  std::string longline(3000, 'z');
  vqhost_log_echo(0);
  ruvo_log(2, "%s", longline.c_str());
  std::vector<char> big(4000);
  // The returned length does not include the terminator, and the buffer of 4000 leaves room for
  // it.
  EXPECT_EQ(3000, vqhost_log_get(vqhost_log_count() - 1, big.data(), (int)big.size()));
  EXPECT_EQ(longline, std::string(big.data()));
  vqhost_log_echo(1);
}

using VelqoRTC::I420VideoFrame;

struct PlaneCase {
  int w, h, sy, su, sv;
  bool ok;
};

TEST(HostFrame, CreatePlanesValidatesItsArguments) {
  // Chroma strides must cover half the width rounded up: 641 needs 321, so 320 is refused. Wider
  // strides are accepted, as with 100x50, but only up to a limit: 1 << 20 is refused, and so is a
  // width of 16385 although its strides are large enough.
  const PlaneCase cases[] = {
      {640, 480, 640, 320, 320, true},   {641, 481, 641, 321, 321, true}, {641, 481, 641, 320, 321, false},
      {1, 1, 1, 1, 1, true},             {0, 10, 16, 8, 8, false},        {10, 0, 16, 8, 8, false},
      {-4, 10, 16, 8, 8, false},         {16, 16, 15, 8, 8, false},       {16, 16, 16, 8, 7, false},
      {16385, 2, 16400, 8200, 8200, false}, {100, 50, 128, 64, 64, true}, {16, 16, 1 << 20, 8, 8, false},
  };
  for (const PlaneCase& c : cases) {
    // The frame comes from alloc, so the shared pointer is given the class's own deleter in place
    // of a plain delete.
    std::shared_ptr<I420VideoFrame> f(I420VideoFrame::alloc(), I420VideoFrame::deleter);
    ASSERT_TRUE(f);
    EXPECT_EQ(c.ok ? 0 : -1, f->CreatePlanes(c.w, c.h, c.sy, c.su, c.sv)) << c.w << "x" << c.h;
    if (!c.ok) {
      // A refused call on a new frame must leave it empty, without a size or planes set halfway.
      EXPECT_EQ(0, f->Width());
      EXPECT_EQ(nullptr, f->PlaneData(0));
      continue;
    }
    EXPECT_EQ(c.w, f->Width());
    EXPECT_EQ(c.h, f->Height());
    EXPECT_EQ(c.sy, f->PlaneStride(0));
    EXPECT_EQ(c.su, f->PlaneStride(1));
    EXPECT_EQ(c.sv, f->PlaneStride(2));
    // Every byte of every plane is there and zero (ASan checks the bounds).
    const int rows[3] = {c.h, (c.h + 1) / 2, (c.h + 1) / 2};
    for (int p = 0; p < 3; ++p) {
      uint8_t* d = f->PlaneData(p);
      ASSERT_NE(nullptr, d);
      const size_t n = (size_t)f->PlaneStride(p) * rows[p];
      EXPECT_EQ(0, d[0]);
      EXPECT_EQ(0, d[n - 1]);
      memset(d, 7, n);
    }
  }
}

TEST(HostFrame, AccessorsAndReplacingPlanes) {
  std::shared_ptr<I420VideoFrame> f(I420VideoFrame::alloc(), I420VideoFrame::deleter);
  EXPECT_EQ(nullptr, f->PlaneData(0));
  EXPECT_EQ(nullptr, f->PlaneData(3));
  EXPECT_EQ(nullptr, f->PlaneData(-1));
  EXPECT_EQ(0, f->PlaneStride(5));
  f->SetTimestamp(-5);
  f->SetRotation(270);
  EXPECT_EQ(-5, f->Timestamp());
  EXPECT_EQ(270, f->Rotation());
  ASSERT_EQ(0, f->CreatePlanes(8, 8, 8, 4, 4));
  ASSERT_EQ(0, f->CreatePlanes(4, 2, 4, 2, 2));  // the old planes are released
  EXPECT_EQ(4, f->Width());
  // A refused call keeps the planes it had.
  EXPECT_EQ(-1, f->CreatePlanes(4, 2, 3, 2, 2));
  EXPECT_EQ(4, f->Width());
  EXPECT_NE(nullptr, f->PlaneData(2));
  I420VideoFrame::free(nullptr);
}

}  // namespace
