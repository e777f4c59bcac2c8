#include "service/winmain.h"

#include "documents/file_dialogs.h"
#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/known_folders.h"
#include "platform/named_event.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/sync.h"
#include "platform/threads.h"
#include "service/app_token.h"
#include "service/error_text.h"
#include "service/http_server.h"
#include "service/logs.h"
#include "service/monitor.h"
#include "service/pulse_events.h"
#include "service/request_dispatch.h"
#include "service/test_settings.h"
#include "twain/twain_thread.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* k_instance_event = "Global\\w3TessivarTwain";
constexpr const char* k_stop_event = "Global\\QuillScanStop";
constexpr const char* k_child_event = "Global\\QuillScanChild";
constexpr const char* k_debugging_event = "Global\\QuillScanDebugging";
constexpr int k_token_minutes = 5;
constexpr uint32_t k_twain_start_wait_ms = 60000;
constexpr uint32_t k_pulse_stop_wait_ms = 60000;
constexpr uint32_t k_error_resource_type_not_found = 1813;
constexpr size_t k_max_version_length = 127;

char version_text[VERSION_TEXT_SIZE];
plat_module instance_handle = nullptr;

// The handles WinMain owns for the life of the process.
struct main_handles {
  plat_handle instance_event = nullptr;
  plat_handle stop_event = nullptr;
  plat_handle child_event = nullptr;
  plat_handle debugging_event = nullptr;
  plat_handle hShutdown = nullptr;
  plat_handle hStartListening = nullptr;
  plat_handle hProcessMessages = nullptr;
  plat_handle hStarted = nullptr;
};
main_handles handles;

void close_event(plat_handle& handle) {
  if (handle != nullptr) plat_close_handle(handle);
  handle = nullptr;
}

void debug_line(const char* text) {
  std::string line = text;
  line += "\r\n";
  plat_debug_output(line.c_str());
}

int create_instance_event(char* error, bool* existed) {
  handles.instance_event =
      create_named_event(k_instance_event, true, false, "w3TessivarTwain", error, existed);
  return handles.instance_event != nullptr ? 0 : 1;
}

int create_stop_event(char* error) {
  handles.stop_event = create_named_event(k_stop_event, true, false, "hStop", error);
  return handles.stop_event != nullptr ? 0 : 1;
}

int create_child_event(char* error, bool* existed) {
  handles.child_event = create_named_event(k_child_event, true, false, "hChild", error, existed);
  return handles.child_event != nullptr ? 0 : 1;
}

int create_child_events(char* error) {
  struct row {
    plat_handle* handle;
    const char* short_name;
  };
  const row rows[] = {
      {&handles.hShutdown, "hShutdown"},
      {&handles.hStartListening, "hStartListening"},
      {&handles.hProcessMessages, "hProcessMessages"},
      {&handles.hStarted, "hStarted"},
  };
  for (const auto& r : rows) {
    *r.handle = plat_event_create(true, false);
    if (*r.handle == nullptr) {
      uint32_t code = plat_last_error();
      error_text_set(error, "WinMain error creating event %s (%ld) %s", r.short_name,
                     static_cast<long>(code), system_error_text(code));
      return 1;
    }
  }
  return 0;
}

// The child's stages; each one that completed is undone at shutdown, in reverse.
enum child_stage : int {
  STAGE_NONE = 0,
  STAGE_TOKENS = 1,
  STAGE_HTTP = 2,
  STAGE_ACCESS_LOG = 3,
  STAGE_PULSE = 4,
  STAGE_TWAIN_THREAD = 5,
  STAGE_SUBSYSTEMS = 6,
};

struct child_run {
  service_config config;
  http_init_data http{};
  twain_thread_start_block start_block{};
  plat_handle twain_thread = nullptr;
  uint32_t twain_thread_id = 0;
  bool twain_thread_abandoned = false;
  int completed = STAGE_NONE;
  bool logs_open = false;
};

