/*
 * Fills a service_config from defaults, the platform's URL reservations and an optional ini file.
 * read_config_ini resets the config, derives the ini folder, then sets the base path, collects
 * listen URLs and resolves the log folders, each able to fail, and last reads the log-life and
 * security settings, which fall back to defaults. read_ports_and_bindings walks the URL
 * reservations and keeps the http or https prefixes whose path equals the base path.
 * resolve_config_path joins a relative path to the ini folder and, for folders, proves write, read
 * and delete with a test file.
 */
#include "service/service_config.h"

#include "platform/error_text.h"
#include "platform/files.h"
#include "platform/ini_file.h"
#include "platform/sync.h"
#include "platform/url_reservations.h"
#include "platform/url_split.h"
#include "service/error_text.h"
#include "service/origins.h"

#include <strings.h>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

// Created, read back and deleted in each folder test_folder_access checks.
constexpr const char* k_test_file_name = "_t_e_s_t_f_i_l_e.txt";
// Starting size of the reservation query buffer; it grows when a record needs more.
constexpr uint32_t k_query_buffer_size = 8192;

// The member pointer lets one loop fill all three log-folder fields of the config.
struct log_folder_row {
  const char* relative;
  const char* what;  // in the failure text
  std::string service_config::*folder;
};

const log_folder_row k_log_folders[] = {
    {"./logs/http", "http", &service_config::http_log_folder},
    {"./logs/errors", "error", &service_config::error_log_folder},
    {"./logs/debug", "debug", &service_config::debug_log_folder},
};

// Returns false with text instead of letting bad_alloc escape; the buffer is zero-filled to the
// new size.
bool grow_query_buffer(std::vector<unsigned char>& buffer, uint32_t size, char* error) {
  try {
    buffer.assign(size, 0);
  } catch (const std::bad_alloc&) {
    error_text_set(error, "read_ports_and_bindings error allocating %d bytes",
                   static_cast<int>(size));
    return false;
  }
  return true;
}

}  // namespace

int read_config_ini(const char* ini_path, service_config* config, char* error) {
  if (error == nullptr) return 3;
  if (ini_path == nullptr || ini_path[0] == '\0' || config == nullptr) {
    error_text_set(error, "read_config_ini inifile == NULL || config == NULL");
    return 3;
  }
  // The config is reset first, so values from an earlier read never survive into this one.
  free_config(config);
  std::string ini_folder = ini_path;
  size_t slash = ini_folder.rfind('/');
  // "/etc/svc/config.ini" gives "/etc/svc"; a bare "config.ini" gives ".".
  ini_folder = slash == std::string::npos ? std::string(".") : ini_folder.substr(0, slash);
  plat_file_info info{};
  // Only an existing path that is not a folder is handed to the ini readers; otherwise they keep
  // defaults.
  bool ini_exists = plat_path_info(ini_path, &info) && !info.is_folder;

  // The base path must be set first: read_ports_and_bindings compares each reservation's path with
  // it.
  if (int result = read_inifile_baseurl(config, error); result != 0) return result;
  if (int result = read_ports_and_bindings(error, config); result != 0) return result;
  if (int result = read_log_paths(ini_folder.c_str(), config, error); result != 0) return result;
  // These two steps cannot fail, so they run last.
  read_loglife_settings(config, ini_exists ? ini_path : nullptr);
  read_security_settings(config, ini_exists ? ini_path : nullptr);
  return 0;
}

void read_security_settings(service_config* config, const char* ini_path) {
  // The default is set before the file check, so a missing ini file leaves it in place.
  config->allowed_origins = ORIGINS_DEFAULT;
  if (ini_path == nullptr) return;
  char list[ORIGINS_TEXT_SIZE];
  plat_ini_read_string("security", "allowed_origins", ORIGINS_DEFAULT, list, sizeof list, ini_path);
  config->allowed_origins = list;
}

