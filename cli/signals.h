// SPDX-License-Identifier: MIT
// How kvtconvert ends a run that it is asked to stop: Ctrl-C, SIGTERM and SIGHUP cancel the run
// in progress, which puts its files back as they were and ends with a message; no later file is
// started. SIGPIPE and SIGXFSZ are ignored, so that a write they would have cut off fails instead
// and is reported and rolled back like any failed write.
#ifndef KVT_CLI_SIGNALS_H_
#define KVT_CLI_SIGNALS_H_

namespace kvt {

void InstallSignalHandlers();

// The signal that cancelled the run (SIGINT for Ctrl-C on Windows), or 0.
int ReceivedSignal();

}  // namespace kvt

#endif  // KVT_CLI_SIGNALS_H_
