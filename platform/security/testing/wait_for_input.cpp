// Test helper: a program that runs until its standard input is closed, so tests can check it as a
// running process and end it when they are done.
#include <unistd.h>

int main() {
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
