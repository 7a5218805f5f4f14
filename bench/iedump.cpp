// iedump: see iedumpcore.h.
#include <iostream>
#include <string>
#include <vector>

#include "iedumpcore.h"

int main(int argc, char** argv) {
  std::vector<std::string> Args(argv + 1, argv + argc);
  return IEDumpRun(Args, std::cout, std::cerr);
}
