/*
 * Drives a resolution pass: run() hangs a stack-local Resolution on the root, so nested calls join
 * it, and a repeat builds another one whose new number makes the stamps left on elements stale.
 */
#include "VelkIo/ome/resolution.hpp"

#include "VelkIo/ome/root.hpp"

#include <atomic>

namespace OME {

Resolution::Resolution() {
  static std::atomic<std::uint64_t> last{0};
  number_ = last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void Resolution::run(Root& root, const std::function<void()>& pass) {
  if (root.resolution_) return pass();
  for (;;) {
    Resolution current;
    root.resolution_ = &current;
    try {
      pass();
    } catch (...) {
      root.resolution_ = nullptr;
      throw;
    }
    root.resolution_ = nullptr;
    // Every run that goes again has linked at least one more reference, so this ends.
    if (!current.rerun_) return;
  }
}

void Resolution::resolve(Object_of_Documents& element) {
  Root& root = element.root();
  if (!root.resolution_) return run(root, [&element] { resolve(element); });
  const std::uint64_t pass = root.resolution_->number_;
  if (element.resolved_in_ == pass) return;
  // Stamped before descending, so a cycle that leads back to this element stops at the check
  // above.
  element.resolved_in_ = pass;
  element.resolve_references();
}

Resolution* Resolution::active(const Object_of_Documents& view) {
  return view.root().resolution_;
}

}  // namespace OME
