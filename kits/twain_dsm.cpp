// The stand-in TWAIN Data Source Manager: the manager's own triplets, the list of simulated
// sources, and for each open source the TWAIN state machine, its status and its events. The
// device work behind a source is its driver's (twain_source_driver.h).
#include "kits/twain_containers.h"
#include "kits/twain_fixture.h"
#include "kits/twain_sim_driver.h"
#include "kits/twain_source_driver.h"
#include "kits/twain_standin.h"

#include "platform/error_text.h"
#include "platform/messages.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// C linkage and default visibility export the entry points under their plain names.
#define TWAIN_STANDIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Cap on the in-memory call log. The oldest calls are dropped first, which shifts the indexes
// twain_standin_call_at sees.
constexpr size_t k_log_limit = 10000;
// Bounds both writing and reading the name fields of an identity.
constexpr size_t k_product_name_bytes = sizeof(TW_STR32);

// When processed, xfer_ready tries to start a batch, ui_step runs the driver's next dialog step,
// and plain hands back its stored message.
enum class event_kind { xfer_ready, ui_step, plain };

// number travels as the posted message's lparam; message matters only for plain events.
struct pending_event {
  intptr_t number;
  event_kind kind;
  TW_UINT16 message;
};

// Drivers are released through their own destroy operation.
struct driver_deleter {
  void operator()(twain_source_driver* driver) const {
    if (driver != nullptr) driver->ops->destroy(driver);
  }
};

// A source opens in state 4. events holds posted events whose window message has not been
// processed yet. batch_sheets comes from the driver's start_batch.
struct open_source {
  TW_IDENTITY identity{};
  std::unique_ptr<twain_source_driver, driver_deleter> driver;
  int state = 4;
  TW_STATUS status{};
  plat_hwnd parent = nullptr;
  bool show_ui = false;
  bool ui_only = false;
  int ui_step = 0;
  std::deque<pending_event> events;
  int batch_sheets = 0;
  int sheet = 0;  // the sheet being transferred, from 1
};

// Fields are -1 when there is no path or stat fails. The defaulted == compares all three, so any
// change in path, time or size triggers a reload.
struct fixture_stamp {
  std::string path;
  long long mtime_ns = -1;
  long long size = -1;
  bool operator==(const fixture_stamp&) const = default;
};

// One process-wide instance, and every field is guarded by lock. next_id numbers both the
// application and the sources, so ids never collide. list_cursor drives MSG_GETNEXT, and
// select_answer indexes the scripted selection answers.
struct manager {
  std::mutex lock;
  int state = 2;
  TW_IDENTITY app{};
  plat_hwnd parent = nullptr;
  TW_STATUS status{};
  sim_config config;
  bool configured_by_test = false;
  bool config_loaded = false;
  fixture_stamp stamp;
  size_t list_cursor = 0;
  size_t select_answer = 0;
  std::vector<std::unique_ptr<open_source>> sources;
  TW_UINT32 next_id = 1;
  intptr_t next_event = 1;
  std::deque<twain_standin_call> log;
};

// Function-local static, built on first use.
manager& the_manager() {
  static manager m;
  return m;
}

twain_reply fail(TW_UINT16 cc) { return twain_fail(cc); }

// ---- Configuration ----

bool any_source_enabled(const manager& m) {
  // Enabled means state 5, 6 or 7.
  for (const auto& s : m.sources)
    if (s->state >= 5) return true;
  return false;
}

// A missing file keeps its path but -1 fields, so creating it later changes the stamp. Example: 12
// s and 5 ns give 12000000005.
fixture_stamp stamp_of(const char* path) {
  fixture_stamp stamp;
  if (path == nullptr || path[0] == '\0') return stamp;
  stamp.path = path;
  struct stat st {};
  if (stat(path, &st) == 0) {
    stamp.mtime_ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    stamp.size = static_cast<long long>(st.st_size);
  }
  return stamp;
}

void report(const std::string& text) {
  plat_debug_output(("twain stand-in: " + text + "\n").c_str());
}

