// Explode: decoder for the legacy PKZIP method (placeholder until the decoder lands).
#include "engine.h"
#include "unzip.h"

std::int32_t Explode() { return UzMethodUnsupported; }
