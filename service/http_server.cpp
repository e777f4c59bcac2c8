#include "service/http_server.h"

int initialise_http(http_init_data* data, char* error)
{
    if (error == nullptr)
        return 3;
    data->registered_count = 0;
    data->listener_thread = nullptr;
    data->processor_thread = nullptr;
    return 0;
}

void terminate_http(http_init_data* data)
{
    data->listener_thread = nullptr;
    data->processor_thread = nullptr;
}

plat_http_queue http_request_queue()
{
    return nullptr;
}