// Shutdown order: nothing new is taken (hShutdown ends the pulse stream and the TWAIN thread's
// loop, the processor stops after the request in work, whose done event the TWAIN thread sets
// even when it drops it), the pulse stream sends its last chunk while the queue is still open,
// and only then are the threads' shared states freed.
void shutdown_child(child_run& run) {
  if (handles.hShutdown != nullptr) plat_event_set(handles.hShutdown);
  // A file dialog that shows holds the TWAIN thread: it is cancelled so that the thread sees the
  // shutdown.
  close_file_dialog();
  if (run.completed >= STAGE_HTTP) stop_request_processing(&run.http);
  if (run.completed >= STAGE_PULSE) wait_pulse_thread_end(long_wait_ms(k_pulse_stop_wait_ms));
  if (run.twain_thread != nullptr) {
    // A thread given up on may never end; it gets one more bounded wait, then the process
    // goes on without it.
    plat_wait_one(run.twain_thread,
                  run.twain_thread_abandoned ? long_wait_ms(k_twain_start_wait_ms) : PLAT_INFINITE);
  }
  if (run.completed >= STAGE_SUBSYSTEMS) terminate_subsystems();
  close_event(run.twain_thread);
  if (run.completed >= STAGE_HTTP) terminate_http(&run.http);
  if (run.completed >= STAGE_PULSE) terminate_pulse();
  if (run.completed >= STAGE_ACCESS_LOG) close_http_logging();
  if (run.completed >= STAGE_TOKENS) app_token_free();
  close_event(handles.hStarted);
  if (run.logs_open) {
    close_error_logging();
    close_debug_logging();
  }
  close_event(handles.debugging_event);
  close_event(handles.hShutdown);
  close_event(handles.hStartListening);
  close_event(handles.hProcessMessages);
  free_config(&run.config);
}

// Stages 1 to 6 and the start of listening; false when one failed (its text was reported).
bool start_child(child_run& run, const std::string& data_folder, char* error) {
  if (read_child_config(data_folder.c_str(), &run.config, error) != 0) {
    report_main_error(error);
    return false;
  }
  handles.debugging_event =
      create_named_event(k_debugging_event, true, false, "QuillScanDebugging", error);
  if (handles.debugging_event == nullptr) {
    report_main_error(error);
    return false;
  }
  run.config.debug = plat_wait_one(handles.debugging_event, 0) == PLAT_WAIT_OBJECT_0 ? 1 : 0;

  if (init_debug_logging(run.config.debug_log_folder.c_str(), run.config.debug_days_to_keep,
                         handles.debugging_event, error) != 0) {
    report_main_error(error);
    return false;
  }
  if (init_error_logging(run.config.error_log_folder.c_str(), run.config.error_days_to_keep,
                         error) != 0) {
    report_main_error(error);
    close_debug_logging();
    return false;
  }
  run.logs_open = true;
  if (create_child_events(error) != 0) {
    report_main_error(error);
    return false;
  }

  if (app_token_init(k_token_minutes, nullptr, error) != 0) {
    report_main_error(error);
    return false;
  }
  run.completed = STAGE_TOKENS;

  run.http.urls = run.config.listen_urls.data();
  run.http.url_count = static_cast<int>(run.config.listen_urls.size());
  run.http.base_path = run.config.base_path.c_str();
  run.http.h_start = handles.hStartListening;
  run.http.allowed_origins = run.config.allowed_origins.c_str();
  if (initialise_http(&run.http, error) != 0) {
    report_main_error(error);
    return false;
  }
  run.completed = STAGE_HTTP;

  if (init_http_logging(run.config.http_log_folder.c_str(), run.config.http_days_to_keep, error) !=
      0) {
    report_main_error(error);
    return false;
  }
  run.completed = STAGE_ACCESS_LOG;

  if (init_pulse(handles.hShutdown, http_request_queue(), error) != 0) {
    report_main_error(error);
    return false;
  }
  run.completed = STAGE_PULSE;

  run.start_block.hStarted = handles.hStarted;
  run.start_block.hShutdown = handles.hShutdown;
  run.start_block.hProcessMessages = handles.hProcessMessages;
  run.start_block.error[0] = '\0';
  run.start_block.end_session_callback = end_session_callback;
  run.twain_thread = plat_thread_start(twain_thread, &run.start_block, &run.twain_thread_id);
  if (run.twain_thread == nullptr) {
    uint32_t code = plat_last_error();
    error_text_set(run.start_block.error, "WinMain error creating twain thread (%ld) %s",
                   static_cast<long>(code), system_error_text(code));
    report_main_error(run.start_block.error);
    return false;
  }
  run.completed = STAGE_TWAIN_THREAD;

  plat_handle start_waits[] = {handles.hStarted, run.twain_thread};
  uint32_t r = plat_wait_any(start_waits, long_wait_ms(k_twain_start_wait_ms));
  if (r != PLAT_WAIT_OBJECT_0) {
    // A thread that ended says why in its start block.
    if (r == PLAT_WAIT_OBJECT_0 + 1 && run.start_block.error[0] != '\0')
      report_main_error(run.start_block.error);
    report_main_error("timed out waiting for twain thread to start");
    if (r != PLAT_WAIT_OBJECT_0 + 1) {
      plat_thread_abandon(run.twain_thread);
      run.twain_thread_abandoned = true;
    }
    return false;
  }
  close_event(handles.hStarted);

  if (initialise_subsystems(run.twain_thread_id, handles.hProcessMessages, error) != 0) {
    report_main_error(error);
    return false;
  }
  run.completed = STAGE_SUBSYSTEMS;
  plat_event_set(handles.hStartListening);
  return true;
}

