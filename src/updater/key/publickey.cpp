// The publisher's public key this program takes update lists from: fixed when the program is built.
#include "verify.h"

#ifndef NUBILON_UPDATE_PUBLIC_KEY
#error "NUBILON_UPDATE_PUBLIC_KEY must be defined (empty for a program that takes unsigned lists)"
#endif

const char* UpdatePublicKey() { return NUBILON_UPDATE_PUBLIC_KEY; }
