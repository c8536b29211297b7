// ThreadSanitizer's suppressions for this program (unused in other builds).
//
// A job's exception reaches the waiting caller through the job's future and is freed by
// whichever thread lets go of it last, the caller or the pool thread that drops the
// finished task. The reference counts that order the two live in the C++ runtime
// library, which is not instrumented, so the sanitizer does not see that order and
// reports the free as a race with the caller's reading of the exception.
extern "C" const char* __tsan_default_suppressions() {
  return "race:std::__future_base::_Result<void>::_M_destroy\n";
}
