// SPDX-License-Identifier: MIT
// Cancelling a run from outside it, such as from a signal handler: the run notices at its next
// step, puts its files back as they were, and ends with TCancelled.
#ifndef KVT_ENGINE_CANCEL_H_
#define KVT_ENGINE_CANCEL_H_

#include <stdexcept>

namespace kvt {

// Asks the run in progress, and every later one, to stop. Safe to call from a signal handler.
void RequestCancel() noexcept;
bool CancelRequested() noexcept;

// The end of a cancelled run, raised once its files are as they were before it.
class TCancelled : public std::runtime_error {
 public:
  TCancelled() : std::runtime_error("interrupted") {}
};

// Raises TCancelled when a cancel was requested.
void ThrowIfCancelled();

}  // namespace kvt

#endif  // KVT_ENGINE_CANCEL_H_
