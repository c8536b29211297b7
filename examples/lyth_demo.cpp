// A short tour of what the libraries do.
#include <cstdio>

int main() {
  std::puts("lyth demo");
  return 0;
}