// Reads the fixture again when it changed, but never while a source is enabled: a scan in
// progress keeps the scanners it started with.
void refresh_config(manager& m) {
  // A test configuration wins over the environment variable until twain_standin_configure(nullptr)
  // is called.
  if (m.configured_by_test || any_source_enabled(m)) return;
  fixture_stamp stamp = stamp_of(std::getenv("QUILL_SCAN_TWAIN_FIXTURE"));
  // An unset variable gives an empty stamp, so later calls with it still unset return here.
  if (m.config_loaded && stamp == m.stamp) return;
  m.stamp = stamp;
  m.config_loaded = true;
  // The cursors refer to the old source list, so they start over.
  m.list_cursor = 0;
  m.select_answer = 0;
  if (stamp.path.empty()) {
    m.config = sim_builtin_config();
    return;
  }
  std::ifstream in(stamp.path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string why;
  sim_config config;
  // A failed open leaves in false. Otherwise the parse decides. Either way the result is an empty
  // list, and since the stamp is kept, the same bad file is not read again until it changes.
  if (!in || !sim_parse_config(text.str(), &config, &why)) {
    if (!in) why = "cannot read the file";
    report("fixture " + stamp.path + " not used: " + why + "; no scanners");
    m.config = sim_config{};
    return;
  }
  m.config = std::move(config);
}

// ---- Identities ----

void put_text(char* field, const std::string& text) {
  // snprintf truncates to sizeof(TW_STR32) - 1 characters and always ends the field with a zero.
  std::snprintf(field, k_product_name_bytes, "%s", text.c_str());
}

// Id stays 0 here; callers assign one when the identity names an opened source or is just listed.
TW_IDENTITY identity_of(const sim_source_config& source) {
  TW_IDENTITY id{};
  id.Version.MajorNum = 1;
  id.Version.MinorNum = 0;
  id.Version.Language = TWLG_USA;
  id.Version.Country = TWCY_USA;
  put_text(id.Version.Info, "simulated scanner");
  id.ProtocolMajor = 1;
  id.ProtocolMinor = 9;
  id.SupportedGroups = DG_CONTROL | DG_IMAGE;
  put_text(id.Manufacturer, source.manufacturer);
  put_text(id.ProductFamily, source.family);
  put_text(id.ProductName, source.name);
  return id;
}

// -1 with no sources. When default_source names no listed source, the first source is the default.
int default_index(const manager& m) {
  if (m.config.sources.empty()) return -1;
  for (size_t i = 0; i < m.config.sources.size(); ++i)
    if (m.config.sources[i].name == m.config.default_source) return static_cast<int>(i);
  return 0;
}

// The first source with the name wins; -1 when none matches.
int index_by_name(const manager& m, const std::string& name) {
  for (size_t i = 0; i < m.config.sources.size(); ++i)
    if (m.config.sources[i].name == name) return static_cast<int>(i);
  return -1;
}

// The product name an application put in an identity, read within its field.
std::string product_name(const TW_IDENTITY& id) {
  // strnlen stops at the field's size even when the application left no terminating zero.
  return std::string(id.ProductName, strnlen(id.ProductName, k_product_name_bytes));
}

open_source* source_by_id(manager& m, TW_UINT32 id) {
  for (auto& s : m.sources)
    if (s->identity.Id == id) return s.get();
  return nullptr;
}

// ---- Events ----

void post_event(manager& m, open_source& s, event_kind kind, TW_UINT16 message) {
  // If posting fails the event is removed again, so the queue holds only events the window will
  // deliver. The counter still advances.
  intptr_t number = m.next_event++;
  s.events.push_back({number, kind, message});
  // wparam carries the source's id and lparam the event number; ds_process_event checks both.
  if (!plat_post_message(s.parent, TWAIN_STANDIN_EVENT_MESSAGE, s.identity.Id, number))
    s.events.pop_back();
}

void post_next_ui_step(manager& m, open_source& s) {
  // Without a dialog nothing is posted, and the source waits in state 5.
  if (s.show_ui || s.ui_only) post_event(m, s, event_kind::ui_step, MSG_NULL);
}

// The batch of a scan begins: the source goes to state 6 with its first sheet.
TW_UINT16 start_batch(manager& m, open_source& s) {
  // Only from state 5: an XFERREADY arriving in state 6 or 7 yields MSG_NULL and does not restart
  // the batch.
  if (s.state != 5) return MSG_NULL;
  s.batch_sheets = s.driver->ops->start_batch(s.driver.get());
  // A batch of no sheets leaves the source in state 5, and a shown dialog gets its next step.
  if (s.batch_sheets <= 0) {
    post_next_ui_step(m, s);
    return MSG_NULL;
  }
  s.sheet = 1;
  s.state = 6;
  return MSG_XFERREADY;
}

TW_UINT16 run_ui_step(manager& m, open_source& s) {
  // Post-increment hands the driver steps 0, 1, 2 and so on; ds_enable restarts the count at 0.
  twain_ui_action action = s.driver->ops->ui_step(s.driver.get(), s.ui_step++);
  switch (action) {
    case twain_ui_action::scan:
      // Scan and ok act alike. A UI-only session ends with MSG_CLOSEDSOK instead of scanning.
      return s.ui_only ? MSG_CLOSEDSOK : start_batch(m, s);
    case twain_ui_action::ok:
      return s.ui_only ? MSG_CLOSEDSOK : start_batch(m, s);
    case twain_ui_action::cancel:
      return MSG_CLOSEDSREQ;
    case twain_ui_action::setting:
      // A changed setting keeps the dialog open: the state stays 5 and the next step is queued.
      post_next_ui_step(m, s);
      return MSG_NULL;
    case twain_ui_action::none:
      return MSG_NULL;
  }
  // Reached only by action values outside the named cases.
  return MSG_NULL;
}

// ---- The manager's triplets ----

twain_reply dsm_open(manager& m, TW_IDENTITY* origin, void* data) {
  // data points at a window handle, which must name a live window.
  auto* window = static_cast<plat_hwnd*>(data);
  if (window == nullptr || *window == nullptr || !plat_is_window(*window))
    return fail(TWCC_BADVALUE);
  // The application's identity is copied, given a fresh id, and the id is written back to the
  // caller.
  m.app = *origin;
  m.app.Id = m.next_id++;
  origin->Id = m.app.Id;
  m.parent = *window;
  m.state = 3;
  // MSG_GETNEXT before MSG_GETFIRST then answers end of list.
  m.list_cursor = 0;
  return TWAIN_OK;
}

twain_reply dsm_close(manager& m, TW_IDENTITY*, void*) {
  // The manager cannot close while any source is open, enabled or not.
  if (!m.sources.empty()) return fail(TWCC_SEQERROR);
  m.state = 2;
  m.parent = nullptr;
  return TWAIN_OK;
}

twain_reply dsm_get_first(manager& m, TW_IDENTITY*, void* data) {
  // The cursor moves to 1 so MSG_GETNEXT continues with the second source.
  if (m.config.sources.empty()) return fail(TWCC_NODS);
  *static_cast<TW_IDENTITY*>(data) = identity_of(m.config.sources[0]);
  m.list_cursor = 1;
  return TWAIN_OK;
}

twain_reply dsm_get_next(manager& m, TW_IDENTITY*, void* data) {
  // With three sources, MSG_GETFIRST gives 0, MSG_GETNEXT gives 1 and 2, and then end of list. A
  // cursor of 0 means MSG_GETFIRST has not run.
  if (m.list_cursor == 0 || m.list_cursor >= m.config.sources.size())
    return {TWRC_ENDOFLIST, TWCC_SUCCESS};
  *static_cast<TW_IDENTITY*>(data) = identity_of(m.config.sources[m.list_cursor++]);
  return TWAIN_OK;
}

twain_reply dsm_get_default(manager& m, TW_IDENTITY*, void* data) {
  int index = default_index(m);
  if (index < 0) return fail(TWCC_NODS);
  // The fixture can make this fail even when sources exist; with none, MSG_GETDEFAULT still
  // answers TWCC_NODS first.
  if (m.config.identity_getdefault_fails) return fail(TWCC_BUMMER);
  *static_cast<TW_IDENTITY*>(data) = identity_of(m.config.sources[static_cast<size_t>(index)]);
  return TWAIN_OK;
}

// The selection dialog answers as the fixture scripts it: a name, or cancel.
twain_reply dsm_user_select(manager& m, TW_IDENTITY*, void* data) {
  int index = default_index(m);
  if (index < 0) return fail(TWCC_NODS);
  if (!m.config.user_select.empty()) {
    // Answers are used in order, and the last one repeats once they run out. With answers "A" then
    // cancel, the calls give A, cancel, cancel. A name not in the list gives TWCC_NODS.
    size_t at = std::min(m.select_answer, m.config.user_select.size() - 1);
    ++m.select_answer;
    const auto& answer = m.config.user_select[at];
    if (!answer) return {TWRC_CANCEL, TWCC_SUCCESS};
    index = index_by_name(m, *answer);
    if (index < 0) return fail(TWCC_NODS);
  }
  *static_cast<TW_IDENTITY*>(data) = identity_of(m.config.sources[static_cast<size_t>(index)]);
  return TWAIN_OK;
}

twain_reply dsm_open_source(manager& m, TW_IDENTITY*, void* data) {
  auto* wanted = static_cast<TW_IDENTITY*>(data);
  std::string name = product_name(*wanted);
  // An empty product name opens the default source.
  int index = name.empty() ? default_index(m) : index_by_name(m, name);
  if (index < 0) return fail(TWCC_NODS);
  const sim_source_config& config = m.config.sources[static_cast<size_t>(index)];
  // A product can be open only once; a second MSG_OPENDS for it fails.
  for (const auto& s : m.sources)
    if (product_name(s->identity) == config.name) return fail(TWCC_MAXCONNECTIONS);
  auto source = std::make_unique<open_source>();
  // When the driver cannot be made, no id has been used up yet.
  source->driver.reset(sim_driver_create(config, index));
  if (!source->driver) return fail(TWCC_LOWMEMORY);
  source->identity = identity_of(config);
  source->identity.Id = m.next_id++;
  // The source uses the manager's window until ds_enable picks its own.
  source->parent = m.parent;
  *wanted = source->identity;
  m.sources.push_back(std::move(source));
  return TWAIN_OK;
}

twain_reply dsm_close_source(manager& m, TW_IDENTITY*, void* data) {
  // Closing needs state 4, so a source must be disabled first. The erase destroys the driver
  // through driver_deleter.
  auto* id = static_cast<TW_IDENTITY*>(data);
  for (auto it = m.sources.begin(); it != m.sources.end(); ++it) {
    if ((*it)->identity.Id != id->Id) continue;
    if ((*it)->state != 4) return fail(TWCC_SEQERROR);
    m.sources.erase(it);
    return TWAIN_OK;
  }
  return fail(TWCC_NODS);
}

// A triplet plus the inclusive range of manager states in which it is accepted.
struct manager_op {
  TW_UINT32 dg;
  TW_UINT16 dat;
  TW_UINT16 msg;
  int lowest_state;
  int highest_state;
  twain_reply (*run)(manager& m, TW_IDENTITY* origin, void* data);
};

// MSG_OPENDSM is accepted only in state 2; every other manager triplet needs state 3.
constexpr manager_op k_manager_ops[] = {
    {DG_CONTROL, DAT_PARENT, MSG_OPENDSM, 2, 2, dsm_open},
    {DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, 3, 3, dsm_close},
    {DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, 3, 3, dsm_get_first},
    {DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, 3, 3, dsm_get_next},
    {DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, 3, 3, dsm_get_default},
    {DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, 3, 3, dsm_user_select},
    {DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, 3, 3, dsm_open_source},
    {DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, 3, 3, dsm_close_source},
};

// ---- A source's triplets ----

twain_reply ds_capability(manager&, open_source& s, TW_UINT16 msg, void* data) {
  // The driver answers; only the state range was checked before.
  return s.driver->ops->capability(s.driver.get(), msg, static_cast<TW_CAPABILITY*>(data));
}

twain_reply ds_custom_data(manager&, open_source& s, TW_UINT16 msg, void* data) {
  return s.driver->ops->custom_data(s.driver.get(), msg, static_cast<TW_CUSTOMDSDATA*>(data));
}

twain_reply ds_enable(manager& m, open_source& s, TW_UINT16 msg, void* data) {
  auto* ui = static_cast<TW_USERINTERFACE*>(data);
  auto parent = static_cast<plat_hwnd>(ui->hParent);
  // The application's hParent is used if it is a live window, otherwise the manager's window. With
  // neither, the source stays in state 4.
  if (parent == nullptr || !plat_is_window(parent)) parent = m.parent;
  if (parent == nullptr || !plat_is_window(parent)) return fail(TWCC_BADVALUE);
  s.parent = parent;
  s.ui_only = msg == MSG_ENABLEDSUIONLY;
  // UI-only always shows the dialog.
  s.show_ui = s.ui_only || ui->ShowUI != 0;
  // A device that cannot do without its dialog shows it anyway and says so.
  bool forced = !s.show_ui && s.driver->ops->needs_dialog(s.driver.get());
  if (forced) s.show_ui = true;
  s.ui_step = 0;
  s.state = 5;
  // Either first event arrives as a window message that ds_process_event turns into a dialog step
  // or a batch start.
  if (s.show_ui)
    post_event(m, s, event_kind::ui_step, MSG_NULL);
  else
    post_event(m, s, event_kind::xfer_ready, MSG_XFERREADY);
  // TWRC_CHECKSTATUS tells the application its ShowUI was overridden; the state is 5 either way.
  return forced ? twain_reply{TWRC_CHECKSTATUS, TWCC_SUCCESS} : TWAIN_OK;
}

twain_reply ds_disable(manager&, open_source& s, TW_UINT16, void*) {
  s.state = 4;
  // Events posted before disabling become TWRC_NOTDSEVENT when their messages arrive.
  s.events.clear();
  s.show_ui = s.ui_only = false;
  s.batch_sheets = s.sheet = 0;
  return TWAIN_OK;
}

twain_reply ds_process_event(manager& m, open_source& s, TW_UINT16, void* data) {
  auto* event = static_cast<TW_EVENT*>(data);
  // Every reply, event or not, carries MSG_NULL unless an event sets a message.
  event->TWMessage = MSG_NULL;
  const auto* msg = static_cast<const plat_msg*>(event->pEvent);
  if (msg == nullptr || msg->message != TWAIN_STANDIN_EVENT_MESSAGE || msg->wparam != s.identity.Id)
    return {TWRC_NOTDSEVENT, TWCC_SUCCESS};
  for (auto it = s.events.begin(); it != s.events.end(); ++it) {
    // Event numbers are unique across sources because next_event belongs to the manager. The event
    // is removed before it is handled, so a handler can queue new ones.
    if (it->number != msg->lparam) continue;
    pending_event pending = *it;
    s.events.erase(it);
    switch (pending.kind) {
      case event_kind::xfer_ready:
        event->TWMessage = start_batch(m, s);
        break;
      case event_kind::ui_step:
        event->TWMessage = run_ui_step(m, s);
        break;
      case event_kind::plain:
        event->TWMessage = pending.message;
        break;
    }
    return {TWRC_DSEVENT, TWCC_SUCCESS};
  }
  return {TWRC_NOTDSEVENT, TWCC_SUCCESS};
}

TW_UINT16 pages_left(const open_source& s) {
  // Counts the current sheet and those after it. A batch of 3 at sheet 2 leaves 2; any state below
  // 6 leaves 0.
  int left = s.state >= 6 ? s.batch_sheets - s.sheet + 1 : 0;
  // 0xFFFF is -1 as a signed 16-bit count, TWAIN's unknown count. The cap at 0xFFFE keeps a real
  // count from reading as that.
  if (left > 0 && s.driver->ops->count_unknown(s.driver.get())) return 0xFFFF;
  return static_cast<TW_UINT16>(std::min(left, 0xFFFE));
}

twain_reply ds_end_transfer(manager& m, open_source& s, TW_UINT16, void* data) {
  auto* pending = static_cast<TW_PENDINGXFERS*>(data);
  twain_reply reply = s.driver->ops->end_transfer(s.driver.get(), s.sheet);
  // A refusal by the driver changes neither the sheet nor the state.
  if (reply.rc != TWRC_SUCCESS) return reply;
  ++s.sheet;
  // In a 2-sheet batch, ending sheet 1 gives state 6 and a count of 1. Ending sheet 2 gives state
  // 5, a count of 0, and the next dialog step if a dialog is shown.
  s.state = s.sheet <= s.batch_sheets ? 6 : 5;
  pending->Count = pages_left(s);
  pending->EOJ = 0;
  if (s.state == 5) post_next_ui_step(m, s);
  return TWAIN_OK;
}

twain_reply ds_pending_get(manager&, open_source& s, TW_UINT16, void* data) {
  auto* pending = static_cast<TW_PENDINGXFERS*>(data);
  pending->Count = pages_left(s);
  pending->EOJ = 0;
  return TWAIN_OK;
}

twain_reply ds_pending_reset(manager& m, open_source& s, TW_UINT16, void* data) {
  auto* pending = static_cast<TW_PENDINGXFERS*>(data);
  // Drops the remaining sheets of the batch and returns to state 5.
  s.state = 5;
  s.batch_sheets = s.sheet = 0;
  pending->Count = 0;
  post_next_ui_step(m, s);
  return TWAIN_OK;
}

twain_reply ds_image_info(manager&, open_source& s, TW_UINT16, void* data) {
  return s.driver->ops->image_info(s.driver.get(), s.sheet, static_cast<TW_IMAGEINFO*>(data));
}

twain_reply ds_image_layout(manager&, open_source& s, TW_UINT16, void* data) {
  // Layout is allowed in states 4 to 6, where sheet can still be 0; the driver then sees sheet 1.
  return s.driver->ops->image_layout(s.driver.get(), std::max(s.sheet, 1),
                                     static_cast<TW_IMAGELAYOUT*>(data));
}

twain_reply ds_native_transfer(manager&, open_source& s, TW_UINT16, void* data) {
  auto* out = static_cast<TW_HANDLE*>(data);
  *out = nullptr;
  twain_reply reply = s.driver->ops->native_transfer(s.driver.get(), s.sheet, out);
  // A finished or cancelled transfer waits in state 7 for the application's end of transfer.
  if (reply.rc == TWRC_XFERDONE || reply.rc == TWRC_CANCEL) s.state = 7;
  return reply;
}

// The handler also gets msg, since one handler serves several messages.
struct source_op {
  TW_UINT32 dg;
  TW_UINT16 dat;
  TW_UINT16 msg;
  int lowest_state;
  int highest_state;
  twain_reply (*run)(manager& m, open_source& s, TW_UINT16 msg, void* data);
};

// Message processing is taken from state 4 on: an application hands every window message to
// an open source, and one that is not enabled simply has no event of its own.
constexpr source_op k_source_ops[] = {
    {DG_CONTROL, DAT_CAPABILITY, MSG_GET, 4, 7, ds_capability},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, 4, 7, ds_capability},
    {DG_CONTROL, DAT_CAPABILITY, MSG_GETDEFAULT, 4, 7, ds_capability},
    {DG_CONTROL, DAT_CAPABILITY, MSG_QUERYSUPPORT, 4, 7, ds_capability},
    {DG_CONTROL, DAT_CAPABILITY, MSG_RESET, 4, 4, ds_capability},
    {DG_CONTROL, DAT_CAPABILITY, MSG_SET, 4, 4, ds_capability},
    {DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, 4, 4, ds_custom_data},
    {DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, 4, 4, ds_custom_data},
    {DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, 4, 7, ds_process_event},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, 4, 4, ds_enable},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDSUIONLY, 4, 4, ds_enable},
    {DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, 5, 5, ds_disable},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, 6, 7, ds_end_transfer},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, 4, 7, ds_pending_get},
    {DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, 6, 6, ds_pending_reset},
    {DG_IMAGE, DAT_IMAGEINFO, MSG_GET, 6, 7, ds_image_info},
    {DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, 4, 6, ds_image_layout},
    {DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, 6, 6, ds_native_transfer},
};

