// The monitor process: keeps one child process running and watches the data folder for control
// files.
#pragma once

#include "platform/types.h"

// The monitor's exit code.
int run_monitor(const char* data_folder, plat_handle instance_event, plat_handle stop_event,
                plat_handle debugging_event);
