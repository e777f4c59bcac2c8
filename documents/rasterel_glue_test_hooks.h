// What tests change inside the rasteriser glue: the folder its rendering process is started from
// (a test program does not lie beside it), nullptr for the executable's folder again; and how long
// it waits for a process that does no work (0: as the service waits).
#pragma once

#include <cstdint>

void pdfraster_set_process_folder_for_tests(const char* folder);
void pdfraster_set_idle_wait_for_tests(uint32_t wait_ms);
