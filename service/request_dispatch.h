// Request dispatch and the lifecycle of the subsystems the requests use. For now the lifecycle
// only.
#pragma once

#include "platform/types.h"

#include <cstdint>

// Starts the subsystems (system values, text glyphs, the kits, the PDF reader and writer, the
// document store, the transfer stop event): 0 or the failing code with its text.
int initialise_subsystems(uint32_t twain_thread_id, plat_handle hProcessMessages, char* error);
void terminate_subsystems();
// Called by the TWAIN thread as it ends: ends a reservation that is still open.
void end_session_callback();
