// ThreadTie: the operating-system thread that created an object, recorded at
// creation. Engines and journals are used only from that thread.
#pragma once
#include <thread>

namespace qv::py {

class ThreadTie {
 public:
  ThreadTie() : owner_(std::this_thread::get_id()) {}
  bool on_owner_thread() const { return std::this_thread::get_id() == owner_; }

 private:
  std::thread::id owner_;
};

}  // namespace qv::py
