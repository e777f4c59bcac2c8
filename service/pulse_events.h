// The pulse state: the buffer of event lines for the reserving application's pulse stream, its
// lock and events. For now start-up and shutdown only.
#pragma once

#include "platform/types.h"
#include "service/http_server.h"

// Remembers hShutdown and the request queue and creates the pulse state: 0 or the failure code.
int init_pulse(plat_handle hShutdown, plat_http_queue queue, char* error);
void terminate_pulse();
