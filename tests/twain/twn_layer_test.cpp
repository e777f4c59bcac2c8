// The layer over the Data Source Manager, driven against the stand-in manager, which it loads
// by name from the folder QUILL_SCAN_WINDIR names.
#include "twain/twn_layer.h"
#include "kits/twain_dib.h"
#include "tests/kits/twain_standin_support.h"
#include "twain/twn_catalogue.h"

#include <cstring>
#include <fstream>
#include <string>

namespace {

using namespace twain_test;

constexpr const char* k_feeder = R"({"sources": [{"name": "Feeder", "sheets": 3,
    "image": {"width": 24, "height": 10}}]})";

// Scans this process's memory map line by line for the path, to show that a library is no longer
// loaded. It relies on /proc/self/maps, and a file that cannot be read counts as not mapped.
bool mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(path) != std::string::npos) return true;
  return false;
}

class twn_layer : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QUILL_SCAN_WINDIR", bin_folder().c_str(), 1);
    unsetenv("QUILL_SCAN_TWAIN_FIXTURE");
    // The test loads the same library itself, so the api can bind to its control entry points and
    // read the log of calls the layer made through it.
    standin = plat_load_library_from(bin_folder().c_str(), "TWAIN_32.DLL");
    ASSERT_NE(standin, nullptr) << plat_library_failure_detail();
    ASSERT_TRUE(api.bind(standin));
    // twn_opendsm refuses a null parent, so every test that opens the manager needs this window to
    // exist.
    ASSERT_NE(window.hwnd, nullptr);
  }

  void TearDown() override {
    if (session != nullptr) {
      // Each pass walks source 0 down from whatever state it is in: end the transfer, reset
      // pending ones, disable, then close. Steps that do not fit the current state only fail and
      // are ignored. A close that fails stops the loop, so a source that cannot close does not
      // keep it spinning.
      while (session->source_count > 0) {
        TW_PENDINGXFERS pending{};
        twn_pndgxfer_endxfer(session, 0, &pending);
        twn_pndgxfer_reset(session, 0, nullptr);
        twn_disableds(session, 0);
        if (twn_closeds(session, 0) != 0) break;
      }
      // The manager is closed first because twn_free refuses while it is open, as a test below
      // shows.
      twn_closedsm(session);
      EXPECT_EQ(twn_free(&session), 0);
    }
    plat_msg msg;
    // Drains messages still posted to the window so none of them reach the next test's
    // process_next.
    while (window.next(&msg)) {
    }
    api.configure(nullptr);
    api.clear_log();
    plat_free_library(standin);
    unsetenv("QUILL_SCAN_WINDIR");
    EXPECT_EQ(plat_global_live_count(), 0u);
  }

  void start(const char* fixture = k_feeder) {
    ASSERT_EQ(api.configure(fixture), 0);
    TW_IDENTITY id = program_identity();
    ASSERT_EQ(twn_init(&id, &session), 0);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->state, 2);
    ASSERT_EQ(twn_opendsm(session, window.hwnd), 0);
    EXPECT_EQ(session->state, 3);
    EXPECT_EQ(session->parent, window.hwnd);
    EXPECT_NE(session->app.Id, 0u);
    api.clear_log();
  }

  // Opens a source by product name alone. own_id is the caller's own key for the source and must
  // not repeat among open sources.
  int open(const char* name, int32_t own_id) {
    TW_IDENTITY id{};
    // snprintf cuts a long name to fit the field and always terminates it.
    std::snprintf(id.ProductName, sizeof id.ProductName, "%s", name);
    return twn_opends(session, &id, own_id);
  }

  // The next message for the window, handed to source 0.
  int process_next(TW_EVENT* event) {
    // The message is kept in the member posted rather than in a local, because the event handed
    // back still points at it after this returns.
    EXPECT_TRUE(window.next(&posted));
    *event = TW_EVENT{&posted, MSG_NULL};
    return twn_processevent(session, 0, event);
  }

  plat_module standin = nullptr;
  standin_api api;
  test_window window;
  // Stays null in tests that never start a session; TearDown checks for that before it cleans up.
  twn_session* session = nullptr;
  plat_msg posted{};
};

