#include "twain/twain_thread.h"

#include "platform/error_text.h"
#include "platform/messages.h"
#include "platform/session.h"
#include "platform/sync.h"
#include "service/error_text.h"
#include "service/test_settings.h"

#include <atomic>

namespace {

constexpr const char* WINDOW_CLASS = "W3TessivarWindow";
constexpr uint32_t LOOP_WAIT_MS = 1000;

plat_handle thread_hShutdown = nullptr;
std::atomic<bool> session_ending{false};

void end_of_session()
{
    session_ending = true;
    if (thread_hShutdown != nullptr)
        plat_event_set(thread_hShutdown);
}

intptr_t twain_wnd_proc(plat_hwnd hwnd, uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    switch (message) {
    case PLAT_WM_CLOSE:
        if (!session_ending)
            return 0;
        break;
    case PLAT_WM_ENDSESSION:
        end_of_session();
        break;
    default:
        break;
    }
    return plat_default_window_proc(hwnd, message, wparam, lparam);
}

void drain_queue()
{
    plat_msg msg{};
    while (plat_peek_message(&msg, nullptr, true))
        plat_dispatch_message(&msg);
}

}  // namespace

uint32_t twain_thread(void* arg)
{
    auto* block = static_cast<twain_thread_start_block*>(arg);
    thread_hShutdown = block->hShutdown;

    plat_window_class window_class{WINDOW_CLASS, twain_wnd_proc, 0};
    plat_register_class(&window_class);
    plat_hwnd window = plat_create_window(WINDOW_CLASS, "", 0, 0, 0, 100, 100, nullptr, nullptr);
    if (window == nullptr) {
        uint32_t code = plat_last_error();
        error_text_set(block->error, "twain_thread creating window error (%ld) %s", static_cast<long>(code),
                       system_error_text(code));
        plat_debug_output(block->error);
        plat_debug_output("\r\n");
        return 0;
    }
    // A session end that arrived before the window existed reached no window.
    if (plat_session_end_signalled())
        end_of_session();
    if (!test_twain_never_starts())
        plat_event_set(block->hStarted);

    plat_handle waits[] = {block->hShutdown};
    for (;;) {
        uint32_t r = plat_wait_any_or_queue(waits, LOOP_WAIT_MS);
        if (r == PLAT_WAIT_OBJECT_0 || r == PLAT_WAIT_FAILED)
            break;
        drain_queue();
    }

    if (!session_ending) {
        plat_destroy_window(window);
        plat_post_quit_message(0);
        plat_msg msg{};
        while (plat_get_message(&msg, nullptr) > 0) {
        }
    }
    if (block->end_session_callback != nullptr)
        block->end_session_callback();
    thread_hShutdown = nullptr;
    return 0;
}

bool twain_session_ending()
{
    return session_ending;
}
