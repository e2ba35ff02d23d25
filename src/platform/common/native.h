#pragma once
// The layer's own native.h, for the code in common/ that works on the system's own forms: each
// includes its system's headers, then what common/ shares of them.
#if defined(_WIN32)
#include "platform/windows/native.h"
#else
#include "platform/linux/native.h"
#endif