// An empty folder holds no manager library, so init fails with 1 and hands back no session.
TEST_F(twn_layer, a_missing_manager_library_gives_1) {
  temp_folder empty;
  setenv("QUILL_SCAN_WINDIR", empty.path.c_str(), 1);
  TW_IDENTITY id = program_identity();
  EXPECT_EQ(twn_init(&id, &session), 1);
  EXPECT_EQ(session, nullptr);
}

// QUILL_NO_ENTRY_DIR holds a library that loads but lacks the manager's entry point. Init must
// give 1 and also unload that library, which the process map confirms.
TEST_F(twn_layer, a_library_without_the_entry_point_gives_1_and_is_unloaded) {
  setenv("QUILL_SCAN_WINDIR", QUILL_NO_ENTRY_DIR, 1);
  TW_IDENTITY id = program_identity();
  EXPECT_EQ(twn_init(&id, &session), 1);
  EXPECT_EQ(session, nullptr);
  EXPECT_FALSE(mapped(std::string(QUILL_NO_ENTRY_DIR) + "/libtwain_32.so"));
}

// A protocol minor of 8 and a null identity are both refused with 22, and the session pointer
// stays null.
TEST_F(twn_layer, only_a_twain_1_9_identity_starts_a_session) {
  TW_IDENTITY id = program_identity();
  id.ProtocolMinor = 8;
  EXPECT_EQ(twn_init(&id, &session), 22);
  EXPECT_EQ(twn_init(nullptr, &session), 22);
  EXPECT_EQ(session, nullptr);
}

// Sets the order of teardown. opendsm needs a window; twn_free gives 22 and keeps the pointer
// while the manager is open; closedsm takes the session back to state 2 and clears its parent. The
// session itself is left for TearDown to free.
TEST_F(twn_layer, the_manager_needs_a_window_and_is_freed_only_when_closed) {
  ASSERT_EQ(api.configure(k_feeder), 0);
  TW_IDENTITY id = program_identity();
  ASSERT_EQ(twn_init(&id, &session), 0);
  EXPECT_EQ(twn_opendsm(session, nullptr), 22);
  ASSERT_EQ(twn_opendsm(session, window.hwnd), 0);
  EXPECT_EQ(twn_free(&session), 22);
  EXPECT_NE(session, nullptr);
  ASSERT_EQ(twn_closedsm(session), 0);
  EXPECT_EQ(session->state, 2);
  EXPECT_EQ(session->parent, nullptr);
}

// With no sources, the first listing ends at once. The layer reads the status exactly once to
// learn TWCC_NODS, and the default lookup fails with the same condition.
TEST_F(twn_layer, no_source_installed_reads_as_an_empty_list) {
  start(R"({"sources": []})");
  TW_IDENTITY id{};
  EXPECT_EQ(twn_getfirst(session, &id), TWRC_ENDOFLIST);
  EXPECT_EQ(twn_condition_code(session), TWCC_NODS);
  EXPECT_EQ(api.count_of(DAT_STATUS, MSG_GET), 1u);
  EXPECT_EQ(twn_getdefault(session, &id), TWRC_FAILURE);
  EXPECT_EQ(twn_condition_code(session), TWCC_NODS);
}

// The fixture names B as the default. Reaching the end of the list is not a failure, so the status
// stays zero and no DAT_STATUS get is made for it.
TEST_F(twn_layer, listing_ends_with_7_and_reads_no_status) {
  start(R"({"default": "B", "sources": [{"name": "A"}, {"name": "B"}]})");
  TW_IDENTITY id{};
  ASSERT_EQ(twn_getfirst(session, &id), 0);
  EXPECT_STREQ(id.ProductName, "A");
  ASSERT_EQ(twn_getnext(session, &id), 0);
  EXPECT_STREQ(id.ProductName, "B");
  EXPECT_EQ(twn_getnext(session, &id), TWRC_ENDOFLIST);
  EXPECT_EQ(session->status.ConditionCode, 0);
  EXPECT_EQ(api.count_of(DAT_STATUS, MSG_GET), 0u);
  ASSERT_EQ(twn_getdefault(session, &id), 0);
  EXPECT_STREQ(id.ProductName, "B");
}

