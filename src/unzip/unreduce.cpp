// Unreduce: decoder for the legacy PKZIP methods 2-5 (placeholder until the decoder lands).
#include "engine.h"
#include "unzip.h"

std::int32_t Unreduce(std::int32_t method) {
  (void)method;
  return UzMethodUnsupported;
}