// Waits for a server thread or the TWAIN thread to end, or for the stop event or the end of the
// session. The end of the session is seen here as well as by the TWAIN thread's window: a thread
// busy with an import task holds its messages until the task is over, and the shutdown that
// follows stops the task as the stop event does.
int child_main_wait(const child_run& run) {
  std::vector<plat_handle> waits;
  if (run.http.listener_thread != nullptr) waits.push_back(run.http.listener_thread);
  if (run.http.processor_thread != nullptr) waits.push_back(run.http.processor_thread);
  waits.push_back(run.twain_thread);
  const size_t stop_index = waits.size();
  waits.push_back(handles.stop_event);
  if (plat_handle session_end = plat_session_end_event(); session_end != nullptr)
    waits.push_back(session_end);
  uint32_t r = plat_wait_any(waits, PLAT_INFINITE);
  // Ending now, the child has no more to hear of its monitor's end, which may come again as the
  // monitor's threads end one after another, and must not cut its shutdown short.
  plat_process_untie();
  if (r == PLAT_WAIT_OBJECT_0 + stop_index || r == PLAT_WAIT_OBJECT_0 + stop_index + 1 ||
      twain_session_ending())
    return EXIT_STOPPED;
  return EXIT_THREAD_ENDED;
}

int run_child(const std::string& data_folder, char* error) {
  debug_line("child process quill scan");
  bool existed = false;
  if (create_child_event(error, &existed) != 0) {
    debug_line(error);
    return EXIT_NO_EVENT;
  }
  if (existed) {
    // Said to whoever started it, logs or not: otherwise the program just ends.
    std::fprintf(stderr,
                 "quill_scan: another quill_scan is already serving (\"%s\" exists); this one "
                 "ends with exit code %d\n",
                 k_child_event, EXIT_CHILD_RUNS);
    return EXIT_CHILD_RUNS;
  }
  // libcurl's global state is set up once, before any thread that may transfer exists.
  if (CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    error_text_set(error, "run_child error %d from curl_global_init", static_cast<int>(rc));
    debug_line(error);
    return EXIT_START_FAILED;
  }

  child_run run;
  int exit_code = EXIT_START_FAILED;
  if (start_child(run, data_folder, error)) exit_code = child_main_wait(run);
  shutdown_child(run);
  curl_global_cleanup();
  return exit_code;
}

int run_monitor_role(const std::string& data_folder, char* error) {
  debug_line("monitor process quill scan");
  handles.debugging_event =
      create_named_event(k_debugging_event, true, false, "QuillScanDebugging", error);
  if (handles.debugging_event == nullptr) {
    debug_line(error);
    return EXIT_NO_EVENT;
  }
  int exit_code = run_monitor(data_folder.c_str(), handles.instance_event, handles.stop_event,
                              handles.debugging_event);
  close_event(handles.debugging_event);
  return exit_code;
}

