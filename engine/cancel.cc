// SPDX-License-Identifier: MIT
#include "cancel.h"

#include <atomic>

namespace kvt {
namespace {

// Lock-free, so that a signal handler may set it.
std::atomic<bool> cancel_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

void RequestCancel() noexcept { cancel_requested.store(true, std::memory_order_relaxed); }

bool CancelRequested() noexcept { return cancel_requested.load(std::memory_order_relaxed); }

void ThrowIfCancelled() {
  if (CancelRequested()) throw TCancelled();
}

}  // namespace kvt
