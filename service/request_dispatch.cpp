#include "service/request_dispatch.h"

#include "platform/sync.h"
#include "platform/threads.h"
#include "service/response_envelope.h"
#include "service/test_settings.h"

#include <mutex>

namespace {

std::mutex token_lock;
std::string current_token;

}  // namespace

void set_current_token(const char* token)
{
    std::lock_guard lock(token_lock);
    current_token = token != nullptr ? token : "";
}

std::string current_app_token()
{
    std::lock_guard lock(token_lock);
    return current_token;
}

void submit_request(submitted_request* request)
{
    request->context->twain_session = nullptr;
    request->response->twain_session = nullptr;
    request->status->method = request->method;
    if (uint32_t delay = test_method_delay_ms(); delay != 0)
        plat_sleep(delay);
    respond_not_implemented(request->status, request->response);
    prepare_jsonresponse_data_source(request->context, request->response);
    plat_event_set(request->done_event);
}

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
