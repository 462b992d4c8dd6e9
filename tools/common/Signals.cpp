/*
 * Notes the first stop signal in a flag and, outside Windows, wakes waits on streams through a
 * pipe. InstallStopSignals makes the pipe before it sets the handlers, so OnSignal finds it ready.
 * The accessors hand out the flag and the pipe's read end.
 */
#include "Signals.h"

#include <cstring>

#include "OutputFile.h"

#if defined(_WIN32)
#include <process.h>
#include <cstdlib>
#else
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace vqtool {

namespace {

volatile sig_atomic_t g_signal = 0;
int g_wake[2] = {-1, -1};  // written by the handler, read beside a waiting stream

#if defined(_WIN32)
const int kStopSignals[] = {SIGINT, SIGTERM, SIGBREAK};
#else
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
#endif

void OnSignal(int sig) {
  if (g_signal) {
    // A second signal: end at once, without the temporary files.
    RemoveTemporaryFiles();
    // _exit runs no exit handlers and flushes no stdio buffers, work that does not belong in a
    // signal handler; SIGINT (2) gives status 130.
    _exit(128 + sig);
  }
  // Set before the byte is written, so a wait that the pipe ends finds the flag already set.
  g_signal = sig;
#if defined(_WIN32)
  // Windows restores the default action before it calls a handler; without this the second signal
  // would not come here.
  signal(sig, OnSignal);
#else
  if (g_wake[1] >= 0) {
    const char c = 1;
    (void)!write(g_wake[1], &c, 1);
  }
#endif
}

}  // namespace

void InstallStopSignals() {
#if defined(_WIN32)
  for (int s : kStopSignals)
    if (signal(s, OnSignal) == SIG_IGN) signal(s, SIG_IGN);
#else
  if (pipe(g_wake) == 0) {
    for (int fd : g_wake) fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The handler must not block on a full pipe; a byte dropped then costs nothing, as a full pipe
    // is readable anyway.
    fcntl(g_wake[1], F_SETFL, O_NONBLOCK);
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a wait for a reader or writer ends
  for (int s : kStopSignals) {
    struct sigaction old;
    if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(s, &sa, nullptr);
  }
  signal(SIGPIPE, SIG_IGN);
#endif
}

int StopSignal() { return g_signal; }
const volatile sig_atomic_t* StopFlag() { return &g_signal; }
int StopWakeFd() { return g_wake[0]; }

void BlockStopSignals(bool block) {
#if !defined(_WIN32)
  sigset_t set;
  sigemptyset(&set);
  for (int s : kStopSignals) sigaddset(&set, s);
  pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
#else
  (void)block;
#endif
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
#if !defined(_WIN32)
    case SIGHUP: return "SIGHUP";
#else
    case SIGBREAK: return "SIGBREAK";
#endif
    default: return "a signal";
  }
}

}  // namespace vqtool
