// StartDetached: a thread that nothing joins, for work that cannot be interrupted (a name lookup,
// a blocking read of standard input, a message box) and is left to end on its own.
#pragma once

#include <functional>

namespace qd::core {

// Runs f on a new thread of its own and returns at once; false (f not run, nothing started) when
// the system gives no thread. f owns everything it uses: the caller may be gone when it runs.
//
// On Windows the thread is a system thread started directly: a detached std::thread of the
// mingw-w64 thread library sometimes never runs its function when it starts while an earlier
// detached thread is ending (measured: about one start in a hundred under that pattern), which
// left a caller waiting for a result that never came.
bool StartDetached(std::function<void()> f);

}  // namespace qd::core