// ---- Entry ----

void set_status(TW_STATUS& status, twain_reply reply) {
  // Only a failure keeps its condition code; TWRC_CANCEL or TWRC_XFERDONE records TWCC_SUCCESS.
  status.ConditionCode = reply.rc == TWRC_FAILURE ? reply.cc : TWCC_SUCCESS;
  status.Reserved = 0;
}

twain_reply manager_call(manager& m, TW_IDENTITY* origin, TW_UINT32 dg, TW_UINT16 dat,
                         TW_UINT16 msg, void* data) {
  // Answered in any state and before the table lookup. It leaves the stored status alone, so the
  // previous call's code stays readable.
  if (dg == DG_CONTROL && dat == DAT_STATUS && msg == MSG_GET) {
    if (data == nullptr) return fail(TWCC_BADVALUE);
    *static_cast<TW_STATUS*>(data) = m.status;
    return TWAIN_OK;
  }
  twain_reply reply = fail(TWCC_BADPROTOCOL);
  for (const auto& op : k_manager_ops) {
    if (op.dg != dg || op.dat != dat || op.msg != msg) continue;
    // The state check comes before the null check, so a call out of sequence reports TWCC_SEQERROR
    // even without data. A triplet missing from the table keeps TWCC_BADPROTOCOL.
    if (m.state < op.lowest_state || m.state > op.highest_state)
      reply = fail(TWCC_SEQERROR);
    else if (data == nullptr)
      reply = fail(TWCC_BADVALUE);
    else
      reply = op.run(m, origin, data);
    break;
  }
  set_status(m.status, reply);
  return reply;
}

