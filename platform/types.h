// Handle types, wait results and the calling thread's last error: the vocabulary shared by every
// part of the platform layer.
#pragma once

#include <cstdint>

// Opaque handles. A kernel-object handle (event, mutex, thread, process, named event, folder
// watch) is a plat_handle; windows, global memory blocks and loaded modules have handles of
// their own kind and live in their own tables.
using plat_handle = struct plat_handle_tag*;
using plat_hwnd = struct plat_hwnd_tag*;
using plat_hglobal = struct plat_hglobal_tag*;
using plat_module = struct plat_module_tag*;

inline constexpr uint32_t PLAT_INFINITE = 0xFFFFFFFFu;

// Wait results: PLAT_WAIT_OBJECT_0 + i for the lowest signalled index i, or the index just past
// the handles when the thread's message queue has input.
inline constexpr uint32_t PLAT_WAIT_OBJECT_0 = 0;
inline constexpr uint32_t PLAT_WAIT_TIMEOUT = 258;
inline constexpr uint32_t PLAT_WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr uint32_t PLAT_MAXIMUM_WAIT_OBJECTS = 64;

// Exit code of a thread or process that is still running.
inline constexpr uint32_t PLAT_STILL_ACTIVE = 259;

// The calling thread's last error, a Windows error number (see error_text.h).
uint32_t plat_last_error();
void plat_set_last_error(uint32_t error);
