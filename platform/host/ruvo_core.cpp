// The host core library stand-in: a module registry, FIFO task queues on
// threads of their own, and thread-safe logging, with hooks for tests and tools.
#include "vqhost_hooks.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr size_t kMaxLines = 100000;

// Copied by value into and out of the queue. The argv pointers travel as given; what they point to
// stays the concern of the caller and of func.
struct Task {
  uint64_t seq = 0;
  std::string name;
  ruvo_mpq_func func = nullptr;
  int argc = 0;
  void* argv[8] = {};
};

// Shared by the registry and the queue's own thread, so it outlives its removal from the registry
// for as long as the thread runs. The mutex m guards tasks, busy and stop.
struct Queue {
  int id = 0;
  std::string name;
  size_t capacity = 0;
  std::mutex m;
  std::condition_variable cv;       // work arrived or stop requested
  std::condition_variable idle_cv;  // a task finished
  std::deque<Task> tasks;
  // Needed beside tasks because a running task has already been popped: an empty deque alone does
  // not mean idle.
  bool busy = false;
  bool stop = false;
  std::thread thread;
  // Kept apart from thread, whose own get_id gives an empty id once it is joined or detached.
  std::thread::id thread_id;
};

// What the running task of this thread asked of ruvo_mpq_run_func_done_qid.
thread_local Queue* t_queue = nullptr;
// Cleared before each run and read right after it, so a keep answer applies to one task only.
thread_local bool t_keep = false;

struct Core {
  std::mutex m;  // registry, queues, injections, record
  std::map<std::string, ruvo_module_callback> modules;
  std::map<std::string, const void*> shared_objects;
  std::map<int, std::shared_ptr<Queue>> queues;
  int next_queue = 1;
  std::deque<int> forced_ids;  // ids of the next queues, from vqhost_set_queue_ids
  uint64_t next_seq = 1;
  struct Injection {
    int result;
    int times;
  };
  std::map<std::string, Injection> injections;
  std::vector<std::string> record;

  std::mutex log_m;  // log and printf capture, output
  std::deque<std::pair<int, std::string>> log;
  std::deque<std::string> printed;
  bool echo = true;
};

Core& core() {
  // Never destroyed: queue threads and late exit handlers may still use it.
  static Core* c = new Core;
  return *c;
}

// Under core().m: the injected result of fn, if any is armed.
bool Injected(Core& c, const char* fn, int* result) {
  auto it = c.injections.find(fn);
  if (it == c.injections.end() || it->second.times == 0) return false;
  *result = it->second.result;
  // A negative count stays armed until it is replaced or cleared. A positive one is used up: with
  // times 2, two calls get the result and the third does its normal work.
  if (it->second.times > 0 && --it->second.times == 0) c.injections.erase(it);
  return true;
}

// Call with core().m held. At the limit the oldest line goes, which moves every remaining index
// down by one.
void Record(Core& c, std::string line) {
  if (c.record.size() >= kMaxLines) c.record.erase(c.record.begin());
  c.record.push_back(std::move(line));
}

std::string Str(const char* s) { return s ? std::string(s) : std::string("(null)"); }

// Tries a stack buffer first and formats again only for long text. The first pass uses a copy of
// ap because vsnprintf consumes the list it is given. For 600 characters n is 600, so a 601-byte
// string takes the text and its terminator, then shrinks to 600.
std::string VFormat(const char* format, va_list ap) {
  if (!format) return std::string();
  va_list copy;
  va_copy(copy, ap);
  char small[512];
  int n = vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (n < (int)sizeof small) return std::string(small, n);
  std::string out(n + 1, '\0');
  vsnprintf(&out[0], out.size(), format, ap);
  out.resize(n);
  return out;
}

// Returns the full length even when the copy is cut, so a caller can detect truncation or ask for
// the size with a null buf. "hello" with n = 4 writes "hel" and returns 5.
int CopyOut(const std::string& s, char* buf, int n) {
  if (buf && n > 0) {
    size_t k = std::min(s.size(), (size_t)n - 1);
    memcpy(buf, s.data(), k);
    buf[k] = '\0';
  }
  return (int)s.size();
}