TEST_F(twn_layer, the_selection_dialog_answers_a_source_or_a_cancel) {
  start(R"({"user_select": ["B", null], "sources": [{"name": "A"}, {"name": "B"}]})");
  TW_IDENTITY id{};
  id.Id = 77;
  ASSERT_EQ(twn_userselect(session, &id), 0);
  EXPECT_STREQ(id.ProductName, "B");
  EXPECT_EQ(twn_userselect(session, &id), TWRC_CANCEL);
}

// Opening A fills slot 0 in state 4. A name the manager does not know fails with TWCC_NODS and
// leaves slot 1 null and the count at 1.
TEST_F(twn_layer, a_failed_open_leaves_the_source_list_unchanged) {
  start(R"({"sources": [{"name": "A"}, {"name": "B"}]})");
  ASSERT_EQ(open("A", 1), 0);
  ASSERT_EQ(session->source_count, 1);
  EXPECT_EQ(session->sources[0]->state, 4);
  EXPECT_EQ(session->sources[0]->own_id, 1);
  EXPECT_STREQ(session->sources[0]->identity.ProductName, "A");
  EXPECT_EQ(open("Nobody", 2), TWRC_FAILURE);
  EXPECT_EQ(twn_condition_code(session), TWCC_NODS);
  EXPECT_EQ(session->source_count, 1);
  EXPECT_EQ(session->sources[1], nullptr);
  EXPECT_EQ(open("B", 1), 22);  // that own id is open already
  EXPECT_EQ(session->source_count, 1);
}

// Both sources are open side by side, and each lookup returns an index into the sources array. A
// call on index 0 is then logged with the first source's identity id as its destination, so the
// second source does not redirect it.
TEST_F(twn_layer, a_second_source_goes_behind_the_first_and_calls_still_go_to_the_first) {
  start(R"({"sources": [{"name": "A"}, {"name": "B"}]})");
  ASSERT_EQ(open("A", 1), 0);
  ASSERT_EQ(open("B", 2), 0);
  ASSERT_EQ(session->source_count, 2);
  EXPECT_STREQ(session->sources[1]->identity.ProductName, "B");
  EXPECT_EQ(twn_source_by_product_name(session, "B"), 1);
  EXPECT_EQ(twn_source_by_own_id(session, 2), 1);
  EXPECT_EQ(twn_source_by_identity_id(session, session->sources[0]->identity.Id), 0);
  api.clear_log();
  TW_INT32 flags = 0;
  ASSERT_EQ(twn_cap_querysupport_flags(session, 0, ICAP_XRESOLUTION, &flags), 0);
  auto calls = api.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].dest_id, session->sources[0]->identity.Id);
}

// Four opens fill a capacity of 4. Closing index 3 leaves 3; reopening D fills the array again,
// and E needs a fifth slot, so the capacity becomes 8. Closing index 0 shifts the rest down,
// leaving B at 0 and E at 3 and clearing slot 4 to null.
TEST_F(twn_layer, the_source_array_grows_and_shrinks_without_reading_past_it) {
  start(
      R"({"sources": [{"name": "A"}, {"name": "B"}, {"name": "C"}, {"name": "D"}, {"name": "E"}]})");
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(open(std::string(1, static_cast<char>('A' + i)).c_str(), i + 1), 0);
  EXPECT_EQ(session->source_capacity, 4);
  ASSERT_EQ(twn_closeds(session, 3), 0);  // the last of a full array
  EXPECT_EQ(session->source_count, 3);
  ASSERT_EQ(open("D", 4), 0);
  ASSERT_EQ(open("E", 5), 0);
  EXPECT_EQ(session->source_capacity, 8);
  ASSERT_EQ(twn_closeds(session, 0), 0);
  EXPECT_EQ(session->source_count, 4);
  EXPECT_STREQ(session->sources[0]->identity.ProductName, "B");
  EXPECT_STREQ(session->sources[3]->identity.ProductName, "E");
  EXPECT_EQ(session->sources[4], nullptr);
}

