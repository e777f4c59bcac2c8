#include "service/pulse_events.h"

int init_pulse(plat_handle /*hShutdown*/, plat_http_queue /*queue*/, char* /*error*/)
{
    return 0;
}

void terminate_pulse()
{
}