twain_reply source_call(manager& m, open_source& s, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg,
                        void* data) {
  if (dg == DG_CONTROL && dat == DAT_STATUS && msg == MSG_GET) {
    if (data == nullptr) return fail(TWCC_BADVALUE);
    *static_cast<TW_STATUS*>(data) = s.status;
    return TWAIN_OK;
  }
  twain_reply reply = fail(TWCC_BADPROTOCOL);
  for (const auto& op : k_source_ops) {
    if (op.dg != dg || op.dat != dat || op.msg != msg) continue;
    // Same order as for the manager: a state out of range wins over null data.
    if (s.state < op.lowest_state || s.state > op.highest_state)
      reply = fail(TWCC_SEQERROR);
    else if (data == nullptr)
      reply = fail(TWCC_BADVALUE);
    else
      reply = op.run(m, s, msg, data);
    break;
  }
  set_status(s.status, reply);
  return reply;
}

struct code_name {
  uint32_t code;
  const char* name;
};

constexpr code_name k_group_names[] = {
    {DG_CONTROL, "DG_CONTROL"}, {DG_IMAGE, "DG_IMAGE"}, {DG_AUDIO, "DG_AUDIO"}};

constexpr code_name k_argument_names[] = {
    {DAT_NULL, "DAT_NULL"},
    {DAT_CAPABILITY, "DAT_CAPABILITY"},
    {DAT_EVENT, "DAT_EVENT"},
    {DAT_IDENTITY, "DAT_IDENTITY"},
    {DAT_PARENT, "DAT_PARENT"},
    {DAT_PENDINGXFERS, "DAT_PENDINGXFERS"},
    {DAT_SETUPMEMXFER, "DAT_SETUPMEMXFER"},
    {DAT_SETUPFILEXFER, "DAT_SETUPFILEXFER"},
    {DAT_STATUS, "DAT_STATUS"},
    {DAT_USERINTERFACE, "DAT_USERINTERFACE"},
    {DAT_XFERGROUP, "DAT_XFERGROUP"},
    {DAT_CUSTOMDSDATA, "DAT_CUSTOMDSDATA"},
    {DAT_DEVICEEVENT, "DAT_DEVICEEVENT"},
    {DAT_FILESYSTEM, "DAT_FILESYSTEM"},
    {DAT_PASSTHRU, "DAT_PASSTHRU"},
    {DAT_IMAGEINFO, "DAT_IMAGEINFO"},
    {DAT_IMAGELAYOUT, "DAT_IMAGELAYOUT"},
    {DAT_IMAGEMEMXFER, "DAT_IMAGEMEMXFER"},
    {DAT_IMAGENATIVEXFER, "DAT_IMAGENATIVEXFER"},
    {DAT_IMAGEFILEXFER, "DAT_IMAGEFILEXFER"},
    {DAT_EXTIMAGEINFO, "DAT_EXTIMAGEINFO"},
};