// Each case below is refused with 22 by the layer itself, which the empty call log at the end
// proves.
TEST_F(twn_layer, bad_arguments_never_reach_the_manager) {
  start();
  TW_CAPABILITY cap{0, 0, nullptr};
  EXPECT_EQ(twn_cap_get(session, 0, &cap), 22);  // no source open
  EXPECT_EQ(twn_closeds(session, 0), 22);
  ASSERT_EQ(open("Feeder", 1), 0);
  api.clear_log();
  // cap still names capability 0, which each of these calls refuses.
  for (auto call :
       {twn_cap_get, twn_cap_getcurrent, twn_cap_getdefault, twn_cap_reset, twn_cap_querysupport})
    EXPECT_EQ(call(session, 0, &cap), 22);
  cap.Cap = ICAP_XRESOLUTION;
  // With one source open only index 0 is valid; 1 and -1 both fall outside the range.
  EXPECT_EQ(twn_cap_get(session, 1, &cap), 22);
  EXPECT_EQ(twn_cap_get(session, -1, &cap), 22);
  TW_USERINTERFACE ui{0, 0, nullptr};
  // A user interface with a null parent and a null event are both refused before the manager is
  // called.
  EXPECT_EQ(twn_enableds(session, 0, &ui), 22);
  EXPECT_EQ(twn_processevent(session, 0, nullptr), 22);
  EXPECT_EQ(api.call_count(), 0u);
}

// End of transfer is out of sequence in state 4, so it fails with TWCC_SEQERROR and the source
// stays in state 4.
TEST_F(twn_layer, a_triplet_out_of_state_fails_with_its_condition_and_moves_nothing) {
  start();
  ASSERT_EQ(open("Feeder", 1), 0);
  TW_PENDINGXFERS pending{};
  EXPECT_EQ(twn_pndgxfer_endxfer(session, 0, &pending), TWRC_FAILURE);
  EXPECT_EQ(twn_condition_code(session), TWCC_SEQERROR);
  EXPECT_EQ(session->sources[0]->state, 4);
  // A later success leaves the status zero.
  TW_INT32 flags = 0;
  ASSERT_EQ(twn_cap_querysupport_flags(session, 0, ICAP_XRESOLUTION, &flags), 0);
  EXPECT_EQ(session->status.ConditionCode, 0);
}

// One sizing case: a capability, a container type, an item count, and the handle size the layer
// must allocate for them.
struct container_case {
  TW_UINT16 cap;
  TW_UINT16 con_type;
  uint32_t count;
  size_t size;
};

TEST_F(twn_layer, containers_are_sized_from_the_catalogue) {
  start();
  const container_case cases[] = {
      {ICAP_PIXELTYPE, TWON_ONEVALUE, 1, 6}, {CAP_CAPTION, TWON_ONEVALUE, 1, 258},
      {CAP_ALARMS, TWON_ARRAY, 3, 13},       {ICAP_XRESOLUTION, TWON_ENUMERATION, 3, 27},
      {ICAP_BRIGHTNESS, TWON_RANGE, 1, 22},  {ICAP_FRAMES, TWON_ONEVALUE, 1, 18},
  };
  // For each case the block must have the expected size and pass the layer's own check. It must
  // also begin with the catalogue's item type in its first two bytes. Arrays and enumerations
  // carry their item count in the four bytes after that.
  for (const auto& c : cases) {
    TW_CAPABILITY cap{c.cap, c.con_type, nullptr};
    ASSERT_EQ(twn_cap_alloc_container(session, &cap, c.count), 0) << c.cap;
    EXPECT_EQ(twn_handle_size(session, cap.hContainer), c.size) << c.cap;
    EXPECT_EQ(twn_container_check(session, &cap), 0) << c.cap;
    auto* p = static_cast<const char*>(twn_container_lock(session, &cap));
    TW_UINT16 type;
    std::memcpy(&type, p, 2);
    EXPECT_EQ(type, twn_cap_by_id(session, c.cap)->item_type);
    if (c.con_type == TWON_ARRAY || c.con_type == TWON_ENUMERATION) {
      TW_UINT32 items;
      std::memcpy(&items, p + 2, 4);
      EXPECT_EQ(items, c.count);
    }
    EXPECT_EQ(twn_container_unlock(session, &cap), 0);
    // Freeing sets the capability's handle back to null, which the next lines check.
    twn_container_free(session, &cap);
    TW_HANDLE left = cap.hContainer;  // packed field: read by value
    EXPECT_EQ(left, nullptr);
  }
  // These are refused with 22: an array of zero items, container type 7, and capability ids 0x1102
  // and CAP_POWERDOWNTIME. With no block allocated, unlock gives 22 and lock gives null.
  TW_CAPABILITY bad{ICAP_PIXELTYPE, TWON_ARRAY, nullptr};
  EXPECT_EQ(twn_cap_alloc_container(session, &bad, 0), 22);
  bad.ConType = 7;
  EXPECT_EQ(twn_cap_alloc_container(session, &bad, 1), 22);
  bad = TW_CAPABILITY{0x1102, TWON_ONEVALUE, nullptr};
  EXPECT_EQ(twn_cap_alloc_container(session, &bad, 1), 22);
  bad = TW_CAPABILITY{0x1034 /* CAP_POWERDOWNTIME */, TWON_ONEVALUE, nullptr};
  EXPECT_EQ(twn_cap_alloc_container(session, &bad, 1), 22);
  EXPECT_EQ(twn_container_unlock(session, &bad), 22);
  EXPECT_EQ(twn_container_lock(session, &bad), nullptr);
}