int read_inifile_baseurl(service_config* config, char* error) {
  try {
    config->base_path = SERVICE_BASE_PATH;
  } catch (const std::bad_alloc&) {
    error_text_set(error, "read_inifile_baseurl error copying base url %s", SERVICE_BASE_PATH);
    return 2;
  }
  return 0;
}

int read_ports_and_bindings(char* error, service_config* config) {
  uint32_t size = k_query_buffer_size;
  std::vector<unsigned char> buffer;
  if (!grow_query_buffer(buffer, size, error)) return 2;
  // The index advances only after a record is used or skipped, so a grown buffer retries the same
  // record.
  for (uint32_t index = 0;;) {
    uint32_t needed = 0;
    uint32_t result = plat_http_query_url_reservation(index, buffer.data(), size, &needed);
    if (result == PLAT_ERR_NO_MORE_ITEMS) return 0;
    // Only a report of a larger need grows the buffer; an insufficient-buffer result with needed
    // not above size falls through to the error below.
    if (result == PLAT_ERR_INSUFFICIENT_BUFFER && needed > size) {
      // needed 10000 grows the buffer to 20000; a need above UINT32_MAX / 2 is used as is, since
      // doubling would overflow.
      size = needed > UINT32_MAX / 2 ? needed : needed * 2;
      if (!grow_query_buffer(buffer, size, error))
        return static_cast<int>(PLAT_ERR_NOT_ENOUGH_MEMORY);
      continue;  // the same record again
    }
    if (result != 0) {
      error_text_set(error, "read_ports_and_bindings : %d from HttpQueryServiceConfiguration",
                     static_cast<int>(result));
      return 1;
    }
    const auto* record = reinterpret_cast<const plat_url_reservation*>(buffer.data());
    // The prefix is bounded by its stored length rather than by a terminator.
    std::string_view prefix(record->prefix, record->prefix_length);
    plat_url_parts parts;
    uint32_t split = plat_url_split(prefix, parts);
    if (split == PLAT_ERR_INTERNET_UNRECOGNIZED_SCHEME) {
      ++index;  // neither http nor https: not ours
      continue;
    }
    if (split != 0) {
      error_text_set(error, "read_ports_and_bindings error %d from InternetCrackURL %.*s",
                     static_cast<int>(split), static_cast<int>(prefix.size()), prefix.data());
      return 1;
    }
    // Only reservations under the service's base path are kept, and a prefix already listed is
    // skipped.
    if (parts.path == config->base_path && !has_listen_url(config, prefix) &&
        add_listen_url(config, prefix) != 0) {
      error_text_set(error, "read_ports_and_bindings memory error adding binding. have %d urls",
                     static_cast<int>(config->listen_urls.size()));
      return 2;
    }
    ++index;
  }
}

int read_log_paths(const char* ini_folder, service_config* config, char* error) {
  for (const auto& row : k_log_folders) {
    // Receives resolve_config_path's failure text for the message below.
    char inner[512] = "";
    std::string path;
    if (!resolve_config_path(row.relative, ini_folder, inner, true, true, &path)) {
      error_text_set(error, "read_log_paths %s %s", row.what, inner);
      return 1;
    }
    config->*row.folder = std::move(path);
  }
  return 0;
}

