// Test and tool hooks of the host core stand-in: result injection, a record
// of the calls made, a capture of log and printf lines, and waiting for the
// queues to become idle.
#pragma once

#include "ruvo_core.h"

#ifdef __cplusplus
extern "C" {
#endif

// The next `times` calls (-1: every call) of the named ruvo_ function return
// `result` instead of doing their work. Names: "ruvo_so_register",
// "ruvo_module_register", "ruvo_module_unregister", "ruvo_mpq_create",
// "ruvo_mpq_queue", "ruvo_mpq_run_func_done_qid", "ruvo_mpq_destroy_wait".
// For ruvo_mpq_run_func_done_qid a non-negative result makes the queue keep
// the task: after the run it gives the task back with the discard flag.
RUVO_API int vqhost_inject(const char* function, int result, int times);
RUVO_API void vqhost_clear_injections(void);

// Every ruvo_ call is recorded as one line, e.g.
// "ruvo_mpq_create(0,10000,Name,0,0,0)=1" or "ruvo_mpq_queue(2,-1,-1,Task,1)=0".
RUVO_API void vqhost_record_clear(void);
RUVO_API int vqhost_record_count(void);
// Copies line i into buf (size n, NUL-terminated); returns its full length or -1.
RUVO_API int vqhost_record_get(int i, char* buf, int n);

// Captured ruvo_log messages (without level) and ruvo_printf output.
RUVO_API void vqhost_log_clear(void);
RUVO_API int vqhost_log_count(void);
RUVO_API int vqhost_log_get(int i, char* buf, int n);
RUVO_API int vqhost_log_level(int i);
RUVO_API void vqhost_printf_clear(void);
RUVO_API int vqhost_printf_count(void);
RUVO_API int vqhost_printf_get(int i, char* buf, int n);
// Whether ruvo_log also writes "[host log N] message" to standard error
// (default on).
RUVO_API void vqhost_log_echo(int on);

// Waits until the queue (or, with queue 0, every queue) has no pending or
// running task. 0 when idle, -1 on timeout or unknown queue.
RUVO_API int vqhost_wait_idle(int queue, int timeout_ms);
// Ids of the live queues whose name equals name: the count, up to n ids in ids.
RUVO_API int vqhost_find_queues(const char* name, int* ids, int n);
// Gives every pending task of the queue back with the discard flag, in order.
RUVO_API int vqhost_discard_pending(int queue);
// Number of live queues.
RUVO_API int vqhost_queue_count(void);
// The next n queues created take these ids, in order (0 included; an id in
// use or outside 0..32767 makes that creation fail with -1); afterwards ids
// are numbered on from the counter as before. n 0 drops what is left.
RUVO_API int vqhost_set_queue_ids(const int* ids, int n);

#ifdef __cplusplus
}
#endif
