// Linked into every program that embeds the interpreter (lythpy_embedded): the
// interpreter's own allocations, NumPy's and those of the OpenSSL library its hashlib
// module loads outlive the program by design, and are no leaks of ours for LeakSanitizer.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython3\nleak:_multiarray_umath\nleak:_umath\nleak:libcrypto.so\n";
}
