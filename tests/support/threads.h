// Threads for tests that build with MinGW's win32 thread model too, which has no std::thread.
#pragma once

#include <functional>

#ifdef _WIN32
#  include <windows.h>

#  include <vector>

class Lock {
 public:
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
};

struct ThreadStart {
  const std::function<void(int)> *body;
  int index;
};

inline DWORD WINAPI run_thread_start(void *arg) {
  auto *start = static_cast<ThreadStart *>(arg);
  (*start->body)(start->index);
  return 0;
}

// Runs body(0) .. body(count - 1), each on a thread of its own, all at once, and joins them.
inline void run_on_threads(int count, const std::function<void(int)> &body) {
  std::vector<ThreadStart> starts;
  for (int i = 0; i < count; ++i) starts.push_back({&body, i});
  std::vector<HANDLE> threads;
  for (ThreadStart &start : starts)
    threads.push_back(CreateThread(nullptr, 0, run_thread_start, &start, 0, nullptr));
  for (HANDLE thread : threads) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
}
#else
#  include <mutex>
#  include <thread>
#  include <vector>

using Lock = std::mutex;

inline void run_on_threads(int count, const std::function<void(int)> &body) {
  std::vector<std::thread> threads;
  for (int i = 0; i < count; ++i) threads.emplace_back(body, i);
  for (std::thread &thread : threads) thread.join();
}
#endif

class LockGuard {
 public:
  explicit LockGuard(Lock &lock) : lock_(lock) { lock_.lock(); }
  ~LockGuard() { lock_.unlock(); }
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;

 private:
  Lock &lock_;
};
