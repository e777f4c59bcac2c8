#include "service/app_token.h"

#include "platform/clock.h"
#include "platform/error_text.h"
#include "platform/sync.h"
#include "platform/uuid_text.h"
#include "service/error_text.h"
#include "service/test_settings.h"

#include <cstring>
#include <ctime>
#include <new>
#include <vector>

namespace {

constexpr uint32_t k_token_lock_wait_ms = 5000;
constexpr int64_t k_default_limit_seconds = 300;

struct app_token {
  std::string app_name;
  std::string token;
  app_token_state_code state = app_token_state_code::unknown;
  int64_t created = 0;
  int64_t last_use = 0;
  // Requests of the reservation being served now: while there is one, the token is not idle.
  int in_use = 0;
};

plat_handle hTokenLock = nullptr;
plat_handle expiry_event = nullptr;
int64_t limit_seconds = k_default_limit_seconds;
std::vector<app_token> token_table;
app_token_clock token_clock = nullptr;

int64_t now_seconds() {
  if (token_clock != nullptr) return token_clock();
  return static_cast<int64_t>(std::time(nullptr));
}

int64_t limit_from_minutes(int minutes) {
  return minutes <= 0 ? k_default_limit_seconds : static_cast<int64_t>(minutes) * 60;
}

// The limit the expiry check applies; tests may shorten it (the answers keep the minutes).
int64_t expiry_limit_seconds() {
  int64_t cap = static_cast<int64_t>(test_inactive_seconds());
  return cap != 0 && cap < limit_seconds ? cap : limit_seconds;
}

bool lock_token_table() {
  return hTokenLock != nullptr &&
         plat_wait_one(hTokenLock, k_token_lock_wait_ms) == PLAT_WAIT_OBJECT_0;
}

void unlock_token_table() {
  plat_mutex_release(hTokenLock);
  plat_set_last_error(PLAT_ERR_SUCCESS);
}

app_token* find_app_token(const char* token) {
  for (auto& record : token_table)
    if (record.token == token) return &record;
  return nullptr;
}

// True when the token is idle past the limit by its last use but a request of its reservation is
// being served, so that it does not expire.
bool check_token_expiry(app_token& record) {
  if (record.state != app_token_state_code::active) return false;
  if (now_seconds() - record.last_use < expiry_limit_seconds()) return false;
  if (record.in_use > 0) return true;
  record.state = app_token_state_code::expired;
  if (expiry_event != nullptr) plat_event_set(expiry_event);
  return false;
}

// Renews the record's last use and makes it active; with the check, an idle one expires first.
// An expired reservation is over: renewing it would hand it back to an application that was
// already told goodbye.
int renew_token(app_token& record, bool check) {
  if (check) check_token_expiry(record);
  if (record.state == app_token_state_code::expired) return APP_TOKEN_EXPIRED;
  record.last_use = now_seconds();
  record.state = app_token_state_code::active;
  return 0;
}

// The first active record that is still active after its expiry check.
app_token* first_active_token() {
  for (auto& record : token_table) {
    check_token_expiry(record);
    if (record.state == app_token_state_code::active) return &record;
  }
  return nullptr;
}

// Runs change on the token's record under the lock: its result, 1000 for no such record, 1007
// without the lock.
template <class F>
int on_token_record(const char* token, F change) {
  if (token == nullptr) return APP_TOKEN_INVALID_PARAMETER;
  if (!lock_token_table()) return APP_TOKEN_NO_LOCK;
  app_token* record = find_app_token(token);
  int result = record != nullptr ? change(*record) : APP_TOKEN_INVALID_PARAMETER;
  unlock_token_table();
  return result;
}

void free_token_records() {
  token_table.clear();
  token_table.shrink_to_fit();
}

}  // namespace

void app_token_set_clock(app_token_clock clock) { token_clock = clock; }

int app_token_init(int minutes, plat_handle event, char* error) {
  if (hTokenLock != nullptr) return 0;
  hTokenLock = plat_mutex_create(false);
  if (hTokenLock == nullptr) {
    uint32_t code = plat_last_error();
    error_text_set(error, "app_token_init create mutext lock error (%ld) %s",
                   static_cast<long>(code), system_error_text(code));
    return static_cast<int>(code);
  }
  limit_seconds = limit_from_minutes(minutes);
  expiry_event = event;
  return 0;
}

void app_token_free() {
  if (hTokenLock != nullptr) plat_close_handle(hTokenLock);
  hTokenLock = nullptr;
  expiry_event = nullptr;
  free_token_records();
}