// An array of 2 items has its count overwritten with 1000. The check compares the items the
// container claims against the size of its block and refuses it.
TEST_F(twn_layer, a_container_that_claims_more_than_its_block_is_refused) {
  start();
  TW_CAPABILITY cap{CAP_ALARMS, TWON_ARRAY, nullptr};
  ASSERT_EQ(twn_cap_alloc_container(session, &cap, 2), 0);
  auto* p = static_cast<char*>(twn_container_lock(session, &cap));
  TW_UINT32 claimed = 1000;
  std::memcpy(p + 2, &claimed, 4);
  twn_container_unlock(session, &cap);
  EXPECT_EQ(twn_container_check(session, &cap), 22);
  twn_container_free(session, &cap);
  // A one value too short for its item.
  cap = TW_CAPABILITY{ICAP_PIXELTYPE, TWON_ONEVALUE, twn_handle_alloc(session, 4)};
  EXPECT_EQ(twn_container_check(session, &cap), 22);
  twn_container_free(session, &cap);
}

// Sets 150 dpi as a one value, then reads the capability back in each form. Every successful read
// hands over a new container, which the test frees before the next call reuses cap.
TEST_F(twn_layer, capabilities_round_trip_through_the_source) {
  start();
  ASSERT_EQ(open("Feeder", 1), 0);
  TW_CAPABILITY cap{ICAP_XRESOLUTION, TWON_ONEVALUE, nullptr};
  ASSERT_EQ(twn_cap_alloc_container(session, &cap, 1), 0);
  auto* p = static_cast<char*>(twn_container_lock(session, &cap));
  TW_FIX32 dpi;
  // In a one value the item follows the two-byte item type, at offset 2.
  twn_float_to_fix32(150.0, &dpi);
  std::memcpy(p + 2, &dpi, 4);
  twn_container_unlock(session, &cap);
  ASSERT_EQ(twn_cap_set(session, 0, &cap), 0);
  twn_container_free(session, &cap);

  // ConType is left at 0 for the read, and the answer comes back as an enumeration.
  cap = TW_CAPABILITY{ICAP_XRESOLUTION, 0, nullptr};
  ASSERT_EQ(twn_cap_get(session, 0, &cap), 0);
  EXPECT_EQ(cap.ConType, TWON_ENUMERATION);
  EXPECT_EQ(twn_container_check(session, &cap), 0);
  twn_container_free(session, &cap);
  // The current value comes back as a one value holding the 150 set above.
  ASSERT_EQ(twn_cap_getcurrent(session, 0, &cap), 0);
  p = static_cast<char*>(twn_container_lock(session, &cap));
  std::memcpy(&dpi, p + 2, 4);
  EXPECT_DOUBLE_EQ(twn_fix32_to_float(dpi), 150.0);
  twn_container_free(session, &cap);
  ASSERT_EQ(twn_cap_getdefault(session, 0, &cap), 0);
  twn_container_free(session, &cap);
  ASSERT_EQ(twn_cap_reset(session, 0, &cap), 0);
  twn_container_free(session, &cap);

  TW_INT32 flags = 0;
  // The serial number can only be read, so its flags hold the three get bits and no set or reset
  // bit.
  ASSERT_EQ(twn_cap_querysupport_flags(session, 0, CAP_SERIALNUMBER, &flags), 0);
  EXPECT_EQ(flags, TWQC_GET | TWQC_GETDEFAULT | TWQC_GETCURRENT);
  // For 0x1102 the query fails, the flags are zeroed, and the condition is TWCC_CAPUNSUPPORTED.
  EXPECT_EQ(twn_cap_querysupport_flags(session, 0, 0x1102, &flags), TWRC_FAILURE);
  EXPECT_EQ(flags, 0);
  EXPECT_EQ(twn_condition_code(session), TWCC_CAPUNSUPPORTED);
  // Both outputs are preset to other values so the test can see them overwritten.
  TW_UINT16 flavor = 9, type = 0;
  ASSERT_EQ(twn_cap_getcurrent_uint16(session, 0, ICAP_PIXELFLAVOR, &flavor, &type), 0);
  EXPECT_EQ(flavor, TWPF_CHOCOLATE);
  EXPECT_EQ(type, TWTY_UINT16);
}