// Takes the pointer by value: after a detach this copy can be the last one keeping the queue
// alive.
void RunQueue(std::shared_ptr<Queue> q) {
  std::unique_lock<std::mutex> lock(q->m);
  for (;;) {
    q->cv.wait(lock, [&] { return q->stop || !q->tasks.empty(); });
    // Stop alone does not end the loop. Tasks still pending are run first, and the thread leaves
    // only when none remain.
    if (q->tasks.empty()) break;  // stopped and drained
    Task task = q->tasks.front();
    q->tasks.pop_front();
    q->busy = true;
    // The task runs without the queue's lock, so it may post to this same queue or call other
    // ruvo_ functions without deadlock.
    lock.unlock();
    t_queue = q.get();
    t_keep = false;
    task.func(&task.seq, nullptr, task.argc, task.argv);
    // A task the queue kept is given back once with the discard flag.
    if (t_keep) task.func(&task.seq, reinterpret_cast<void*>(1), task.argc, task.argv);
    t_queue = nullptr;
    lock.lock();
    q->busy = false;
    q->idle_cv.notify_all();
  }
  q->idle_cv.notify_all();
}

std::shared_ptr<Queue> FindQueue(Core& c, int id) {
  auto it = c.queues.find(id);
  return it == c.queues.end() ? nullptr : it->second;
}

}  // namespace

extern "C" {

int ruvo_so_register(const char* name, const void* address) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.m);
  int r;
  if (!Injected(c, "ruvo_so_register", &r)) {
    if (!name || !address) {
      r = -1;
    } else {
      // Registering a name again replaces its address, unlike ruvo_module_register, which refuses
      // a duplicate.
      c.shared_objects[name] = address;
      r = 0;
    }
  }
  Record(c, "ruvo_so_register(" + Str(name) + ")=" + std::to_string(r));
  return r;
}

int ruvo_module_register(const char* name, ruvo_module_callback callback) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.m);
  int r;
  if (!Injected(c, "ruvo_module_register", &r)) {
    if (!name || !*name || !callback || c.modules.count(name)) {
      r = -1;
    } else {
      c.modules[name] = callback;
      r = 0;
    }
  }
  Record(c, "ruvo_module_register(" + Str(name) + ")=" + std::to_string(r));
  return r;
}

int ruvo_module_unregister(const char* name) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.m);
  int r;
  // An injected result leaves the registry untouched, so the module can still be looked up
  // afterwards.
  if (!Injected(c, "ruvo_module_unregister", &r)) r = (name && c.modules.erase(name)) ? 0 : -1;
  Record(c, "ruvo_module_unregister(" + Str(name) + ")=" + std::to_string(r));
  return r;
}

ruvo_module_callback ruvo_module_lookup(const char* name) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.m);
  if (!name) return nullptr;
  auto it = c.modules.find(name);
  return it == c.modules.end() ? nullptr : it->second;
}

int ruvo_mpq_create(int priority, int capacity, const char* name, int flags, int reserved1, int reserved2) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.m);
  int r;
  if (!Injected(c, "ruvo_mpq_create", &r)) {
    int id = -1;
    if (!c.forced_ids.empty()) {
      id = c.forced_ids.front();
      c.forced_ids.pop_front();
      if (id < 0 || id > 32767 || c.queues.count(id)) id = -1;
    } else {
      while (c.next_queue <= 32767 && c.queues.count(c.next_queue)) ++c.next_queue;
      if (c.next_queue <= 32767) id = c.next_queue++;
    }
    if (!name || capacity <= 0 || id < 0) {
      r = -1;
    } else {
      auto q = std::make_shared<Queue>();
      q->id = id;
      q->name = name;
      q->capacity = (size_t)capacity;
      try {
        q->thread = std::thread(RunQueue, q);
        q->thread_id = q->thread.get_id();
        c.queues[q->id] = q;
        r = q->id;
      } catch (...) {
        r = -1;
      }
    }
  }
  char args[64];
  snprintf(args, sizeof args, ",%d,%d,%d)=%d", flags, reserved1, reserved2, r);
  Record(c, "ruvo_mpq_create(" + std::to_string(priority) + "," + std::to_string(capacity) + "," + Str(name) +
                args);
  return r;
}