int app_token_create(const char* app_name, char* token, int size) {
  if (app_name == nullptr || app_name[0] == '\0' || token == nullptr || size <= 0)
    return APP_TOKEN_INVALID_PARAMETER;
  token[0] = '\0';
  if (app_token_have_active()) return APP_TOKEN_HAVE_ACTIVE;

  char uuid[PLAT_UUID_TEXT_SIZE];
  if (!plat_uuid_text(uuid, sizeof uuid)) return APP_TOKEN_UID_CREATE_ERROR;
  size_t length = std::strlen(uuid);
  if (static_cast<size_t>(size) < length + 1) return APP_TOKEN_BUFFER_SMALL;

  if (!lock_token_table()) return APP_TOKEN_NO_LOCK;
  int result = 0;
  try {
    int64_t now = now_seconds();
    if (token_table.size() == token_table.capacity())
      token_table.reserve(token_table.empty() ? 5 : token_table.size() * 2);
    token_table.push_back(app_token{app_name, uuid, app_token_state_code::created, now, now});
    std::memcpy(token, uuid, length + 1);
  } catch (const std::bad_alloc&) {
    result = APP_TOKEN_MEMORY_ERROR;
  }
  unlock_token_table();
  return result;
}

int app_token_activate(const char* token) {
  return on_token_record(token, [](app_token& record) {
    if (record.state != app_token_state_code::created) return APP_TOKEN_INVALID_STATE;
    record.state = app_token_state_code::active;
    record.last_use = now_seconds();
    return 0;
  });
}

int app_token_pulse(const char* token, bool skip_expiry_check) {
  return on_token_record(token, [skip_expiry_check](app_token& record) {
    return renew_token(record, !skip_expiry_check);
  });
}

int app_token_state(const char* token) {
  if (token == nullptr || !lock_token_table()) return 0;
  int state = 0;
  bool put_off = false;
  if (app_token* record = find_app_token(token); record != nullptr) {
    put_off = check_token_expiry(*record);
    state = static_cast<int>(record->state);
  }
  unlock_token_table();
  // Lets a test act once a reservation has outlasted its limit in the middle of a request.
  if (put_off) test_hold("expiry_put_off");
  return state;
}

int app_token_begin_use(const char* token) {
  return on_token_record(token, [](app_token& record) {
    int result = renew_token(record, true);
    if (result == 0) ++record.in_use;
    return result;
  });
}

int app_token_end_use(const char* token) {
  return on_token_record(token, [](app_token& record) {
    if (record.in_use > 0) --record.in_use;
    // The limit counts again from the end of the request.
    return renew_token(record, false);
  });
}

int app_token_release(const char* token) {
  return on_token_record(token, [](app_token& record) {
    token_table.erase(token_table.begin() + (&record - token_table.data()));
    return 0;
  });
}

bool app_token_have_active() {
  if (!lock_token_table()) return false;
  bool have = first_active_token() != nullptr;
  unlock_token_table();
  return have;
}

std::string app_token_active() {
  if (!lock_token_table()) return {};
  std::string text;
  if (app_token* record = first_active_token(); record != nullptr) text = record->token;
  unlock_token_table();
  return text;
}

std::string app_token_app_name() {
  if (!lock_token_table()) return {};
  std::string name;
  for (const auto& record : token_table) {
    if (record.state == app_token_state_code::active) {
      name = record.app_name;
      break;
    }
  }
  unlock_token_table();
  return name;
}

void app_token_set_timeout(int minutes) {
  if (!lock_token_table()) return;
  limit_seconds = limit_from_minutes(minutes);
  unlock_token_table();
}

int app_token_get_timeout() {
  if (!lock_token_table()) return static_cast<int>(limit_seconds / 60);
  int minutes = static_cast<int>(limit_seconds / 60);
  unlock_token_table();
  return minutes;
}

const char* app_token_error_name(int code) {
  switch (code) {
    case 0:
      return nullptr;
    case APP_TOKEN_INVALID_PARAMETER:
      return "Invalid Parameter";
    case APP_TOKEN_HAVE_ACTIVE:
      return "Have Active";
    case APP_TOKEN_MEMORY_ERROR:
      return "Memory Error";
    case APP_TOKEN_UID_CREATE_ERROR:
      return "UID Create Error";
    case APP_TOKEN_BUFFER_SMALL:
      return "Buffer Small";
    case APP_TOKEN_EXPIRED:
      return "Token Expired";
    case APP_TOKEN_INVALID_STATE:
      return "Token Invalid State";
    case APP_TOKEN_NO_LOCK:
      return "No Lock";
    default:
      return "Unknown Error";
  }
}
