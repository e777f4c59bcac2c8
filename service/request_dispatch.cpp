#include "service/request_dispatch.h"

int initialise_subsystems(uint32_t /*twain_thread_id*/, plat_handle /*hProcessMessages*/, char* /*error*/)
{
    return 0;
}

void terminate_subsystems()
{
}

void end_session_callback()
{
}
