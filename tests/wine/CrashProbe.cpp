// Crashes on purpose (an access violation), for the test that a crash under
// the build's Wine ends the program instead of starting a debugger.
int main() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
}
