// Named serial queues: blocks run one at a time, in the order queued, on the queue's own worker
// thread (started with the first block).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace cv {

class SerialQueue {
 public:
  using Block = std::function<void()>;

  // The name also labels the worker thread (first 15 bytes) for debuggers and crash reports.
  explicit SerialQueue(std::string name);
  // Runs every block still queued (including blocks they queue), then joins the worker. Called from
  // a block of this very queue, it lets the worker finish the queue on its own instead of joining.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& name() const;

  // From any thread. An exception escaping a block ends the program.
  void async(Block block);
  // Runs the block on the queue and waits for it. Called from a block of this queue, it runs the
  // block inline instead of waiting for itself. (Two queues that sync to each other still deadlock.)
  void sync(const Block& block);

  // True inside a block run by this queue.
  bool isCurrent() const;

 private:
  struct State;
  static void Work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace cv
