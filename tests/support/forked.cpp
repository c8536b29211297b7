// Whether this process is a child that a test made by fork, and the leak check's answer
// to it, for every program that links this.
#include "support/forked.hpp"

namespace test_support {

bool forked_child = false;

}  // namespace test_support

// A child made by fork has the memory of its parent's threads without the threads: what
// only they referred to (the blocks the I/O threads keep for reuse, what they were running)
// looks leaked as the child exits. The leak check is the parent's.
extern "C" int __lsan_is_turned_off() { return test_support::forked_child ? 1 : 0; }
