// The process entry of quill_scan and what both of its roles share.
//
// The first instance becomes the monitor, which keeps a second instance running as its child;
// the child serves the HTTP API. Exit codes:
//   0 child stopped through "Global\QuillScanStop", or the session ended
//   1 child: a start-up stage failed        2 child: a server or the TWAIN thread ended by itself
//   3 another child already runs            4 a named event could not be created
//   5 the data folder or a log folder could not be created
//   6 the version text could not be read    (the monitor's own codes: see monitor.h)
#pragma once

#include "platform/types.h"
#include "service/service_config.h"

#include <cstdint>
#include <string>

inline constexpr int EXIT_STOPPED = 0;
inline constexpr int EXIT_START_FAILED = 1;
inline constexpr int EXIT_THREAD_ENDED = 2;
inline constexpr int EXIT_CHILD_RUNS = 3;
inline constexpr int EXIT_NO_EVENT = 4;
inline constexpr int EXIT_NO_DATA_FOLDER = 5;
inline constexpr int EXIT_NO_VERSION = 6;

inline constexpr size_t VERSION_TEXT_SIZE = 128;

// The command line is not read; the instance handle is kept for resources and window classes.
int WinMain(plat_module instance, plat_module previous_instance, const char* command_line,
            int show);

// The data folder (local application data + "/quill_scan") and its log folders; a folder that
// exists already is kept. 0 or 1 with the text.
int create_data_folders(std::string* folder, char* error);
// The version "major.minor.build.revision" of file, or of this executable when file is nullptr.
// 0; 22 (no buffer, size not positive, a text that does not fit); or the system error code.
int get_file_version(const char* file, char* text, int size);
// Creates the named event, or opens it when it exists (*existed tells which, when given).
// Failure: "WinMain error creating event <short name> (code) text", nullptr.
plat_handle create_named_event(const char* name, bool manual_reset, bool initially_set,
                               const char* short_name, char* error, bool* existed = nullptr);
int read_child_config(const char* data_folder, service_config* config, char* error);

// The version text read at start-up.
const char* service_version_text();
plat_module service_instance();

// The one way every subsystem reports a failure: debugger output, then the error log.
void log_error_line(const char* component, const char* function, const char* text);
void report_main_error(const char* text);
