// SPDX-License-Identifier: MIT
#include "signals.h"

#include <csignal>

#include "cancel.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace kvt {
namespace {

volatile std::sig_atomic_t received_signal = 0;

#if defined(_WIN32)
// Called on a thread of its own. Returning TRUE keeps the process alive until the run has put
// its files back; the process then ends by itself.
BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  received_signal = SIGINT;
  RequestCancel();
  return TRUE;
}
#else
extern "C" void OnSignal(int signal) {
  received_signal = signal;
  RequestCancel();
}
#endif

}  // namespace

void InstallSignalHandlers() {
#if defined(_WIN32)
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  // Calls cut off by the signal are repeated by the file layer; SA_RESTART spares it most.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  // A closed pipe on standard error (`2>&1 | head -1`) must not end a batch half-way, and a file
  // growing past `ulimit -f` must not end a run half-way: the write fails instead.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

int ReceivedSignal() { return received_signal; }

}  // namespace kvt