bool resolve_config_path(const char* relative, const char* base_folder, char* error, bool is_folder,
                         bool create, std::string* path) {
  std::string_view rest = relative != nullptr ? relative : "";
  while (rest.starts_with("./")) rest.remove_prefix(2);
  std::string joined = base_folder != nullptr ? base_folder : "";
  if (joined.empty() || rest.starts_with("/")) {
    joined = rest;
  } else {
    if (joined.back() != '/') joined += '/';
    joined += rest;
  }
  // An empty result or one of CONFIG_MAX_PATH characters or more is rejected.
  if (joined.empty() || joined.size() >= CONFIG_MAX_PATH) {
    error_text_set(error, "%s : could not resolve file with base path %s",
                   relative != nullptr ? relative : "", base_folder != nullptr ? base_folder : "");
    return false;
  }
  if (is_folder) {
    bool exists = false, folder = false;
    probe_folder(joined.c_str(), &exists, &folder);
    if (!exists) {
      if (!create) {
        error_text_set(error, "%s : not a valid directory", joined.c_str());
        return false;
      }
      // The create result is not checked here; test_folder_access below fails if no folder exists.
      plat_create_folder(joined.c_str());
    }
    // The access test also runs on folders that already existed.
    if (!test_folder_access(joined.c_str())) {
      error_text_set(error, "%s : r-w-d permissions not available", joined.c_str());
      return false;
    }
  } else {
    // A file path only has to exist; it is not checked to be a regular file.
    plat_file_info info{};
    if (!plat_path_info(joined.c_str(), &info)) {
      error_text_set(error, "%s : file does not exist", joined.c_str());
      return false;
    }
  }
  try {
    *path = joined;
  } catch (const std::bad_alloc&) {
    error_text_set(error, "resolve_config_path Memory allocation failure %d bytes",
                   static_cast<int>(joined.size()));
    return false;
  }
  return true;
}

void probe_folder(const char* path, bool* exists, bool* is_folder) {
  plat_file_info info{};
  bool found = path != nullptr && plat_path_info(path, &info);
  *exists = found;
  *is_folder = found && info.is_folder;
}

// The test file holds the path text itself and must read back at full length. Success also needs
// the delete, so a folder without delete rights fails.
bool test_folder_access(const char* folder) {
  bool exists = false, is_folder = false;
  probe_folder(folder, &exists, &is_folder);
  if (!is_folder) return false;
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path += k_test_file_name;
  uint32_t length = static_cast<uint32_t>(path.size());
  {
    plat_unique_handle file(plat_file_open(path.c_str(), plat_file_access::write,
                                           plat_file_disposition::create_always, 0));
    uint32_t done = 0;
    if (!file || !plat_file_write(file.get(), path.data(), length, &done) || done != length)
      return false;
  }
  {
    plat_unique_handle file(plat_file_open(path.c_str(), plat_file_access::read,
                                           plat_file_disposition::open_existing, 0));
    std::string back(length, '\0');
    uint32_t done = 0;
    if (!file || !plat_file_read(file.get(), back.data(), length, &done) || done != length)
      return false;
  }
  return plat_delete_file(path.c_str());
}

void read_loglife_settings(service_config* config, const char* ini_path) {
  // Defaults are 7, 3 and 3 days, and the ini reads fall back to the same values.
  config->http_days_to_keep = 7;
  config->error_days_to_keep = 3;
  config->debug_days_to_keep = 3;
  if (ini_path == nullptr) return;
  config->http_days_to_keep = plat_ini_read_int("loglife", "http", 7, ini_path);
  config->error_days_to_keep = plat_ini_read_int("loglife", "error", 3, ini_path);
  config->debug_days_to_keep = plat_ini_read_int("loglife", "debug", 3, ini_path);
}

// "yes", "on" and "true" match in any case, "1" only exactly; "2", " yes" or null give 0.
int parse_truthy(const char* text) {
  if (text == nullptr) return 0;
  if (strcasecmp(text, "yes") == 0 || strcasecmp(text, "on") == 0 ||
      strcasecmp(text, "true") == 0 || std::strcmp(text, "1") == 0)
    return 1;
  return 0;
}

bool has_listen_url(const service_config* config, std::string_view url) {
  for (const auto& known : config->listen_urls)
    if (known == url) return true;
  return false;
}

int add_listen_url(service_config* config, std::string_view url) {
  try {
    // Capacity grows 5, 10, 20, doubling once full.
    if (config->listen_urls.size() == config->listen_urls.capacity())
      config->listen_urls.reserve(config->listen_urls.empty() ? 5 : config->listen_urls.size() * 2);
    config->listen_urls.emplace_back(url);
  } catch (const std::bad_alloc&) {
    return 2;
  }
  return 0;
}

// Resets every field to its default; a null config is ignored.
void free_config(service_config* config) {
  if (config != nullptr) *config = service_config{};
}
