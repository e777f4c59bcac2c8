// Reservation tokens: the table of tokens handed to reserving applications, their states and the
// inactivity limit after which an active token expires.
//
// One table per process, guarded by one mutex (5000 ms wait; "No Lock" when it is not obtained).
// Expiry is lazy: a token is found expired by the next function that checks it. A token never
// expires while a request of its reservation is being served, however long that takes: the limit
// counts from the end of the last request (or the last pulse), not from its start.
#pragma once

#include "platform/types.h"

#include <cstdint>
#include <string>

inline constexpr int APP_TOKEN_INVALID_PARAMETER = 1000;
inline constexpr int APP_TOKEN_HAVE_ACTIVE = 1001;
inline constexpr int APP_TOKEN_MEMORY_ERROR = 1002;
inline constexpr int APP_TOKEN_UID_CREATE_ERROR = 1003;
inline constexpr int APP_TOKEN_BUFFER_SMALL = 1004;
inline constexpr int APP_TOKEN_EXPIRED = 1005;
inline constexpr int APP_TOKEN_INVALID_STATE = 1006;
inline constexpr int APP_TOKEN_NO_LOCK = 1007;

enum class app_token_state_code : int { unknown = 0, created = 1, active = 2, expired = 3 };

// Seconds since 1970-01-01 UTC. Tests replace the clock to step over the inactivity limit; nullptr
// restores the system clock.
using app_token_clock = int64_t (*)();
void app_token_set_clock(app_token_clock clock);

// Creates the lock unless it exists (then nothing changes) and sets the limit (minutes; 0 or less
// means 5) and the event set on every expiry (may be nullptr). 0 or the system error code.
int app_token_init(int minutes, plat_handle expiry_event, char* error);
void app_token_free();

// Creates a token (state created) for the application and copies its text into token.
int app_token_create(const char* app_name, char* token, int size);
int app_token_activate(const char* token);
// Renews the token's last use and makes a created token active. With the check, an active token
// idle beyond the limit expires and gives 1005; without it the check is skipped, but a token that
// is expired already stays expired and gives 1005 too.
int app_token_pulse(const char* token, bool skip_expiry_check);
// The token's state after the expiry check; 0 for an unknown token or without the lock.
int app_token_state(const char* token);
// Around each request of the reservation while it is served: begin renews the token as a pulse
// with the check does (1005 for an expired token, which is then not in use) and keeps it from
// expiring until the matching end, which renews it again. Uses nest. 0, 1000, 1005 or 1007.
int app_token_begin_use(const char* token);
int app_token_end_use(const char* token);
int app_token_release(const char* token);
bool app_token_have_active();
// Copies, so that they stay valid while another thread releases the record. Empty for none.
std::string app_token_active();
std::string app_token_app_name();

void app_token_set_timeout(int minutes);
int app_token_get_timeout();
// The name of a result code; nullptr for 0.
const char* app_token_error_name(int code);