int ruvo_mpq_queue(int queue, int delay_ms, int repeat, const char* task_name, ruvo_mpq_func func, int argc,
                   ...) {
  Core& c = core();
  Task task;
  task.name = task_name ? task_name : "";
  task.func = func;
  task.argc = argc;
  // argv has 8 slots, so the pointers are read only when argc fits. Each extra argument must
  // really be passed as a pointer, since va_arg reads it as void*.
  const bool argc_ok = argc >= 0 && argc <= 8;
  if (argc_ok) {
    va_list ap;
    va_start(ap, argc);
    for (int i = 0; i < argc; ++i) task.argv[i] = va_arg(ap, void*);
    va_end(ap);
  }

  std::lock_guard<std::mutex> lock(c.m);
  int r;
  if (!Injected(c, "ruvo_mpq_queue", &r)) {
    std::shared_ptr<Queue> q = FindQueue(c, queue);
    if (!q || !func || !argc_ok) {
      r = -1;
    } else {
      std::lock_guard<std::mutex> ql(q->m);
      // The running task does not count: with capacity 1, one task may run while another waits,
      // and a third gets -2.
      if (q->stop || q->tasks.size() >= q->capacity) {
        r = -2;
      } else {
        // Numbers come from one counter for all queues and are spent only on accepted tasks, so a
        // refused call leaves no gap.
        task.seq = c.next_seq++;
        q->tasks.push_back(task);
        q->cv.notify_one();
        r = 0;
      }
    }
  }
  char head[96];
  snprintf(head, sizeof head, "ruvo_mpq_queue(%d,%d,%d,", queue, delay_ms, repeat);
  Record(c, head + Str(task_name) + "," + std::to_string(argc) + ")=" + std::to_string(r));
  return r;
}

int ruvo_mpq_run_func_done_qid(const uint64_t* value, void* discard, int argc, void** argv) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.m);
  int r;
  if (Injected(c, "ruvo_mpq_run_func_done_qid", &r)) {
    // A non-negative answer means this queue keeps the task after the run.
    if (r >= 0 && t_queue && discard != reinterpret_cast<void*>(1)) t_keep = true;
  } else {
    r = -1;
  }
  Record(c, "ruvo_mpq_run_func_done_qid(" + std::to_string(value ? *value : 0) + "," +
                std::to_string(discard == reinterpret_cast<void*>(1) ? 1 : 0) + "," + std::to_string(argc) +
                ")=" + std::to_string(r));
  return r;
}

int ruvo_mpq_destroy_wait(int queue) {
  Core& c = core();
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> lock(c.m);
    int r;
    if (Injected(c, "ruvo_mpq_destroy_wait", &r)) {
      Record(c, "ruvo_mpq_destroy_wait(" + std::to_string(queue) + ")=" + std::to_string(r));
      return r;
    }
    q = FindQueue(c, queue);
    // Leaving the map first means later ruvo_mpq_queue calls no longer find the queue. The core
    // lock is dropped before the join below, as pending tasks may need it to finish.
    if (q) c.queues.erase(queue);
    Record(c, "ruvo_mpq_destroy_wait(" + std::to_string(queue) + ")=" + std::to_string(q ? 0 : -1));
  }
  if (!q) return -1;
  if (std::this_thread::get_id() == q->thread_id) {
    // On the queue's own thread: nothing after the running task will run.
    std::deque<Task> pending;
    {
      std::lock_guard<std::mutex> ql(q->m);
      q->stop = true;
      // Emptying the deque makes RunQueue leave its loop once the current task returns.
      pending.swap(q->tasks);
    }
    for (Task& t : pending) t.func(&t.seq, reinterpret_cast<void*>(1), t.argc, t.argv);
    // A thread cannot join itself, and destroying a std::thread that is still joinable would end
    // the process.
    q->thread.detach();
    return 0;
  }
  {
    std::lock_guard<std::mutex> ql(q->m);
    q->stop = true;
    q->cv.notify_all();
  }
  q->thread.join();
  return 0;
}

void ruvo_log(int level, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  // Formatting happens before the lock is taken, so slow formatting does not hold up other
  // threads.
  std::string msg = VFormat(format, ap);
  va_end(ap);
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.log_m);
  if (c.log.size() >= kMaxLines) c.log.pop_front();
  c.log.emplace_back(level, msg);
  // Written under the same lock as the capture, so lines from several threads come out whole and
  // in captured order.
  if (c.echo) {
    fprintf(stderr, "[host log %d] %s\n", level, msg.c_str());
    fflush(stderr);
  }
}

int ruvo_printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string msg = VFormat(format, ap);
  va_end(ap);
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.log_m);
  if (c.printed.size() >= kMaxLines) c.printed.pop_front();
  c.printed.push_back(msg);
  fputs(msg.c_str(), stdout);
  fflush(stdout);
  return (int)msg.size();
}

// ---- hooks ----

