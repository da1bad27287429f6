/*
 * Holds the process-wide scratchpad pointer, null until one is published.
 */
#include "runtime/abi/GuestAddress.h"

std::atomic<uint8_t*> activeScratchpad{nullptr};