int run_roles(plat_module instance, char* error) {
  std::string data_folder;
  if (create_data_folders(&data_folder, error) != 0) {
    debug_line(error);
    return EXIT_NO_DATA_FOLDER;
  }
  if (int result = get_file_version(nullptr, version_text, sizeof version_text); result != 0) {
    error_text_set(error, "get_file_version error %d", result);
    debug_line(error);
    return EXIT_NO_VERSION;
  }
  instance_handle = instance;
  bool is_child = false;
  if (create_instance_event(error, &is_child) != 0) {
    debug_line(error);
    return EXIT_NO_EVENT;
  }
  int exit_code = EXIT_NO_EVENT;
  if (create_stop_event(error) != 0) {
    debug_line(error);
  } else {
    exit_code = is_child ? run_child(data_folder, error) : run_monitor_role(data_folder, error);
  }
  close_event(handles.stop_event);
  close_event(handles.child_event);
  close_event(handles.instance_event);
  return exit_code;
}

}  // namespace

int create_data_folders(std::string* folder, char* error) {
  std::string appdata;
  if (!plat_local_appdata_folder(&appdata)) {
    uint32_t code = plat_last_error();
    error_text_set(error, "SHGetKnownFolderPath error (%ld) %s", static_cast<long>(code),
                   system_error_text(code));
    return 1;
  }
  std::string data = appdata + "/quill_scan";
  const std::string paths[] = {data, data + "/logs", data + "/logs/debug", data + "/logs/errors",
                               data + "/logs/http"};
  for (const auto& path : paths) {
    uint32_t code = PLAT_ERR_SUCCESS;
    if (path.size() >= CONFIG_MAX_PATH)
      code = PLAT_ERR_FILENAME_EXCED_RANGE;
    else if (!plat_create_folder(path.c_str()))
      code = plat_last_error();
    // Whatever stands at an existing path is kept here; the log folders' access test tells a
    // file from a usable folder later.
    if (code != PLAT_ERR_SUCCESS && code != PLAT_ERR_ALREADY_EXISTS) {
      error_text_set(error, "CreateDirectoryA %s error (%ld) %s", path.c_str(),
                     static_cast<long>(code), system_error_text(code));
      return 1;
    }
  }
  *folder = data;
  return 0;
}

int get_file_version(const char* file, char* text, int size) {
  if (text == nullptr || size <= 0) return 22;
  text[0] = '\0';
  if (file != nullptr) {
    // Only the executable carries a version here; any other file has none to read.
    plat_file_info info{};
    if (!plat_path_info(file, &info)) return static_cast<int>(plat_last_error());
    return static_cast<int>(k_error_resource_type_not_found);
  }
  std::string version = plat_executable_version_text();
  if (version.size() > k_max_version_length || version.size() >= static_cast<size_t>(size))
    return 22;
  std::memcpy(text, version.c_str(), version.size() + 1);
  return 0;
}

plat_handle create_named_event(const char* name, bool /*manual_reset*/, bool initially_set,
                               const char* short_name, char* error, bool* existed) {
  // Named events are manual-reset events.
  bool found = false;
  plat_handle event = plat_named_event_create(name, initially_set, &found);
  if (event == nullptr) {
    uint32_t code = plat_last_error();
    error_text_set(error, "WinMain error creating event %s (%ld) %s", short_name,
                   static_cast<long>(code), system_error_text(code));
    return nullptr;
  }
  if (existed != nullptr) *existed = found;
  return event;
}

int read_child_config(const char* data_folder, service_config* config, char* error) {
  std::string ini_path = std::string(data_folder) + "/" + plat_executable_base_name() + ".ini";
  return read_config_ini(ini_path.c_str(), config, error);
}

const char* service_version_text() { return version_text; }

plat_module service_instance() { return instance_handle; }

void log_error_line(const char* component, const char* function, const char* text) {
  std::string line = "Error : ";
  line += function != nullptr ? function : "";
  line += "\r\n";
  line += text != nullptr ? text : "";
  line += "\r\n";
  plat_debug_output(line.c_str());
  write_error_log(component, function, text);
}

void report_main_error(const char* text) {
  debug_line(text != nullptr ? text : "");
  write_error_log("main", "main", text);
}

int WinMain(plat_module instance, plat_module /*previous_instance*/, const char* /*command_line*/,
            int /*show*/) {
  char error[ERROR_TEXT_SIZE] = "";
  // From the start, so that the end of the session never finds the default handlers.
  plat_session_watch_start();
  int exit_code = run_roles(instance, error);
  plat_session_watch_stop();
  return exit_code;
}
