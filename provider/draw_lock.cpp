/*
 * Serialises draws with one process-wide mutex, which a fork handler, registered once on first
 * use, renews in the child while counting the fork.
 */
#include "provider/draw_lock.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace zuv::provider {

namespace {

pthread_mutex_t draw_lock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<unsigned> generation{0};
std::once_flag fork_handler;

void install_fork_handler() {
  std::call_once(fork_handler, [] {
    pthread_atfork(nullptr, nullptr, [] {
      draw_lock = PTHREAD_MUTEX_INITIALIZER;
      generation.fetch_add(1);
    });
  });
}

}  // namespace

draw_guard::draw_guard() {
  // Registered before locking, so a fork during even the first draw is handled.
  install_fork_handler();
  pthread_mutex_lock(&draw_lock);
}

draw_guard::~draw_guard() { pthread_mutex_unlock(&draw_lock); }

unsigned fork_generation() {
  install_fork_handler();
  return generation.load();
}

}  // namespace zuv::provider
