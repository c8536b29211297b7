// A stack that keeps its first N entries inline and spills to the heap only beyond that.
// The tree walks of the JSON library (copy, destruction, equality, writing) use it for
// their explicit stacks, so shallow trees are walked without any allocation. The inline
// entries are left uninitialised until pushed.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace JSON::detail {

template <class T, std::size_t N>
class Small_Stack {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  Small_Stack() noexcept {}
  Small_Stack(const Small_Stack&) = delete;
  Small_Stack& operator=(const Small_Stack&) = delete;

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }
  T& back() noexcept { return size_ <= N ? *std::launder(local() + size_ - 1) : spill_.back(); }
  void push(const T& item) {
    if (size_ < N)
      ::new (static_cast<void*>(local() + size_)) T(item);
    else
      spill_.push_back(item);
    ++size_;
  }
  void pop() noexcept {
    if (size_ > N) spill_.pop_back();
    --size_;
  }

 private:
  T* local() noexcept { return reinterpret_cast<T*>(storage_); }

  alignas(T) unsigned char storage_[N * sizeof(T)];
  std::vector<T> spill_;
  std::size_t size_ = 0;
};

}  // namespace JSON::detail
