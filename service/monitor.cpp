#include "service/monitor.h"

#include "platform/error_text.h"

int run_monitor(const char* /*data_folder*/, plat_handle /*instance_event*/, plat_handle /*stop_event*/,
                plat_handle /*debugging_event*/)
{
    // Until the monitor is written, the first instance starts no child.
    plat_debug_output("run_monitor: the monitor is not built yet; no child process is started\r\n");
    return 0;
}
