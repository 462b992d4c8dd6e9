// The signals that stop a run of a command-line tool: SIGINT, SIGTERM and
// SIGHUP (SIGINT, SIGTERM and SIGBREAK on Windows). The first one is
// noted, for the run to look at between its steps and for waits on streams
// to end; a second one ends the process at once, removing the temporary
// output files first. A signal that was ignored when the tool started (as
// under nohup, or for a job started in the background) stays ignored.
#pragma once

#include <csignal>

namespace vqtool {

// Installs the handlers (and ignores SIGPIPE: a reader that goes away is a
// write error). Call once, before anything is opened.
void InstallStopSignals();

// The first stop signal received, 0 while none came.
int StopSignal();
// The flag and the descriptor that Input and OutputFile wait on: the flag is
// the signal's number once one came, and the descriptor (-1 on Windows)
// becomes readable then.
const volatile sig_atomic_t* StopFlag();
int StopWakeFd();

// Threads inherit the signal mask of the thread that makes them: made while
// the stop signals are blocked, they leave the signals to this one.
void BlockStopSignals(bool block);

// "SIGINT", "SIGTERM", ...
const char* SignalName(int sig);

}  // namespace vqtool