constexpr code_name k_message_names[] = {
    {MSG_NULL, "MSG_NULL"},
    {MSG_GET, "MSG_GET"},
    {MSG_GETCURRENT, "MSG_GETCURRENT"},
    {MSG_GETDEFAULT, "MSG_GETDEFAULT"},
    {MSG_GETFIRST, "MSG_GETFIRST"},
    {MSG_GETNEXT, "MSG_GETNEXT"},
    {MSG_SET, "MSG_SET"},
    {MSG_RESET, "MSG_RESET"},
    {MSG_QUERYSUPPORT, "MSG_QUERYSUPPORT"},
    {MSG_XFERREADY, "MSG_XFERREADY"},
    {MSG_CLOSEDSREQ, "MSG_CLOSEDSREQ"},
    {MSG_CLOSEDSOK, "MSG_CLOSEDSOK"},
    {MSG_DEVICEEVENT, "MSG_DEVICEEVENT"},
    {MSG_CHECKSTATUS, "MSG_CHECKSTATUS"},
    {MSG_OPENDSM, "MSG_OPENDSM"},
    {MSG_CLOSEDSM, "MSG_CLOSEDSM"},
    {MSG_OPENDS, "MSG_OPENDS"},
    {MSG_CLOSEDS, "MSG_CLOSEDS"},
    {MSG_USERSELECT, "MSG_USERSELECT"},
    {MSG_DISABLEDS, "MSG_DISABLEDS"},
    {MSG_ENABLEDS, "MSG_ENABLEDS"},
    {MSG_ENABLEDSUIONLY, "MSG_ENABLEDSUIONLY"},
    {MSG_PROCESSEVENT, "MSG_PROCESSEVENT"},
    {MSG_ENDXFER, "MSG_ENDXFER"},
    {MSG_STOPFEEDER, "MSG_STOPFEEDER"},
};

