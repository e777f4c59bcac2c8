// The TWAIN thread: owns the hidden window through which the end of the session arrives, and
// (to come) the TWAIN session, the tray icon, the file dialogs and the import tasks.
#pragma once

#include "platform/types.h"

#include <cstddef>

inline constexpr size_t TWAIN_ERROR_TEXT_SIZE = 512;

// Owned by the child's main thread; the TWAIN thread reads and writes it.
struct twain_thread_start_block {
    plat_handle hStarted;   // set by the thread when it is ready
    plat_handle hShutdown;  // manual reset; set at shutdown
    plat_handle hProcessMessages;
    char error[TWAIN_ERROR_TEXT_SIZE];  // why the thread ended without setting hStarted
    void (*end_session_callback)();     // may be null; called once as the thread ends
};

// The thread procedure; returns 0.
uint32_t twain_thread(void* start_block);
// Whether the hidden window received the end of the session.
bool twain_session_ending();
