// The child's configuration, read once at start-up: where the three logs go and how long their
// files are kept, the addresses it listens on (the machine's URL reservations whose path is the
// base path) and the base path of the API.
//
// The ini file lies in the data folder, named after the executable with ".ini":
//   [options] debug=0      the monitor's debug switch (parse_truthy)
//   [loglife] http=7 error=3 debug=3   days to keep each log's files; 0 or less keeps every file
//   [security] allowed_origins=...      the web origins the service answers to (service/origins.h)
// A missing file means all defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr size_t CONFIG_MAX_PATH = 260;
inline constexpr const char* SERVICE_BASE_PATH = "/marlune/";

struct service_config {
  std::string http_log_folder;
  std::string error_log_folder;
  std::string debug_log_folder;
  int32_t http_days_to_keep = 0;
  int32_t error_days_to_keep = 0;
  int32_t debug_days_to_keep = 0;
  int debug = 0;  // set by the start-up to the state of the debugging event
  std::string base_path;
  std::vector<std::string> listen_urls;
  std::string allowed_origins;
};

inline constexpr size_t ORIGINS_TEXT_SIZE = 4096;

// 0; 1 (the listening URLs could not be read, a log folder fails); 2 (no memory); 3 (no error
// buffer, path or config).
int read_config_ini(const char* ini_path, service_config* config, char* error);
int read_inifile_baseurl(service_config* config, char* error);
// The reserved URL prefixes with the base path as their path, http or https, each text once.
int read_ports_and_bindings(char* error, service_config* config);
int read_log_paths(const char* ini_folder, service_config* config, char* error);
// The absolute path of relative (a leading "./" is dropped) below base_folder. A folder is
// created when missing if create is set, and must pass test_folder_access; a file must exist.
bool resolve_config_path(const char* relative, const char* base_folder, char* error, bool is_folder,
                         bool create, std::string* path);
void probe_folder(const char* path, bool* exists, bool* is_folder);
// Whether a file can be created, written, read back and deleted in folder.
bool test_folder_access(const char* folder);
void read_loglife_settings(service_config* config, const char* ini_path);
// Without an ini file, or without the key, the loopback default list.
void read_security_settings(service_config* config, const char* ini_path);
int parse_truthy(const char* text);
bool has_listen_url(const service_config* config, std::string_view url);
int add_listen_url(service_config* config, std::string_view url);
void free_config(service_config* config);