TEST_F(twn_layer, containers_of_the_wrong_kind_are_refused_and_still_freed) {
  start(
      R"({"sources": [{"name": "Odd", "faults": ["querysupport_enumeration", "pixelflavor_type"]}]})");
  ASSERT_EQ(open("Odd", 1), 0);
  TW_INT32 flags = 5;
  EXPECT_EQ(twn_cap_querysupport_flags(session, 0, ICAP_XRESOLUTION, &flags), 22);
  EXPECT_EQ(flags, 0);
  TW_UINT16 flavor = 0, type = 0;
  EXPECT_EQ(twn_cap_getcurrent_uint16(session, 0, ICAP_PIXELFLAVOR, &flavor, &type), 22);
  EXPECT_EQ(type, TWTY_UINT32);
  EXPECT_EQ(plat_global_live_count(), 0u);
}

// InfoLength must equal the size of the handle the source returned, and the data can be set back
// exactly as it came.
TEST_F(twn_layer, custom_data_travels_in_handles_and_its_length_is_bounded_by_the_block) {
  start();
  ASSERT_EQ(open("Feeder", 1), 0);
  TW_CUSTOMDSDATA data{};
  ASSERT_EQ(twn_get_customdsdata(session, 0, &data), 0);
  size_t real = twn_handle_size(session, data.hData);
  EXPECT_EQ(data.InfoLength, real);
  ASSERT_EQ(twn_set_customdsdata(session, 0, &data), 0);
  twn_handle_free(session, data.hData);
  // A source that claims more than it handed over is cut to its block.
  session->handle_size = [](TW_HANDLE handle) {
    return plat_global_size(static_cast<plat_hglobal>(handle)) / 2;
  };
  ASSERT_EQ(twn_get_customdsdata(session, 0, &data), 0);
  EXPECT_EQ(data.InfoLength, real / 2);
  twn_handle_free(session, data.hData);
}