template <size_t N>
std::string name_of(const code_name (&table)[N], uint32_t code) {
  for (const auto& row : table)
    if (row.code == code) return row.name;
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%X", code);
  return hex;
}

// What the application asked for in the calls whose line says more than the triplet.
std::string call_detail(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, const void* data) {
  // Only control triplets carry a detail.
  if (data == nullptr || dg != DG_CONTROL) return {};
  if (dat == DAT_IDENTITY && msg == MSG_OPENDS)
    return " name=\"" + product_name(*static_cast<const TW_IDENTITY*>(data)) + "\"";
  if (dat == DAT_USERINTERFACE && msg == MSG_ENABLEDS)
    return " show_ui=" + std::to_string(static_cast<const TW_USERINTERFACE*>(data)->ShowUI);
  if (dat == DAT_CAPABILITY && msg == MSG_SET)
    return " " + sim_describe_container(*static_cast<const TW_CAPABILITY*>(data));
  return {};
}

// One line of the call log file the fixture names; a file that cannot be written is skipped.
void write_call_line(const manager& m, const twain_standin_call& call, const std::string& detail) {
  // The file is opened for appending and closed again for each line.
  if (m.config.call_log.empty()) return;
  std::string line = name_of(k_group_names, call.dg) + "/" + name_of(k_argument_names, call.dat) +
                     "/" + name_of(k_message_names, call.msg) + " rc=" + std::to_string(call.rc) +
                     " cc=" + std::to_string(call.cc) +
                     " state=" + std::to_string(call.state_before) + "->" +
                     std::to_string(call.state_after) + detail + "\n";
  if (FILE* file = std::fopen(m.config.call_log.c_str(), "a")) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
}

