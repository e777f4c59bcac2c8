// Named events ("Global\QuillScanStop"): manual-reset events that every process of the user shares
// by name.
//
// Each name is one file in the IPC folder holding the state ('0' or '1'). Every process that has
// the name open keeps a shared lock on the file, so the name exists exactly while a live process
// holds it: a process killed with SIGKILL drops its lock with its descriptors, and the next
// creator finds no holder, starts the event afresh and is told that it did not exist. Set and
// reset write the state; one watcher thread per process sees those writes (inotify) and wakes the
// process's waiters, so a change made by another process is seen within a few milliseconds.
//
// The handles are kernel-object handles: plat_event_set, plat_event_reset, plat_wait_one,
// plat_wait_any, plat_wait_any_or_queue and plat_close_handle take them with local events,
// threads and processes. A zero-timeout wait reads the state without changing it.
#pragma once

#include "platform/types.h"

#include <string>

// Creates the event, or opens it when a live process holds the name already. *existed (when
// given) tells which; the last error is then PLAT_ERR_ALREADY_EXISTS or PLAT_ERR_SUCCESS, as the
// system's event creation leaves it. initially_set applies only to a new event. nullptr with the
// last error set on failure (PLAT_ERR_INVALID_PARAMETER for an empty name,
// PLAT_ERR_FILENAME_EXCED_RANGE for a name longer than 260 characters, the IPC folder's errors).
plat_handle plat_named_event_create(const char* name, bool initially_set, bool* existed);

// Opens an event that a live process holds; PLAT_ERR_FILE_NOT_FOUND when none does.
plat_handle plat_named_event_open(const char* name);

// The IPC folder: QUILL_SCAN_IPC_DIR, else $XDG_RUNTIME_DIR/quill_scan, else
// /tmp/quill_scan-<uid>. Created (mode 0700) when missing; refused with PLAT_ERR_ACCESS_DENIED
// when it is not a folder of the user's own that only the user can write to, since whoever can
// write there could forge or remove the user's events.
bool plat_ipc_folder(std::string* folder);
