// Threads: start, ids, handles that become signalled when the thread ends, exit codes, and giving
// up on a thread that does not end in time.
#pragma once

#include "platform/types.h"

using plat_thread_proc = uint32_t (*)(void* arg);

// Starts proc(arg) on a new thread. Returns a waitable handle (signalled once proc has returned)
// and, when thread_id is not NULL, the thread's id; nullptr with the last error set on failure.
plat_handle plat_thread_start(plat_thread_proc proc, void* arg, uint32_t* thread_id);

// The calling thread's id: never 0, unique for the life of the process; also for threads the
// layer did not start.
uint32_t plat_current_thread_id();

// The thread's exit code: PLAT_STILL_ACTIVE while it runs, then what its procedure returned.
bool plat_thread_exit_code(plat_handle thread, uint32_t* code);

// There is no safe way to kill a thread. A thread that did not end in time is marked abandoned
// and left to run on its own (its handle stays valid and still signals if it ever ends); the
// debugger output reports it. Returns false for an invalid handle, true otherwise (also when the
// thread had already ended, in which case nothing is done).
bool plat_thread_abandon(plat_handle thread);

void plat_sleep(uint32_t milliseconds);
