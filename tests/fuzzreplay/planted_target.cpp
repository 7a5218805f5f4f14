// A fuzz target with faults planted behind the first byte of its input, for
// the test of the replay main: each input chooses the fault it shows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {
volatile int gSink;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  if (Size == 0) return 0;
  switch (Data[0]) {
    case 'R':  // a read past the end of the input
      gSink = Data[Size];
      break;
    case 'L': {  // memory left unreachable
      char* P = new char[100];
      std::memcpy(P, Data, Size < 100 ? Size : 100);
      gSink = P[0];
      P = nullptr;
      break;
    }
    case 'A': {  // one allocation of 3 GB
      std::vector<char> V(size_t(3) << 30);
      gSink = V[1];
      break;
    }
    case 'T':  // never ends
      for (;;) gSink = gSink + 1 - 1;
    case 'M': {  // 400 MB resident, held until the run is ended
      std::vector<char*> Blocks;
      for (int i = 0; i < 40; ++i) {
        char* B = static_cast<char*>(std::malloc(10 << 20));
        std::memset(B, 1, 10 << 20);
        Blocks.push_back(B);
      }
      for (;;) gSink = Blocks[0][0];
    }
    default:
      break;
  }
  return 0;
}
