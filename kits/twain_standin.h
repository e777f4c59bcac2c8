// The stand-in TWAIN Data Source Manager (libtwain_32.so): DSM_Entry, plus a small in-process
// interface through which tests configure the simulated scanners, read the log of the calls the
// manager received, and make a source raise an event. Tests look these functions up in the
// loaded library by name, so that they talk to the same instance as the code under test.
#pragma once

#include <cstddef>
#include <cstdint>

// The window message through which the sources announce their events to the application's
// window (wparam: the source's identity Id; lparam: the event's number).
inline constexpr uint32_t TWAIN_STANDIN_EVENT_MESSAGE = 0x8300;

struct twain_standin_call {
  uint32_t dg;
  uint16_t dat;
  uint16_t msg;
  uint32_t dest_id;  // 0 for the manager itself
  uint16_t rc;
  uint16_t cc;           // condition code the call left (0 on success)
  int32_t state_before;  // the manager's state for manager calls, else the source's (0: none)
  int32_t state_after;
};

extern "C" {
// Replaces the configuration with a fixture's JSON text (nullptr: back to QUILL_SCAN_TWAIN_FIXTURE
// or the built-in scanner). 0; 22 for a text that is not a valid fixture; 16 while a source is
// enabled. Sources already open keep their settings.
int twain_standin_configure(const char* fixture_json);
size_t twain_standin_call_count();
// 0, or 22 when there is no such entry.
int twain_standin_call_at(size_t index, twain_standin_call* out);
void twain_standin_clear_log();
// Makes the open source of that product name (nullptr: the first) post an event as its device
// would: MSG_XFERREADY, MSG_CLOSEDSREQ, MSG_CLOSEDSOK or MSG_DEVICEEVENT. 0; 22 for no such
// source or message; 16 when the source is not enabled.
int twain_standin_trigger_event(const char* product_name, uint16_t twain_message);
}

using twain_standin_configure_fn = int (*)(const char*);
using twain_standin_call_count_fn = size_t (*)();
using twain_standin_call_at_fn = int (*)(size_t, twain_standin_call*);
using twain_standin_clear_log_fn = void (*)();
using twain_standin_trigger_event_fn = int (*)(const char*, uint16_t);