// The whole native-transfer path. Enable puts the source in state 5; the first message yields
// MSG_XFERREADY and state 6; each transfer moves it to 7. End of transfer reports the pages left
// and returns to 6, or to 5 after the last page. Disable returns it to 4 and clears the stored
// parent, and close empties the list.
TEST_F(twn_layer, enable_without_ui_delivers_pages_through_the_window_and_matches_the_generator) {
  start();
  ASSERT_EQ(open("Feeder", 1), 0);
  TW_USERINTERFACE ui{0, 0, window.hwnd};
  ASSERT_EQ(twn_enableds(session, 0, &ui), 0);
  twn_source* source = session->sources[0];
  EXPECT_EQ(source->state, 5);
  EXPECT_EQ(source->ui_only, 0);
  TW_HANDLE parent = source->user_interface.hParent;  // packed field: read by value
  EXPECT_EQ(parent, window.hwnd);

  TW_EVENT event{};
  ASSERT_EQ(process_next(&event), TWRC_DSEVENT);
  ASSERT_EQ(event.TWMessage, MSG_XFERREADY);
  EXPECT_EQ(source->state, 6);

  // The spec matches the image in k_feeder.
  sim_dib_spec spec;
  spec.width = 24;
  spec.height = 10;
  // The pending count expected after each of the three sheets.
  const TW_UINT16 left[] = {2, 1, 0};
  for (int sheet = 1; sheet <= 3; ++sheet) {
    TW_UINT16 flavor = 1;
    // Passing nullptr for the type shows that the item-type output is optional.
    ASSERT_EQ(twn_cap_getcurrent_uint16(session, 0, ICAP_PIXELFLAVOR, &flavor, nullptr), 0);
    TW_IMAGELAYOUT layout{};
    ASSERT_EQ(twn_imagelayout_get(session, 0, &layout), 0);
    TW_IMAGEINFO info{};
    ASSERT_EQ(twn_imageinfo_get(session, 0, &info), 0);
    EXPECT_EQ(info.ImageWidth, 24);
    EXPECT_EQ(info.ImageLength, 10);
    TW_HANDLE dib = nullptr;
    // A native transfer reports success as TWRC_XFERDONE, not 0.
    ASSERT_EQ(twn_imagenativexfer_get(session, 0, &dib), TWRC_XFERDONE);
    EXPECT_EQ(source->state, 7);
    auto expected = sim_dib_build(spec, sheet);
    ASSERT_EQ(twn_handle_size(session, dib), expected.size());
    const void* bytes = twn_handle_lock(session, dib);
    EXPECT_EQ(std::memcmp(bytes, expected.data(), expected.size()), 0) << sheet;
    twn_handle_unlock(session, dib);
    twn_handle_free(session, dib);
    TW_PENDINGXFERS pending{};
    ASSERT_EQ(twn_pndgxfer_endxfer(session, 0, &pending), 0);
    EXPECT_EQ(pending.Count, left[sheet - 1]);
    EXPECT_EQ(source->state, sheet < 3 ? 6 : 5);
  }
  ASSERT_EQ(twn_disableds(session, 0), 0);
  EXPECT_EQ(source->state, 4);
  parent = source->user_interface.hParent;
  EXPECT_EQ(parent, nullptr);
  ASSERT_EQ(twn_closeds(session, 0), 0);
  EXPECT_EQ(session->source_count, 0);
}

// A timer message is not the source's. processevent gives TWRC_NOTDSEVENT and leaves MSG_NULL and
// state 5. It makes one manager call and reads no status.
TEST_F(twn_layer, a_message_that_is_not_the_sources_gives_5_and_reads_no_status) {
  start();
  ASSERT_EQ(open("Feeder", 1), 0);
  TW_USERINTERFACE ui{0, 0, window.hwnd};
  ASSERT_EQ(twn_enableds(session, 0, &ui), 0);
  api.clear_log();
  plat_msg other{window.hwnd, PLAT_WM_TIMER, 1, 0, 0};
  TW_EVENT event{&other, MSG_NULL};
  EXPECT_EQ(twn_processevent(session, 0, &event), TWRC_NOTDSEVENT);
  EXPECT_EQ(event.TWMessage, MSG_NULL);
  EXPECT_EQ(session->sources[0]->state, 5);
  EXPECT_EQ(api.count_of(DAT_STATUS, MSG_GET), 0u);
  EXPECT_EQ(api.call_count(), 1u);
}

