#pragma once
// One worker thread that runs posted jobs one after another, in posting order.
// Synchronous commands run here rather than on the UI thread, so a slow HTTP or
// keyring call never freezes the windows while callers still see their calls
// handled strictly in order.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace orvane {

class SerialExecutor {
 public:
  SerialExecutor();
  ~SerialExecutor();  // runs the jobs already posted, then joins
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void post(std::function<void()> job);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace orvane
