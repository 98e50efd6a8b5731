#include <unistd.h>

#include "program.h"

int main(int argc, char** argv) {
  int status = kelvane::vistrel::runMain(argc, argv);
  // Requests still running are abandoned, as the protocol allows.
  _exit(status);
}