int vqhost_inject(const char* function, int result, int times) {
  if (!function || times == 0) return -1;
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.m);
  // Replaces an earlier injection for the same function, including what was left of its count.
  c.injections[function] = Core::Injection{result, times};
  return 0;
}

void vqhost_clear_injections(void) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.m);
  c.injections.clear();
}

void vqhost_record_clear(void) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.m);
  c.record.clear();
}

int vqhost_record_count(void) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.m);
  return (int)c.record.size();
}

int vqhost_record_get(int i, char* buf, int n) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.m);
  // Index 0 is the oldest line still held.
  if (i < 0 || i >= (int)c.record.size()) return -1;
  return CopyOut(c.record[i], buf, n);
}

void vqhost_log_clear(void) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.log_m);
  c.log.clear();
}

int vqhost_log_count(void) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.log_m);
  return (int)c.log.size();
}

int vqhost_log_get(int i, char* buf, int n) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.log_m);
  if (i < 0 || i >= (int)c.log.size()) return -1;
  return CopyOut(c.log[i].second, buf, n);
}

int vqhost_log_level(int i) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.log_m);
  if (i < 0 || i >= (int)c.log.size()) return -1;
  return c.log[i].first;
}

void vqhost_printf_clear(void) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.log_m);
  c.printed.clear();
}

int vqhost_printf_count(void) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.log_m);
  return (int)c.printed.size();
}

int vqhost_printf_get(int i, char* buf, int n) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.log_m);
  if (i < 0 || i >= (int)c.printed.size()) return -1;
  return CopyOut(c.printed[i], buf, n);
}

void vqhost_log_echo(int on) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.log_m);
  // Affects only standard error; messages are captured either way.
  c.echo = on != 0;
}

int vqhost_wait_idle(int queue, int timeout_ms) {
  Core& c = core();
  // Holding the queues by shared pointer lets the core lock go before waiting, so running tasks
  // can still use the core, and a queue destroyed meanwhile stays valid here.
  std::vector<std::shared_ptr<Queue>> qs;
  {
    std::lock_guard<std::mutex> lock(c.m);
    if (queue == 0) {
      for (auto& kv : c.queues) qs.push_back(kv.second);
    } else {
      std::shared_ptr<Queue> q = FindQueue(c, queue);
      if (!q) return -1;
      qs.push_back(q);
    }
  }
  // One deadline covers all queues: with 100 ms, a first queue that takes 60 leaves 40 for the
  // rest. A queue already idle passes even after the deadline, since the condition is checked once
  // more.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (auto& q : qs) {
    std::unique_lock<std::mutex> ql(q->m);
    if (!q->idle_cv.wait_until(ql, deadline, [&] { return q->tasks.empty() && !q->busy; })) return -1;
  }
  return 0;
}

int vqhost_find_queues(const char* name, int* ids, int n) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.m);
  int count = 0;
  for (auto& kv : c.queues) {
    if (name && kv.second->name == name) {
      // Counting goes on after ids is full. Three matches with n = 2 store two ids, in ascending
      // order, and return 3.
      if (ids && count < n) ids[count] = kv.first;
      ++count;
    }
  }
  return count;
}

int vqhost_discard_pending(int queue) {
  Core& c = core();
  std::shared_ptr<Queue> q;
  {
    std::lock_guard<std::mutex> lock(c.m);
    q = FindQueue(c, queue);
  }
  if (!q) return -1;
  std::deque<Task> pending;
  {
    std::lock_guard<std::mutex> ql(q->m);
    // Only waiting tasks are taken; one already running is left to finish. The discard calls then
    // run on the caller's thread without the queue's lock, so they may call back into the core.
    pending.swap(q->tasks);
  }
  for (Task& t : pending) t.func(&t.seq, reinterpret_cast<void*>(1), t.argc, t.argv);
  std::lock_guard<std::mutex> ql(q->m);
  // Waiters in vqhost_wait_idle must be woken here, because the queue may have become idle without
  // any task finishing.
  q->idle_cv.notify_all();
  return (int)pending.size();
}

int vqhost_set_queue_ids(const int* ids, int n) {
  if (n < 0 || (n > 0 && !ids)) return -1;
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.m);
  c.forced_ids.assign(ids, ids + n);
  return 0;
}

int vqhost_queue_count(void) {
  Core& c = core();
  std::lock_guard<std::mutex> lock(c.m);
  // A queue leaves this count as soon as its destruction begins, even while its last tasks still
  // run.
  return (int)c.queues.size();
}

}  // extern "C"
