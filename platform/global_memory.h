// Global memory: zero-filled blocks handed around by handle (image transfers, capability
// containers, custom data). Lock gives the block's address; the handle stays valid until freed.
#pragma once

#include "platform/types.h"

#include <cstddef>

// A zero-filled block of bytes (at least 1 byte is reserved, so that a lock of an empty block
// still gives an address). nullptr with the last error set when memory runs out.
plat_hglobal plat_global_alloc(size_t bytes);
void* plat_global_lock(plat_hglobal block);
bool plat_global_unlock(plat_hglobal block);
// Frees the block, locked or not. false (and nothing freed) for a handle that is not live.
bool plat_global_free(plat_hglobal block);
// The size asked at allocation; 0 for a handle that is not live.
size_t plat_global_size(plat_hglobal block);
// How many blocks are live in the process: tests check that every block was freed.
size_t plat_global_live_count();