// With count_unknown, ending a transfer reports 0xFFFF pages left and keeps the source in state 6.
// Only a reset of the pending transfers returns it to state 5.
TEST_F(twn_layer, an_unknown_page_count_keeps_the_source_in_state_6_and_a_reset_ends_the_batch) {
  start(
      R"({"sources": [{"name": "F", "sheets": 3, "count_unknown": true, "image": {"width": 4, "height": 4}}]})");
  ASSERT_EQ(open("F", 1), 0);
  TW_USERINTERFACE ui{0, 0, window.hwnd};
  ASSERT_EQ(twn_enableds(session, 0, &ui), 0);
  TW_EVENT event{};
  ASSERT_EQ(process_next(&event), TWRC_DSEVENT);
  TW_HANDLE dib = nullptr;
  ASSERT_EQ(twn_imagenativexfer_get(session, 0, &dib), TWRC_XFERDONE);
  twn_handle_free(session, dib);
  TW_PENDINGXFERS pending{};
  ASSERT_EQ(twn_pndgxfer_endxfer(session, 0, &pending), 0);
  EXPECT_EQ(pending.Count, 0xFFFF);
  EXPECT_EQ(session->sources[0]->state, 6);
  ASSERT_EQ(twn_pndgxfer_reset(session, 0, nullptr), 0);
  EXPECT_EQ(session->sources[0]->state, 5);
}

TEST_F(twn_layer, a_settings_dialog_sets_the_ui_only_flag_and_closes_with_ok) {
  start(R"({"sources": [{"name": "F", "ui": ["ok"]}]})");
  ASSERT_EQ(open("F", 1), 0);
  TW_USERINTERFACE ui{1, 0, window.hwnd};
  ASSERT_EQ(twn_enableds_uionly(session, 0, &ui), 0);
  EXPECT_EQ(session->sources[0]->ui_only, 1);
  TW_EVENT event{};
  ASSERT_EQ(process_next(&event), TWRC_DSEVENT);
  EXPECT_EQ(event.TWMessage, MSG_CLOSEDSOK);
  EXPECT_EQ(session->sources[0]->state, 5);
  ASSERT_EQ(twn_disableds(session, 0), 0);
  EXPECT_EQ(session->sources[0]->ui_only, 0);
}

// Sheet 1 jams: the transfer fails with TWCC_PAPERJAM, hands back no DIB, and leaves the source in
// state 6.
TEST_F(twn_layer, a_paper_jam_fails_the_transfer_with_its_condition_code) {
  start(R"({"sources": [{"name": "F", "sheets": 2, "image": {"width": 4, "height": 4},
      "sheet_faults": [{"sheet": 1, "fault": "paperjam"}]}]})");
  ASSERT_EQ(open("F", 1), 0);
  TW_USERINTERFACE ui{0, 0, window.hwnd};
  ASSERT_EQ(twn_enableds(session, 0, &ui), 0);
  TW_EVENT event{};
  ASSERT_EQ(process_next(&event), TWRC_DSEVENT);
  TW_HANDLE dib = nullptr;
  EXPECT_EQ(twn_imagenativexfer_get(session, 0, &dib), TWRC_FAILURE);
  EXPECT_EQ(twn_condition_code(session), TWCC_PAPERJAM);
  EXPECT_EQ(dib, nullptr);
  EXPECT_EQ(session->sources[0]->state, 6);
}

// The fault makes the source ask for its dialog when enabled without one. Enabling still succeeds,
// and ShowUI then reads 1 both in the caller's struct and in the source's copy. The dialog's
// cancel later posts MSG_CLOSEDSREQ.
TEST_F(twn_layer, a_source_that_needs_its_dialog_is_enabled_with_it_shown) {
  start(R"({"sources": [{"name": "F", "ui": ["cancel"], "faults": ["enableds_checkstatus"]}]})");
  ASSERT_EQ(open("F", 1), 0);
  TW_USERINTERFACE ui{0, 0, window.hwnd};
  api.clear_log();
  ASSERT_EQ(twn_enableds(session, 0, &ui), 0);
  EXPECT_EQ(ui.ShowUI, 1);
  EXPECT_EQ(session->sources[0]->state, 5);
  EXPECT_EQ(session->sources[0]->user_interface.ShowUI, 1);
  // The answer was not a failure: no status was read for it.
  EXPECT_EQ(api.count_of(DAT_STATUS, MSG_GET), 0u);
  TW_EVENT event{};
  ASSERT_EQ(process_next(&event), TWRC_DSEVENT);
  EXPECT_EQ(event.TWMessage, MSG_CLOSEDSREQ);
  ASSERT_EQ(twn_disableds(session, 0), 0);
  EXPECT_EQ(session->sources[0]->state, 4);
}

}  // namespace
