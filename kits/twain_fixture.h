// The simulated scanners of the stand-in manager, as a JSON fixture describes them
// (QUILL_SCAN_TWAIN_FIXTURE), or the one built-in scanner with a feeder when there is none.
//
// {
//   "default": "name of the default source (else the first)",
//   "user_select": "a source name" | null (cancel) | [answers in turn; the last one stays],
//   "call_log": "/path/of/a/file",        // every call also appended there, one line each
//   "identity_getdefault_fails": false,   // DAT_IDENTITY MSG_GETDEFAULT fails (cc 1)
//   "sources": [{
//     "name": "...", "manufacturer": "...", "family": "...",
//     "feeder": true, "sheets": 3,        // a flatbed ("feeder": false) gives one page a batch
//     "count_unknown": false,             // pages left read 0xFFFF until the last one
//     "custom_data": true,                // CAP_CUSTOMDSDATA and DAT_CUSTOMDSDATA
//     "image": {"format": "rgb24", "width": 200, "height": 260, "header": 40, "top_down": false,
//               "resolution": 300},       // format and resolution default to the settings
//     "sheet_images": {"2": {...}},       // per sheet of a batch, counted from 1
//     "ui": ["scan", "set ICAP_PIXELTYPE 1", "ok", "cancel"],
//     "faults": ["pixelflavor_type", "getdefault_fails", "querysupport_enumeration",
//                "unknown_container", "customdata_empty", "customdata_refused",
//                "oversized_count", "unterminated_text", "customdata_flags_zero",
//                "enableds_checkstatus"],
//     "custom_data_blob": "bytes answered as custom data", "customdata_cc": 13,
//     "customdata_gate": {"open_event": "...", "waiting_event": "...", "ms": 30000},
//     "sheet_faults": [{"sheet": 2, "fault": "paperjam" | "cancel" | "endxfer_fails" (once) |
//                       "delay" | "gate", "ms": 50,
//                       "open_event": "Global\\Gate", "waiting_event": "Global\\Waiting"}]
//   }]
// }
//
// A "delay" holds the sheet's transfer for "ms". A "gate" sets the named event "waiting_event"
// once the sheet's transfer waits, then holds it until the named event "open_event" is set (at
// most "ms", 30000 when not given); a test holds both names (quill_scan_event hold) so that they
// outlive the stand-in's own handles. A "customdata_gate" holds the source's custom-data get the
// same way.
//
// The call log file: one line per call of the entry point, in the order received:
//   <DG>/<DAT>/<MSG> rc=<return code> cc=<condition code> state=<before>-><after>[ <extra>]
// with the triplet's names as the standard spells them (an unknown one as 0x hexadecimal), the
// manager's state for calls to the manager and the source's otherwise (0: no such source, or
// closed by the call), and the extra field name="<product name asked for>" for MSG_OPENDS,
// show_ui=<0|1> (as the application asked) for MSG_ENABLEDS, and the container the application
// gave for a capability's MSG_SET (sim_describe_container: "container=ONEVALUE type=FIX32
// items=[-101:0x8000]").
#pragma once

#include "kits/twain_dib.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

struct sim_image_config {
  std::optional<sim_dib_format> format;  // none: from the pixel type setting
  int32_t width = 200;
  int32_t height = 260;
  uint32_t header_size = 40;
  bool top_down = false;
  double resolution = 0;  // dots per inch, may be fractional; 0: from the resolution settings
};

enum class sim_sheet_fault_kind { paperjam, cancel, endxfer_fails, delay, gate };

struct sim_sheet_fault {
  int sheet;
  sim_sheet_fault_kind kind;
  int delay_ms;
  std::string open_event;     // gate: the transfer waits until this named event is set
  std::string waiting_event;  // gate: set once the transfer waits
};

inline constexpr int SIM_GATE_DEFAULT_MS = 30000;

struct sim_source_faults {
  bool pixelflavor_type = false;          // ICAP_PIXELFLAVOR current value answered as a UINT32
  bool getdefault_fails = false;          // every MSG_GETDEFAULT fails
  bool querysupport_enumeration = false;  // MSG_QUERYSUPPORT answers an enumeration
  bool unknown_container = false;         // MSG_GET answers a container of an unknown type
  bool customdata_empty = false;          // custom data of length 0
  bool customdata_refused = false;        // custom data get and set fail (customdata_cc)
  bool oversized_count = false;  // enumerations and arrays count more items than their block holds
  bool unterminated_text = false;      // CAP_AUTHOR's text fills its item without a terminator
  bool customdata_flags_zero = false;  // CAP_CUSTOMDSDATA answers a query with no operations
  bool enableds_checkstatus = false;   // needs its dialog: an enable without it answers
                                       // TWRC_CHECKSTATUS and shows the dialog
};

struct sim_source_config {
  std::string name;
  std::string manufacturer = "Quill";
  std::string family = "Simulated scanners";
  bool feeder = true;
  int sheets = 3;
  bool count_unknown = false;
  bool custom_data = true;
  sim_image_config image;
  std::map<int, sim_image_config> sheet_images;
  std::vector<std::string> ui_script;
  sim_source_faults faults;
  // Custom data: these bytes instead of the settings (a set replaces them), and the condition
  // code of a refusal.
  std::optional<std::string> custom_data_blob;
  int customdata_cc = 1;
  std::optional<sim_sheet_fault> customdata_gate;  // holds the custom-data get
  std::vector<sim_sheet_fault> sheet_faults;
};

struct sim_config {
  std::vector<sim_source_config> sources;
  std::string default_source;
  // Scripted answers of the user-select dialog: a name, or none for cancel.
  std::vector<std::optional<std::string>> user_select;
  std::string call_log;  // a file every call is appended to; empty: none
  bool identity_getdefault_fails = false;
};

// The built-in configuration: one scanner with a feeder of three sheets.
sim_config sim_builtin_config();
// Reads a fixture's text. false with a reason when it is not a valid fixture.
bool sim_parse_config(const std::string& text, sim_config* out, std::string* why);