void log_call(manager& m, const twain_standin_call& call, const std::string& detail) {
  // The log never holds more than k_log_limit calls.
  if (m.log.size() >= k_log_limit) m.log.pop_front();
  m.log.push_back(call);
  write_call_line(m, call, detail);
}

}  // namespace

TWAIN_STANDIN_EXPORT TW_UINT16 DSM_Entry(TW_IDENTITY* origin, TW_IDENTITY* dest, TW_UINT32 dg,
                                         TW_UINT16 dat, TW_UINT16 msg, TW_MEMREF data) {
  manager& m = the_manager();
  // One mutex serialises every entry point, including the configuration refresh.
  std::lock_guard guard(m.lock);
  // Runs before every call; it skips itself while a source is enabled.
  refresh_config(m);
  twain_standin_call call{
      dg, dat, msg, dest == nullptr ? 0u : dest->Id, TWRC_FAILURE, TWCC_BADPROTOCOL, 0, 0};
  // Read before the call, which may fill the data in.
  std::string detail = call_detail(dg, dat, msg, data);
  twain_reply reply = fail(TWCC_BADPROTOCOL);
  // The call is still logged.
  if (origin == nullptr) {
    // Nothing to answer to: no status either.
  } else if (dest == nullptr) {
    call.state_before = m.state;
    reply = manager_call(m, origin, dg, dat, msg, data);
    call.state_after = m.state;
  } else if (m.state != 3) {
    reply = fail(TWCC_SEQERROR);
    set_status(m.status, reply);
  } else if (open_source* s = source_by_id(m, dest->Id)) {
    call.state_before = s->state;
    reply = source_call(m, *s, dg, dat, msg, data);
    // A source closed by this very call is gone: its state reads 0.
    open_source* after = source_by_id(m, dest->Id);
    call.state_after = after == nullptr ? 0 : after->state;
  } else {
    // An id with no open source is reported in the manager's status.
    reply = fail(TWCC_BADDEST);
    set_status(m.status, reply);
  }
  call.rc = reply.rc;
  // Logged the way set_status records it.
  call.cc = reply.rc == TWRC_FAILURE ? reply.cc : TWCC_SUCCESS;
  log_call(m, call, detail);
  // Only the return code goes back; the condition code is read with the status triplet.
  return reply.rc;
}

