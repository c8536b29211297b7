// A stack that keeps its first N entries inline and spills to the heap only beyond that.
// The tree walks of the JSON library (copy, destruction, equality, writing) use it for
// their explicit stacks, so shallow trees are walked without any allocation.
#pragma once

#include <cstddef>
#include <vector>

namespace JSON::detail {

template <class T, std::size_t N>
class Small_Stack {
 public:
  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  T& back() noexcept { return size_ <= N ? local_[size_ - 1] : spill_.back(); }
  void push(const T& item) {
    if (size_ < N)
      local_[size_] = item;
    else
      spill_.push_back(item);
    ++size_;
  }
  void pop() noexcept {
    if (size_ > N) spill_.pop_back();
    --size_;
  }

 private:
  T local_[N];
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

}  // namespace JSON::detail
