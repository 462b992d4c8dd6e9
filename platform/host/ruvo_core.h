// The host's core library (libvelqo-core): shared-object and module
// registration, task queues and logging. C interface.
#pragma once

#include <stdint.h>

#if defined(_WIN32)
#if defined(VQ_CORE_BUILD)
#define RUVO_API __declspec(dllexport)
#else
#define RUVO_API __declspec(dllimport)
#endif
#else
#define RUVO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The record a module callback receives: code 0 create, 1 destroy; target is
// the host's slot for a new object (code 0) or the object to delete (code 1).
typedef struct ruvo_module_event {
  int32_t code;
  void* target;
} ruvo_module_event;

typedef int (*ruvo_module_callback)(void* context, ruvo_module_event* event);

// A queue task: value points at the task's 64-bit sequence number; discard is
// the pointer value 1 when the queue throws the task away instead of running
// it; argv holds the argc pointers given to ruvo_mpq_queue.
typedef void (*ruvo_mpq_func)(const uint64_t* value, void* discard, int argc, void** argv);

// Registers a shared object under name; address lies inside it. 0 or negative.
RUVO_API int ruvo_so_register(const char* name, const void* address);

// Module registry: one callback per name. Negative on a null or duplicate
// name, a null callback, or (unregister) an unknown name.
RUVO_API int ruvo_module_register(const char* name, ruvo_module_callback callback);
RUVO_API int ruvo_module_unregister(const char* name);
// The callback registered under name, or null.
RUVO_API ruvo_module_callback ruvo_module_lookup(const char* name);

// Creates a FIFO task queue with its own thread holding at most capacity
// pending tasks. Returns the queue id (0..32767; this stand-in numbers from 1
// unless told otherwise, see vqhost_set_queue_ids) or a negative value.
RUVO_API int ruvo_mpq_create(int priority, int capacity, const char* name, int flags, int reserved1,
                             int reserved2);
// Appends a task. argc (0..8) pointers follow. 0 on success, negative when
// the queue is unknown, destroyed or full, or func is null.
RUVO_API int ruvo_mpq_queue(int queue, int delay_ms, int repeat, const char* task_name, ruvo_mpq_func func,
                            int argc, ...);
// Called by a running task with its own four arguments: the id of the queue
// that keeps the task after this run, or negative when the queue keeps
// nothing (the task then owns whatever its arguments point to).
RUVO_API int ruvo_mpq_run_func_done_qid(const uint64_t* value, void* discard, int argc, void** argv);
// Refuses new tasks, runs the pending ones to the end, stops the thread and
// forgets the queue. Called on the queue's own thread it does not wait for
// itself: pending tasks are discarded and the thread ends after the current
// task. 0 or negative (unknown queue).
RUVO_API int ruvo_mpq_destroy_wait(int queue);

// Thread-safe logging: the host log (level, printf format) and the host's
// standard output.
RUVO_API void ruvo_log(int level, const char* format, ...);
RUVO_API int ruvo_printf(const char* format, ...);

#ifdef __cplusplus
}
#endif
