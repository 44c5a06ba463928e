// Leaks one block on purpose. CTest expects LeakSanitizer to report it, which
// shows that leak checking is active in the sanitizer build and so that a
// clean run of the other tests means they leak nothing.
#include <cstdio>
#include <cstdlib>

void* volatile leaked = nullptr;

int main() {
  leaked = std::malloc(64);
  leaked = nullptr;  // the only pointer is gone: a definite leak
  std::puts("leaked 64 bytes");
  return 0;
}
