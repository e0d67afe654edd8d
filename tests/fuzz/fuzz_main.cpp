// libFuzzer entry point of one fuzz target: runs the harness named by NUBILON_FUZZ_HARNESS and stops the run
// (a finding) when it reports a broken property.
#include <cstdio>
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string failure = fuzz::NUBILON_FUZZ_HARNESS(data, size);
  if (!failure.empty()) {
    std::fprintf(stderr, "fuzz harness: %s\n", failure.c_str());
    std::abort();
  }
  return 0;
}
