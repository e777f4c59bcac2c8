// The service's side of its reading process (documents/reading_conversation.h): the import tasks
// have every file read there, never in the service. What a file costs is held by the system, not
// predicted: the process holds itself to the page budget in memory and to a processor time per
// step (the file's own work, or a page) under a cap for its life, the service measures each
// step's processor time itself too, whatever the process says or sets, and it waits for a process
// that does no work, or takes nothing it writes, at most READING_IDLE_WAIT_MS. A page that passes
// a limit ends the process and costs that page: it is posted with the limit it passed, and a new
// process goes on with the page after it. The file's own work that passes one costs the file. A
// process whose life's cap cannot give its next step its time ends, and a new one goes on from
// that step. The stop check ends the process at once; every other wait for it is bounded, and the
// waiting thread does its own work (the wait hook) throughout.
//
// One process serves the files of one import task in turn, until end_reading_process. The glue
// keeps one state for the whole service and no lock: only the import tasks on the TWAIN thread
// use it.
#pragma once

#include "documents/file_import.h"

#include <cstdint>

// Imports one file as import_one_file does, read in the reading process: the same results, pages
// and events, but that a failure other than the store's is the file's own (the process reads that
// file alone, within its limits): it is posted with its text for the step it ended in, and the
// result is 6, so that the task goes on with its next file. The pages come into the store through
// a file of their own (or memory where the temporary folder holds no unnamed files), a piece at a
// time. The store's codes as the store gave them; 1 with a text when the process cannot be started
// or set up, or when the stop check ended the work.
int import_file_apart(int method, const char* appref, const char* path, int max_pages, int* pages,
                      int* hit_max, const pdf_options* options, char* error);
// The task's files are over: its process ends, by the end of its conversation.
void end_reading_process();

// The check the waits for the process ask (none: never): true once the work they serve has ended
// (the reservation released, the service stopping), which ends the process at once and the import
// with 1.
void reading_set_stop_check(bool (*work_ended)());
// What the waiting thread does between its looks at the process (none: nothing): the TWAIN thread
// serves the requests it may serve meanwhile.
void reading_set_wait_hook(void (*hook)());

// Tests: the folder the process is started from (a test program does not lie beside it; nullptr:
// the executable's folder), how long the glue waits for a process that does no work (0: as the
// service waits), and the processor time of a step in seconds (0: as the service gives it).
void reading_set_process_folder_for_tests(const char* folder);
void reading_set_idle_wait_for_tests(uint32_t wait_ms);
void reading_set_step_processor_for_tests(uint32_t seconds);
