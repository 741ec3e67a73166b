// One draw at a time in the process, whatever the contexts: a device serves one host, and a
// connection to the share carries one exchange at a time. fork() does not wait for it: a child gets
// the lock anew, unlocked, and a new fork generation, by which it forgets what the parent's draws
// left behind (the thread that drew is not in the child, and what it was changing may be half done).
#pragma once

namespace zuv::provider {

/// Holds the process's draw lock while it lives.
class draw_guard {
 public:
  draw_guard();
  ~draw_guard();
  draw_guard(const draw_guard&) = delete;
  draw_guard& operator=(const draw_guard&) = delete;
};

/// The process's fork generation: it grows in every child forked after the first call.
unsigned fork_generation();

}  // namespace zuv::provider