TWAIN_STANDIN_EXPORT int twain_standin_configure(const char* fixture_json) {
  manager& m = the_manager();
  std::lock_guard guard(m.lock);
  // A running scan keeps the configuration it started with.
  if (any_source_enabled(m)) return EBUSY;
  // nullptr hands control back to the fixture variable; clearing config_loaded forces a reload on
  // the next call.
  if (fixture_json == nullptr) {
    m.configured_by_test = false;
    m.config_loaded = false;
    return 0;
  }
  sim_config config;
  std::string why;
  // A refused configuration leaves the previous one in place.
  if (!sim_parse_config(fixture_json, &config, &why)) {
    report("configuration refused: " + why);
    return EINVAL;
  }
  m.config = std::move(config);
  m.configured_by_test = true;
  m.config_loaded = true;
  m.list_cursor = 0;
  m.select_answer = 0;
  return 0;
}

TWAIN_STANDIN_EXPORT size_t twain_standin_call_count() {
  manager& m = the_manager();
  std::lock_guard guard(m.lock);
  return m.log.size();
}

TWAIN_STANDIN_EXPORT int twain_standin_call_at(size_t index, twain_standin_call* out) {
  manager& m = the_manager();
  std::lock_guard guard(m.lock);
  // A null out or an index at or past the log's size gives EINVAL.
  if (out == nullptr || index >= m.log.size()) return EINVAL;
  *out = m.log[index];
  return 0;
}

TWAIN_STANDIN_EXPORT void twain_standin_clear_log() {
  manager& m = the_manager();
  std::lock_guard guard(m.lock);
  // Only the in-memory log is cleared; the call log file keeps its lines.
  m.log.clear();
}

TWAIN_STANDIN_EXPORT int twain_standin_trigger_event(const char* product, uint16_t twain_message) {
  manager& m = the_manager();
  std::lock_guard guard(m.lock);
  // Only these four messages can be injected.
  if (twain_message != MSG_XFERREADY && twain_message != MSG_CLOSEDSREQ &&
      twain_message != MSG_CLOSEDSOK && twain_message != MSG_DEVICEEVENT)
    return EINVAL;
  // A null product picks the first open source. The first match decides: EBUSY if it is not
  // enabled, and EINVAL when nothing matches.
  for (auto& s : m.sources) {
    if (product != nullptr && product_name(s->identity) != product) continue;
    if (s->state < 5) return EBUSY;
    // XFERREADY goes through start_batch when processed; the other messages come back unchanged as
    // plain events.
    post_event(m, *s, twain_message == MSG_XFERREADY ? event_kind::xfer_ready : event_kind::plain,
               twain_message);
    return 0;
  }
  return EINVAL;
}
