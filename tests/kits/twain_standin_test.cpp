// The stand-in TWAIN manager, driven through its entry point as a TWAIN application would.
#include "kits/twain_dib.h"
#include "tests/kits/twain_standin_support.h"

#include "platform/named_event.h"
#include "platform/sync.h"

#include <cstring>
#include <sstream>
#include <thread>

namespace {

using namespace twain_test;

// Default fixture: Feeder A with three sheets and Flat B, a flatbed with a 20-by-10 gray8 image,
// which is also the default source.
constexpr const char* k_two_sources = R"({
  "default": "Flat B",
  "sources": [
    {"name": "Feeder A", "sheets": 3},
    {"name": "Flat B", "feeder": false, "image": {"format": "gray8", "width": 20, "height": 10}}
  ]})";

// Loads the manager's library afresh for each test and drives it only through its exported entry,
// as an application would; opened sources are remembered so TearDown can walk each back down to a
// closed manager.
class standin : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixture path left in the environment would decide the sources; tests that want the file
    // set the variable themselves.
    unsetenv("QUILL_SCAN_TWAIN_FIXTURE");
    module = plat_load_library_from(bin_folder().c_str(), "TWAIN_32.DLL");
    ASSERT_NE(module, nullptr) << plat_library_failure_detail();
    // The TWAIN entry is looked up by ordinal 1, not by name.
    entry = reinterpret_cast<DSMENTRYPROC>(plat_library_ordinal(module, 1));
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(api.bind(module));
    ASSERT_NE(window.hwnd, nullptr);
    // Tests keep the pointers open_source returns, so the vector must not reallocate; with 16
    // reserved, a 17th push would move the earlier identities.
    opened.reserve(16);  // open_source hands out pointers into it
    app.ProtocolMajor = 1;
    app.ProtocolMinor = 9;
    app.SupportedGroups = DG_CONTROL | DG_IMAGE;
    std::strcpy(app.ProductName, "standin test");
  }

  // Every step here may fail in the state a test left behind; failures are ignored and only the
  // final leak check counts.
  void TearDown() override {
    // The library may stay loaded between tests of one process: leave the manager closed.
    for (auto& s : opened) {
      TW_USERINTERFACE ui{};
      TW_PENDINGXFERS pending{};
      // Up to three end-of-transfer calls, so a fault that fails one end of transfer still lets
      // the sheet end; the loop stops at the first success.
      for (int i = 0;
           i < 3 && call(&s, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending) != TWRC_SUCCESS;
           ++i) {
      }
      call(&s, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending);
      call(&s, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
      call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &s);
    }
    plat_hwnd parent = window.hwnd;
    // Closing the manager only succeeds once every source is closed, which the loop above does
    // first.
    call(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &parent);
    plat_msg msg;
    // Drains any event still posted to the window so nothing outlives the test.
    while (window.next(&msg)) {
    }
    // Clears the configured fixture and the call log so the next test in the same process starts
    // from neither.
    api.configure(nullptr);
    api.clear_log();
    plat_free_library(module);
    // Every global block allocated during the test, by the test or by the manager, must have been
    // freed by now.
    EXPECT_EQ(plat_global_live_count(), 0u);
  }

  // Every triplet goes through the library's entry with app as the origin, so the manager always
  // sees the same application.
  TW_UINT16 call(TW_IDENTITY* dest, TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
    return entry(&app, dest, dg, dat, msg, data);
  }

  // DAT_STATUS reports the condition code of the last failure: a null destination asks the
  // manager, a source identity asks that source.
  TW_UINT16 condition(TW_IDENTITY* dest) {
    TW_STATUS status{};
    EXPECT_EQ(call(dest, DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
    return status.ConditionCode;
  }

  // A null fixture skips configure and keeps whatever the manager would load otherwise, the
  // environment file or its built-in set.
  void open_manager(const char* fixture = k_two_sources) {
    if (fixture != nullptr) {
      ASSERT_EQ(api.configure(fixture), 0);
    }
    plat_hwnd parent = window.hwnd;
    ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &parent), TWRC_SUCCESS);
  }

  // snprintf truncates within ProductName; on success the manager fills the rest of the identity,
  // including its Id. The identity is stored even when the open fails.
  TW_IDENTITY* open_source(const char* name) {
    TW_IDENTITY id{};
    std::snprintf(id.ProductName, sizeof id.ProductName, "%s", name);
    EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &id), TWRC_SUCCESS);
    opened.push_back(id);
    return &opened.back();
  }

  // Takes the source's posted event from the window's queue and hands it back.
  TW_UINT16 next_event(TW_IDENTITY* source, TW_UINT16* rc = nullptr) {
    // TWMessage starts as 0xEEEE so that a field the manager leaves unwritten is noticed; the
    // message must be recognised as a source event.
    plat_msg msg{};
    EXPECT_TRUE(window.next(&msg));
    TW_EVENT event{&msg, 0xEEEE};
    TW_UINT16 result = call(source, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event);
    if (rc != nullptr) *rc = result;
    EXPECT_EQ(result, TWRC_DSEVENT);
    return event.TWMessage;
  }

  void enable(TW_IDENTITY* source, bool show_ui, TW_UINT16 msg = MSG_ENABLEDS) {
    // ShowUI from the argument, not modal, with the test window as parent.
    TW_USERINTERFACE ui{static_cast<TW_BOOL>(show_ui), 0, window.hwnd};
    ASSERT_EQ(call(source, DG_CONTROL, DAT_USERINTERFACE, msg, &ui), TWRC_SUCCESS);
  }

  // Reads a capability with the given message; the container comes back locked-free.
  TW_UINT16 capability(TW_IDENTITY* source, TW_UINT16 msg, TW_UINT16 id, TW_CAPABILITY* out) {
    *out = TW_CAPABILITY{id, TWON_DONTCARE16, nullptr};
    // The container type is DONTCARE and the handle null, so the source allocates the container;
    // the caller must release it with free_container.
    return call(source, DG_CONTROL, DAT_CAPABILITY, msg, out);
  }

  void free_container(TW_CAPABILITY* cap) {
    // The handle is nulled afterwards so a second call, or a call after a failed request, frees
    // nothing twice.
    if (cap->hContainer != nullptr) plat_global_free(static_cast<plat_hglobal>(cap->hContainer));
    cap->hContainer = nullptr;
  }

  // Copies a T from the container at a byte offset under lock; every container starts with its
  // 2-byte item type, and a one-value's item follows at offset 2.
  template <typename T>
  T field(const TW_CAPABILITY& cap, size_t at) {
    T value{};
    auto block = static_cast<plat_hglobal>(cap.hContainer);
    const char* p = static_cast<const char*>(plat_global_lock(block));
    std::memcpy(&value, p + at, sizeof(T));
    plat_global_unlock(block);
    return value;
  }

  TW_HANDLE onevalue(TW_UINT16 type, const void* item, size_t size) {
    // Builds a one-value block: the 2-byte item type, then the item. At least 6 bytes, so a 2-byte
    // UINT16 item still fills the 4-byte item field; a 256-byte STR255 gives 258.
    plat_hglobal block = plat_global_alloc(std::max<size_t>(6, 2 + size));
    char* p = static_cast<char*>(plat_global_lock(block));
    std::memcpy(p, &type, 2);
    std::memcpy(p + 2, item, size);
    plat_global_unlock(block);
    return block;
  }

  TW_UINT16 set_onevalue(TW_IDENTITY* source, TW_UINT16 id, TW_UINT16 type, const void* item,
                         size_t size) {
    TW_CAPABILITY cap{id, TWON_ONEVALUE, onevalue(type, item, size)};
    TW_UINT16 rc = call(source, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    // The test owns the container it sets and frees it whatever the answer.
    free_container(&cap);
    return rc;
  }

  plat_module module = nullptr;
  DSMENTRYPROC entry = nullptr;
  standin_api api;
  test_window window;
  TW_IDENTITY app{};
  // Identities of the opened sources; tests hold pointers into it and TearDown closes each.
  std::vector<TW_IDENTITY> opened;
};

TEST_F(standin, manager_needs_a_window_and_keeps_its_sequence) {
  ASSERT_EQ(api.configure(k_two_sources), 0);
  TW_IDENTITY id{};
  // Before the manager is opened, identity triplets are out of sequence.
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_FAILURE);
  EXPECT_EQ(condition(nullptr), TWCC_SEQERROR);
  plat_hwnd none = nullptr;
  // Opening the manager without a parent window is a bad value, not a sequence error.
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &none), TWRC_FAILURE);
  EXPECT_EQ(condition(nullptr), TWCC_BADVALUE);
  open_manager(nullptr);
  // A successful open writes an Id into the application's identity.
  EXPECT_NE(app.Id, 0u);
  plat_hwnd parent = window.hwnd;
  // A second open of an open manager is out of sequence.
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &parent), TWRC_FAILURE);
  EXPECT_EQ(condition(nullptr), TWCC_SEQERROR);
  // Memory transfer setup is not something the manager answers at all.
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &id), TWRC_FAILURE);
  EXPECT_EQ(condition(nullptr), TWCC_BADPROTOCOL);
  // A source that is not open is no destination.
  TW_IDENTITY stranger{};
  // An Id no open source carries is a bad destination, reported by the manager's own status.
  stranger.Id = 999;
  EXPECT_EQ(call(&stranger, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &id), TWRC_FAILURE);
  EXPECT_EQ(condition(nullptr), TWCC_BADDEST);
}

TEST_F(standin, lists_sources_and_answers_the_default_and_the_scripted_selection) {
  // user_select scripts the selection dialog: first Flat B, then a null entry that cancels.
  ASSERT_EQ(api.configure(R"({"default": "Flat B", "user_select": ["Flat B", null],
      "sources": [{"name": "Feeder A"}, {"name": "Flat B", "feeder": false}]})"),
            0);
  open_manager(nullptr);
  TW_IDENTITY id{};
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_SUCCESS);
  EXPECT_STREQ(id.ProductName, "Feeder A");
  EXPECT_EQ(id.ProtocolMajor, 1);
  EXPECT_EQ(id.ProtocolMinor, 9);
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id), TWRC_SUCCESS);
  EXPECT_STREQ(id.ProductName, "Flat B");
  // After the last source the listing ends with ENDOFLIST rather than a failure.
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &id), TWRC_ENDOFLIST);
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &id), TWRC_SUCCESS);
  EXPECT_STREQ(id.ProductName, "Flat B");
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &id), TWRC_SUCCESS);
  EXPECT_STREQ(id.ProductName, "Flat B");
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &id), TWRC_CANCEL);
  // Once the script is used up, further selections keep answering cancel.
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_USERSELECT, &id), TWRC_CANCEL);
}

TEST_F(standin, without_sources_listing_default_and_selection_fail_with_nods) {
  open_manager(R"({"sources": []})");
  TW_IDENTITY id{};
  // With no sources, listing, the default, the selection dialog and opening all fail alike with
  // NODS.
  for (TW_UINT16 msg : {MSG_GETFIRST, MSG_GETDEFAULT, MSG_USERSELECT, MSG_OPENDS}) {
    EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, msg, &id), TWRC_FAILURE) << msg;
    EXPECT_EQ(condition(nullptr), TWCC_NODS) << msg;
  }
}

TEST_F(standin, opens_by_exact_name_or_the_default_for_an_empty_name) {
  open_manager();
  // An empty name opens the default source, Flat B here.
  TW_IDENTITY* flat = open_source("");
  EXPECT_STREQ(flat->ProductName, "Flat B");
  EXPECT_NE(flat->Id, 0u);
  TW_IDENTITY id{};
  // Names match exactly, case included, so the lowercase name finds nothing.
  std::strcpy(id.ProductName, "feeder a");
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &id), TWRC_FAILURE);
  EXPECT_EQ(condition(nullptr), TWCC_NODS);
  std::strcpy(id.ProductName, "Flat B");
  // A source already open cannot be opened a second time.
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &id), TWRC_FAILURE);
  EXPECT_EQ(condition(nullptr), TWCC_MAXCONNECTIONS);
  // A name that fills the whole field without a terminator is read within the field.
  std::memset(id.ProductName, 'x', sizeof id.ProductName);
  // All 34 bytes are 'x' with no terminator; the name must be read only within the field and match
  // nothing.
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &id), TWRC_FAILURE);
  plat_hwnd parent = window.hwnd;
  // The manager cannot close while a source is still open.
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &parent), TWRC_FAILURE);
  EXPECT_EQ(condition(nullptr), TWCC_SEQERROR);
}

// A triplet and the condition code it must leave when sent in the wrong state.
struct sequence_case {
  TW_UINT32 dg;
  TW_UINT16 dat;
  TW_UINT16 msg;
  TW_UINT16 cc;
};

TEST_F(standin, a_triplet_out_of_state_changes_nothing_and_an_unknown_one_is_bad_protocol) {
  open_manager();
  TW_IDENTITY* source = open_source("Feeder A");
  // State 4 is open but not enabled: triplets of later states are sequence errors, memory transfer
  // triplets are unsupported protocol.
  const sequence_case in_state_4[] = {
      {DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, TWCC_SEQERROR},
      {DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, TWCC_SEQERROR},
      {DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, TWCC_SEQERROR},
      {DG_IMAGE, DAT_IMAGEINFO, MSG_GET, TWCC_SEQERROR},
      {DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, TWCC_SEQERROR},
      {DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, TWCC_BADPROTOCOL},
      {DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, TWCC_BADPROTOCOL},
      {DG_CONTROL, DAT_XFERGROUP, MSG_GET, TWCC_BADPROTOCOL},
  };
  // One zeroed buffer, large and aligned enough for any of these data structures.
  alignas(8) char buffer[512] = {};
  for (const auto& c : in_state_4) {
    // Clearing first makes calls[0] the triplet under test; the status request after it is logged
    // second.
    api.clear_log();
    EXPECT_EQ(call(source, c.dg, c.dat, c.msg, buffer), TWRC_FAILURE) << c.dat << "/" << c.msg;
    EXPECT_EQ(condition(source), c.cc) << c.dat << "/" << c.msg;
    auto calls = api.calls();
    ASSERT_GE(calls.size(), 1u);
    // The log shows a refused triplet leaves the state at 4.
    EXPECT_EQ(calls[0].state_before, 4);
    EXPECT_EQ(calls[0].state_after, 4);
    EXPECT_EQ(calls[0].cc, c.cc);
    EXPECT_EQ(calls[0].dest_id, source->Id);
  }
  // Enabling moves the source to state 5, where setting or resetting capabilities, reading custom
  // data and enabling again are all out of turn.
  enable(source, false);
  const sequence_case in_state_5[] = {
      {DG_CONTROL, DAT_CAPABILITY, MSG_SET, TWCC_SEQERROR},
      {DG_CONTROL, DAT_CAPABILITY, MSG_RESET, TWCC_SEQERROR},
      {DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, TWCC_SEQERROR},
      {DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, TWCC_SEQERROR},
  };
  for (const auto& c : in_state_5) {
    std::memset(buffer, 0, sizeof buffer);
    EXPECT_EQ(call(source, c.dg, c.dat, c.msg, buffer), TWRC_FAILURE) << c.msg;
    EXPECT_EQ(condition(source), c.cc) << c.msg;
  }
  // An enabled source cannot be closed.
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, source), TWRC_FAILURE);
  EXPECT_EQ(condition(nullptr), TWCC_SEQERROR);
}

// A capability with the container and item type its GET must answer, and the support mask its
// QUERYSUPPORT must report.
struct get_case {
  TW_UINT16 cap;
  TW_UINT16 con_type;
  TW_UINT16 item_type;
  TW_INT32 support;
};

TEST_F(standin, capabilities_answer_their_containers_and_support) {
  open_manager();
  TW_IDENTITY* source = open_source("Feeder A");
  // Writable capabilities support all five operations; read-only ones lack set and reset.
  constexpr TW_INT32 all = TWQC_GET | TWQC_SET | TWQC_GETDEFAULT | TWQC_GETCURRENT | TWQC_RESET;
  constexpr TW_INT32 read_only = TWQC_GET | TWQC_GETDEFAULT | TWQC_GETCURRENT;
  const get_case cases[] = {
      {CAP_XFERCOUNT, TWON_ONEVALUE, TWTY_INT16, all},
      {CAP_ALARMVOLUME, TWON_RANGE, TWTY_INT32, all},
      {ICAP_PIXELTYPE, TWON_ENUMERATION, TWTY_UINT16, all},
      {CAP_ENDORSER, TWON_ONEVALUE, TWTY_UINT32, all},
      {CAP_FEEDERENABLED, TWON_ONEVALUE, TWTY_BOOL, all},
      {ICAP_XRESOLUTION, TWON_ENUMERATION, TWTY_FIX32, all},
      {ICAP_BRIGHTNESS, TWON_RANGE, TWTY_FIX32, all},
      {CAP_DEVICETIMEDATE, TWON_ONEVALUE, TWTY_STR32, all},
      {CAP_AUTHOR, TWON_ONEVALUE, TWTY_STR128, all},
      {CAP_SERIALNUMBER, TWON_ONEVALUE, TWTY_STR255, read_only},
      {CAP_ALARMS, TWON_ARRAY, TWTY_UINT16, all},
      {ICAP_CUSTHALFTONE, TWON_ARRAY, TWTY_UINT8, all},
      {ICAP_FRAMES, TWON_ENUMERATION, TWTY_FRAME, all},
      {ICAP_PIXELFLAVOR, TWON_ONEVALUE, TWTY_UINT16, read_only},
      {CAP_SUPPORTEDCAPS, TWON_ARRAY, TWTY_UINT16, read_only},
      {CAP_CUSTOMDSDATA, TWON_ONEVALUE, TWTY_BOOL, read_only},
  };
  for (const auto& c : cases) {
    TW_CAPABILITY cap;
    ASSERT_EQ(capability(source, MSG_GET, c.cap, &cap), TWRC_SUCCESS) << c.cap;
    EXPECT_EQ(cap.ConType, c.con_type) << c.cap;
    EXPECT_EQ(field<TW_UINT16>(cap, 0), c.item_type) << c.cap;
    free_container(&cap);
    // QUERYSUPPORT always answers a one-value INT32 with the support mask as its item at offset 2.
    ASSERT_EQ(capability(source, MSG_QUERYSUPPORT, c.cap, &cap), TWRC_SUCCESS) << c.cap;
    EXPECT_EQ(cap.ConType, TWON_ONEVALUE);
    EXPECT_EQ(field<TW_UINT16>(cap, 0), TWTY_INT32);
    EXPECT_EQ(field<TW_INT32>(cap, 2), c.support) << c.cap;
    free_container(&cap);
  }
  TW_CAPABILITY cap;
  // An identifier the source does not offer is unsupported.
  EXPECT_EQ(capability(source, MSG_GET, 0x1102, &cap), TWRC_FAILURE);
  EXPECT_EQ(condition(source), TWCC_CAPUNSUPPORTED);
  // Resetting a read-only capability is a bad operation, not a bad value.
  EXPECT_EQ(capability(source, MSG_RESET, CAP_SERIALNUMBER, &cap), TWRC_FAILURE);
  EXPECT_EQ(condition(source), TWCC_CAPBADOPERATION);
}

TEST_F(standin, set_checks_container_and_value_and_reset_restores_the_default) {
  open_manager();
  TW_IDENTITY* source = open_source("Feeder A");
  TW_FIX32 dpi200{200, 0};
  // 200 dpi is accepted; the one-value item is a 4-byte FIX32.
  ASSERT_EQ(set_onevalue(source, ICAP_XRESOLUTION, TWTY_FIX32, &dpi200, 4), TWRC_SUCCESS);
  TW_CAPABILITY cap;
  ASSERT_EQ(capability(source, MSG_GETCURRENT, ICAP_XRESOLUTION, &cap), TWRC_SUCCESS);
  EXPECT_EQ(cap.ConType, TWON_ONEVALUE);
  // The Whole half of a FIX32 comes first, so an INT16 read at offset 2 gives the whole number of
  // dots per inch.
  EXPECT_EQ(field<TW_INT16>(cap, 2), 200);
  free_container(&cap);

  TW_FIX32 dpi250{250, 0};
  // 250 dpi is not one of the values the source accepts.
  EXPECT_EQ(set_onevalue(source, ICAP_XRESOLUTION, TWTY_FIX32, &dpi250, 4), TWRC_FAILURE);
  EXPECT_EQ(condition(source), TWCC_BADVALUE);
  TW_UINT16 wrong_type = 300;
  // The value's item type must match the capability's; a UINT16 of 300 is refused even though 300
  // dpi would be allowed.
  EXPECT_EQ(set_onevalue(source, ICAP_XRESOLUTION, TWTY_UINT16, &wrong_type, 2), TWRC_FAILURE);
  EXPECT_EQ(condition(source), TWCC_BADVALUE);
  TW_INT32 loud = 101;
  // 101 lies outside the range the source answers for the alarm volume.
  EXPECT_EQ(set_onevalue(source, CAP_ALARMVOLUME, TWTY_INT32, &loud, 4), TWRC_FAILURE);
  EXPECT_EQ(condition(source), TWCC_BADVALUE);
  char serial[256] = "mine";
  // The serial number is read-only, so a set is a bad operation.
  EXPECT_EQ(set_onevalue(source, CAP_SERIALNUMBER, TWTY_STR255, serial, sizeof serial),
            TWRC_FAILURE);
  EXPECT_EQ(condition(source), TWCC_CAPBADOPERATION);
  char author[130];
  std::memset(author, 'a', sizeof author);  // no terminator inside the item
  // 130 bytes of 'a' fill the item with no terminator, so the text is refused rather than read
  // past.
  EXPECT_EQ(set_onevalue(source, CAP_AUTHOR, TWTY_STR128, author, sizeof author), TWRC_FAILURE);
  EXPECT_EQ(condition(source), TWCC_BADVALUE);

  // A range is not a container ICAP_PIXELTYPE takes.
  TW_CAPABILITY range{ICAP_PIXELTYPE, TWON_RANGE, plat_global_alloc(sizeof(TW_RANGE))};
  EXPECT_EQ(call(source, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &range), TWRC_FAILURE);
  EXPECT_EQ(condition(source), TWCC_BADVALUE);
  free_container(&range);

  // An array whose count claims more items than its block holds is refused, not read past.
  plat_hglobal block = plat_global_alloc(6 + 2 * 2);
  char* p = static_cast<char*>(plat_global_lock(block));
  TW_UINT16 type = TWTY_UINT16;
  TW_UINT32 count = 1000;
  std::memcpy(p, &type, 2);
  std::memcpy(p + 2, &count, 4);
  plat_global_unlock(block);
  TW_CAPABILITY alarms{CAP_ALARMS, TWON_ARRAY, block};
  EXPECT_EQ(call(source, DG_CONTROL, DAT_CAPABILITY, MSG_SET, &alarms), TWRC_FAILURE);
  EXPECT_EQ(condition(source), TWCC_BADVALUE);
  free_container(&alarms);

  // A reset answers the default, 300 dpi, in the returned container.
  ASSERT_EQ(capability(source, MSG_RESET, ICAP_XRESOLUTION, &cap), TWRC_SUCCESS);
  EXPECT_EQ(field<TW_INT16>(cap, 2), 300);
  free_container(&cap);
}

TEST_F(standin, custom_data_restores_the_settings_and_refuses_a_bad_block) {
  open_manager();
  TW_IDENTITY* source = open_source("Feeder A");
  TW_FIX32 dpi150{150, 0};
  ASSERT_EQ(set_onevalue(source, ICAP_XRESOLUTION, TWTY_FIX32, &dpi150, 4), TWRC_SUCCESS);
  TW_CUSTOMDSDATA saved{};
  // GET hands back a new block holding the current settings, 150 dpi among them; the test frees it
  // at the end.
  ASSERT_EQ(call(source, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &saved), TWRC_SUCCESS);
  ASSERT_GT(saved.InfoLength, 0u);
  TW_CAPABILITY cap;
  ASSERT_EQ(capability(source, MSG_RESET, ICAP_XRESOLUTION, &cap), TWRC_SUCCESS);
  free_container(&cap);

  // A damaged block changes nothing.
  plat_hglobal bad = plat_global_alloc(8);
  // Eight bytes the source does not accept as saved settings.
  std::memcpy(plat_global_lock(bad), "QSIM1\nzz", 8);
  plat_global_unlock(bad);
  TW_CUSTOMDSDATA damaged{8, bad};
  EXPECT_EQ(call(source, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &damaged), TWRC_FAILURE);
  EXPECT_EQ(condition(source), TWCC_BADVALUE);
  // A length beyond the block is refused too.
  TW_CUSTOMDSDATA too_long{saved.InfoLength + 100, saved.hData};
  EXPECT_EQ(call(source, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &too_long), TWRC_FAILURE);
  plat_global_free(bad);

  // Setting the saved block brings back 150 dpi after the reset to 300.
  ASSERT_EQ(call(source, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &saved), TWRC_SUCCESS);
  ASSERT_EQ(capability(source, MSG_GETCURRENT, ICAP_XRESOLUTION, &cap), TWRC_SUCCESS);
  EXPECT_EQ(field<TW_INT16>(cap, 2), 150);
  free_container(&cap);
  plat_global_free(static_cast<plat_hglobal>(saved.hData));
}

TEST_F(standin, enable_without_ui_posts_transfer_ready_and_delivers_the_feeder_pages) {
  open_manager();
  TW_IDENTITY* source = open_source("Feeder A");
  enable(source, false);
  // A message of the application's own range, not posted by the source, is not a source event and
  // leaves MSG_NULL in the event.
  plat_msg foreign{window.hwnd, PLAT_WM_USER + 1, 0, 0, 0};
  TW_EVENT not_ours{&foreign, 0xEEEE};
  EXPECT_EQ(call(source, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &not_ours), TWRC_NOTDSEVENT);
  EXPECT_EQ(not_ours.TWMessage, MSG_NULL);
  ASSERT_EQ(next_event(source), MSG_XFERREADY);
  // Default spec: the feeder's image must match it field for field and byte for byte.
  sim_dib_spec spec;
  for (int sheet = 1; sheet <= 3; ++sheet) {
    TW_IMAGEINFO info{};
    ASSERT_EQ(call(source, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    EXPECT_EQ(info.ImageWidth, spec.width);
    EXPECT_EQ(info.ImageLength, spec.height);
    EXPECT_EQ(info.BitsPerPixel, 24);
    EXPECT_EQ(info.XResolution.Whole, 300);
    TW_IMAGELAYOUT layout{};
    ASSERT_EQ(call(source, DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &layout), TWRC_SUCCESS);
    EXPECT_EQ(layout.PageNumber, static_cast<TW_UINT32>(sheet));
    TW_HANDLE dib = nullptr;
    // A native transfer returns a global block the application owns and must free.
    ASSERT_EQ(call(source, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
    auto expected = sim_dib_build(spec, sheet);
    auto block = static_cast<plat_hglobal>(dib);
    ASSERT_EQ(plat_global_size(block), expected.size());
    EXPECT_EQ(std::memcmp(plat_global_lock(block), expected.data(), expected.size()), 0);
    plat_global_free(block);
    TW_PENDINGXFERS pending{};
    ASSERT_EQ(call(source, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
    // Each end of transfer reports the sheets left: 2, 1, then 0.
    EXPECT_EQ(pending.Count, 3 - sheet);
  }
  plat_msg msg;
  // Without a dialog, no close request follows the last sheet.
  EXPECT_FALSE(window.next(&msg));  // no dialog: nothing more until the application disables
}

TEST_F(standin, unknown_page_counts_read_ffff_and_a_reset_ends_the_batch) {
  open_manager(R"({"sources": [{"name": "A", "sheets": 3, "count_unknown": true,
      "image": {"width": 8, "height": 8}}]})");
  TW_IDENTITY* source = open_source("A");
  enable(source, false);
  ASSERT_EQ(next_event(source), MSG_XFERREADY);
  TW_HANDLE dib = nullptr;
  ASSERT_EQ(call(source, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
  plat_global_free(static_cast<plat_hglobal>(dib));
  TW_PENDINGXFERS pending{};
  ASSERT_EQ(call(source, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  // With count_unknown the pending count reads 0xFFFF even though sheets remain.
  EXPECT_EQ(pending.Count, 0xFFFF);
  // A reset drops the rest of the batch and the count to zero.
  ASSERT_EQ(call(source, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_SUCCESS);
  EXPECT_EQ(pending.Count, 0);
  api.clear_log();
  TW_USERINTERFACE ui{};
  EXPECT_EQ(call(source, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
  auto calls = api.calls();
  // Disabling is a single logged call that takes the source from 5 back to 4.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].state_before, 5);
  EXPECT_EQ(calls[0].state_after, 4);
}

TEST_F(standin, the_scripted_dialog_changes_a_setting_scans_and_closes) {
  // The scripted dialog sets the pixel type, scans one page, then cancels.
  open_manager(R"({"sources": [{"name": "Flat", "feeder": false, "image": {"width": 4, "height": 4},
      "ui": ["set ICAP_PIXELTYPE 1", "scan", "cancel"]}]})");
  TW_IDENTITY* source = open_source("Flat");
  enable(source, true);
  // The setting step posts an event carrying no message.
  EXPECT_EQ(next_event(source), MSG_NULL);  // the setting
  ASSERT_EQ(next_event(source), MSG_XFERREADY);
  TW_IMAGEINFO info{};
  ASSERT_EQ(call(source, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  // Pixel type 1 read as gray gives an 8-bit image.
  EXPECT_EQ(info.PixelType, TWPT_GRAY);
  EXPECT_EQ(info.BitsPerPixel, 8);
  TW_HANDLE dib = nullptr;
  ASSERT_EQ(call(source, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
  plat_global_free(static_cast<plat_hglobal>(dib));
  TW_PENDINGXFERS pending{};
  ASSERT_EQ(call(source, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  EXPECT_EQ(pending.Count, 0);  // a flatbed gives one page a batch
  // The dialog's cancel step asks the application to close the source.
  EXPECT_EQ(next_event(source), MSG_CLOSEDSREQ);
}

TEST_F(standin, a_settings_only_dialog_ends_with_close_ok_and_events_can_be_triggered) {
  open_manager(R"({"sources": [{"name": "A", "ui": ["ok"]}]})");
  TW_IDENTITY* source = open_source("A");
  // Events can only be triggered for an enabled source.
  EXPECT_EQ(api.trigger_event("A", MSG_DEVICEEVENT), EBUSY);
  // Settings-only mode: the script's ok ends with CLOSEDSOK rather than a transfer.
  enable(source, true, MSG_ENABLEDSUIONLY);
  EXPECT_EQ(next_event(source), MSG_CLOSEDSOK);
  EXPECT_EQ(api.trigger_event("A", MSG_DEVICEEVENT), 0);
  EXPECT_EQ(next_event(source), MSG_DEVICEEVENT);
  // Unknown source names and messages that are not events are both invalid.
  EXPECT_EQ(api.trigger_event("nobody", MSG_DEVICEEVENT), EINVAL);
  EXPECT_EQ(api.trigger_event("A", MSG_GET), EINVAL);
  // The fixture is not replaced while a source is enabled.
  EXPECT_EQ(api.configure(R"({"sources": []})"), EBUSY);
}

TEST_F(standin, events_are_posted_never_delivered_during_the_call) {
  open_manager();
  TW_IDENTITY* source = open_source("Feeder A");
  plat_msg msg;
  // Nothing is posted before the source is enabled.
  EXPECT_FALSE(window.next(&msg));
  enable(source, false);
  // Peeks without removing: the event was posted to the window during the enable call and carries
  // the source's Id.
  ASSERT_TRUE(plat_peek_message(&msg, window.hwnd, false));
  EXPECT_EQ(msg.message, TWAIN_STANDIN_EVENT_MESSAGE);
  EXPECT_EQ(msg.wparam, source->Id);
  // Once consumed, the same message is not an event a second time.
  plat_msg copy = msg;
  EXPECT_EQ(next_event(source), MSG_XFERREADY);
  TW_EVENT again{&copy, 0};
  EXPECT_EQ(call(source, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &again), TWRC_NOTDSEVENT);
}

TEST_F(standin, sheet_faults_fail_cancel_or_keep_the_end_of_transfer) {
  // Sheet 1 delays and its first end of transfer fails; sheet 2 jams; sheet 3 cancels.
  open_manager(R"({"sources": [{"name": "A", "sheets": 3, "image": {"width": 4, "height": 4},
      "sheet_faults": [{"sheet": 1, "fault": "delay", "ms": 5}, {"sheet": 1, "fault": "endxfer_fails"},
                       {"sheet": 2, "fault": "paperjam"}, {"sheet": 3, "fault": "cancel"}]}]})");
  TW_IDENTITY* source = open_source("A");
  enable(source, false);
  ASSERT_EQ(next_event(source), MSG_XFERREADY);
  TW_HANDLE dib = nullptr;
  ASSERT_EQ(call(source, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
  plat_global_free(static_cast<plat_hglobal>(dib));
  TW_PENDINGXFERS pending{};
  EXPECT_EQ(call(source, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_FAILURE);
  EXPECT_EQ(condition(source), TWCC_BUMMER);
  // The failed end of transfer left the source in state 7.
  twain_standin_call last{};
  // The last call is the status request made by condition, so the failed end of transfer sits
  // second from the end.
  ASSERT_EQ(api.call_at(api.call_count() - 2, &last), 0);
  EXPECT_EQ(last.state_before, 7);
  EXPECT_EQ(last.state_after, 7);
  // The device recovers: the next end of transfer finishes the sheet.
  ASSERT_EQ(call(source, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  // Ending sheet 1 leaves two sheets.
  EXPECT_EQ(pending.Count, 2);
  EXPECT_EQ(call(source, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_FAILURE);
  EXPECT_EQ(condition(source), TWCC_PAPERJAM);
  // After a jam the end of transfer still succeeds and moves on to sheet 3.
  ASSERT_EQ(call(source, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  EXPECT_EQ(call(source, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_CANCEL);
  // A cancelled transfer waits for the end of transfer in state 7, where a reset is out of turn.
  EXPECT_EQ(call(source, DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &pending), TWRC_FAILURE);
  EXPECT_EQ(condition(source), TWCC_SEQERROR);
  ASSERT_EQ(call(source, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  EXPECT_EQ(pending.Count, 0);
}

TEST_F(standin, source_faults_change_the_answers_they_name) {
  // A's faults change the pixel flavor's item type, fail GETDEFAULT, answer QUERYSUPPORT with an
  // enumeration, give an unknown container type and empty custom data; B refuses custom data; C
  // has none; D's sheets jam and cancel.
  open_manager(R"({"sources": [{"name": "A", "faults": ["pixelflavor_type", "getdefault_fails",
      "querysupport_enumeration", "unknown_container", "customdata_empty"]},
      {"name": "B", "faults": ["customdata_refused"]}, {"name": "C", "custom_data": false},
      {"name": "D", "sheets": 2, "image": {"width": 4, "height": 4},
       "sheet_faults": [{"sheet": 1, "fault": "paperjam"}, {"sheet": 2, "fault": "cancel"}]}]})");
  TW_IDENTITY* a = open_source("A");
  TW_CAPABILITY cap;
  ASSERT_EQ(capability(a, MSG_GETCURRENT, ICAP_PIXELFLAVOR, &cap), TWRC_SUCCESS);
  // The flavor comes back with a UINT32 item type.
  EXPECT_EQ(field<TW_UINT16>(cap, 0), TWTY_UINT32);
  free_container(&cap);
  EXPECT_EQ(capability(a, MSG_GETDEFAULT, ICAP_XRESOLUTION, &cap), TWRC_FAILURE);
  ASSERT_EQ(capability(a, MSG_QUERYSUPPORT, ICAP_XRESOLUTION, &cap), TWRC_SUCCESS);
  EXPECT_EQ(cap.ConType, TWON_ENUMERATION);
  free_container(&cap);
  ASSERT_EQ(capability(a, MSG_GET, ICAP_XRESOLUTION, &cap), TWRC_SUCCESS);
  // An unknown container type arrives as 99.
  EXPECT_EQ(cap.ConType, 99);
  free_container(&cap);
  TW_CUSTOMDSDATA data{};
  ASSERT_EQ(call(a, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &data), TWRC_SUCCESS);
  // Empty custom data is a success with zero length and no block.
  EXPECT_EQ(data.InfoLength, 0u);
  TW_HANDLE none = data.hData;
  EXPECT_EQ(none, nullptr);

  TW_IDENTITY* b = open_source("B");
  EXPECT_EQ(call(b, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &data), TWRC_FAILURE);
  TW_IDENTITY* c = open_source("C");
  EXPECT_EQ(call(c, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &data), TWRC_FAILURE);
  // A source without custom data does not list the capability either.
  EXPECT_EQ(capability(c, MSG_QUERYSUPPORT, CAP_CUSTOMDSDATA, &cap), TWRC_FAILURE);
  EXPECT_EQ(condition(c), TWCC_CAPUNSUPPORTED);

  TW_IDENTITY* d = open_source("D");
  enable(d, false);
  ASSERT_EQ(next_event(d), MSG_XFERREADY);
  TW_HANDLE dib = nullptr;
  EXPECT_EQ(call(d, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_FAILURE);
  EXPECT_EQ(condition(d), TWCC_PAPERJAM);
  // A jammed transfer hands back no image.
  EXPECT_EQ(dib, nullptr);
  TW_PENDINGXFERS pending{};
  ASSERT_EQ(call(d, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  // The jammed sheet still counts as done: one left after its end of transfer.
  EXPECT_EQ(pending.Count, 1);
  EXPECT_EQ(call(d, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_CANCEL);
  EXPECT_EQ(dib, nullptr);
  ASSERT_EQ(call(d, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  EXPECT_EQ(pending.Count, 0);
}

TEST_F(standin, custom_data_and_capability_faults_of_the_profile_requests) {
  open_manager(R"({"sources": [
      {"name": "Blob", "custom_data_blob": "QSD"},
      {"name": "Refusing", "faults": ["customdata_refused"], "customdata_cc": 32773},
      {"name": "Faulty", "faults": ["oversized_count", "unterminated_text",
                                    "customdata_flags_zero"]}]})");
  TW_IDENTITY* blob = open_source("Blob");
  TW_CUSTOMDSDATA data{};
  // The blob's three bytes come back as they were configured.
  ASSERT_EQ(call(blob, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &data), TWRC_SUCCESS);
  ASSERT_EQ(data.InfoLength, 3u);
  auto block = static_cast<plat_hglobal>(data.hData);
  EXPECT_EQ(std::string(static_cast<const char*>(plat_global_lock(block)), 3), "QSD");
  plat_global_unlock(block);
  // A set replaces the bytes, whatever they are.
  std::memcpy(plat_global_lock(block), "xy", 2);
  plat_global_unlock(block);
  // The set takes exactly InfoLength bytes, two here, and keeps its own copy, since the block is
  // freed next.
  data.InfoLength = 2;
  ASSERT_EQ(call(blob, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_SET, &data), TWRC_SUCCESS);
  plat_global_free(block);
  ASSERT_EQ(call(blob, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &data), TWRC_SUCCESS);
  block = static_cast<plat_hglobal>(data.hData);
  EXPECT_EQ(std::string(static_cast<const char*>(plat_global_lock(block)), data.InfoLength), "xy");
  plat_global_unlock(block);
  plat_global_free(block);
  TW_CAPABILITY cap;
  ASSERT_EQ(capability(blob, MSG_GETCURRENT, ICAP_AUTODISCARDBLANKPAGES, &cap), TWRC_SUCCESS);
  EXPECT_EQ(field<TW_UINT16>(cap, 0), TWTY_INT32);
  // The blob source reports -2 for this capability's current value.
  EXPECT_EQ(field<TW_INT32>(cap, 2), -2);
  free_container(&cap);
  ASSERT_EQ(capability(blob, MSG_GET, ICAP_BRIGHTNESS, &cap), TWRC_SUCCESS);
  EXPECT_EQ(field<TW_FIX32>(cap, offsetof(TW_RANGE, StepSize)).Frac, 0x8000);  // 0.5
  free_container(&cap);

  TW_IDENTITY* refusing = open_source("Refusing");
  EXPECT_EQ(call(refusing, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &data), TWRC_FAILURE);
  // customdata_cc picks the condition code of the refusal.
  EXPECT_EQ(condition(refusing), 32773);

  TW_IDENTITY* faulty = open_source("Faulty");
  ASSERT_EQ(capability(faulty, MSG_GET, ICAP_XRESOLUTION, &cap), TWRC_SUCCESS);
  // oversized_count claims 1006 items while the block holds the header, one byte short, and 6
  // FIX32 items.
  EXPECT_EQ(field<TW_UINT32>(cap, offsetof(TW_ENUMERATION, NumItems)), 1006u);
  EXPECT_EQ(plat_global_size(static_cast<plat_hglobal>(cap.hContainer)),
            TW_ENUMERATION_HEADER_SIZE - 1 + 6 * sizeof(TW_FIX32));
  free_container(&cap);
  ASSERT_EQ(capability(faulty, MSG_GETCURRENT, CAP_AUTHOR, &cap), TWRC_SUCCESS);
  // Offset 2 + 129 is the last byte of the 130-byte STR128 item, where a terminator belongs;
  // unterminated_text puts 'A' there.
  EXPECT_EQ(field<char>(cap, 2 + 129), 'A');
  free_container(&cap);
  ASSERT_EQ(capability(faulty, MSG_QUERYSUPPORT, CAP_CUSTOMDSDATA, &cap), TWRC_SUCCESS);
  // customdata_flags_zero reports no supported operations.
  EXPECT_EQ(field<TW_INT32>(cap, 2), 0);
  free_container(&cap);
}

TEST_F(standin, reads_the_fixture_file_and_reads_it_again_when_it_changes) {
  temp_folder folder;
  std::string path = folder.write("fixture.json", R"({"sources": [{"name": "From File"}]})");
  // The environment variable names a fixture file for the manager to read.
  setenv("QUILL_SCAN_TWAIN_FIXTURE", path.c_str(), 1);
  open_manager(nullptr);
  TW_IDENTITY id{};
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_SUCCESS);
  EXPECT_STREQ(id.ProductName, "From File");
  // The file is read again when it changes, without reopening the manager.
  folder.write("fixture.json", R"({"sources": [{"name": "Changed File Name"}]})");
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_SUCCESS);
  EXPECT_STREQ(id.ProductName, "Changed File Name");
  // A name that is not text makes the file invalid, and the manager then has no sources.
  folder.write("fixture.json", R"({"sources": [{"name": 5}]})");
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_FAILURE);
  EXPECT_EQ(condition(nullptr), TWCC_NODS);
  unsetenv("QUILL_SCAN_TWAIN_FIXTURE");
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_SUCCESS);
  // Without the variable the manager falls back to its built-in sources.
  EXPECT_STREQ(id.ProductName, "Quill Simulated Feeder");
}

TEST_F(standin, keeps_its_fixture_while_a_source_is_enabled) {
  temp_folder folder;
  std::string path = folder.write("fixture.json", R"({"sources": [{"name": "Before"}]})");
  setenv("QUILL_SCAN_TWAIN_FIXTURE", path.c_str(), 1);
  open_manager(nullptr);
  TW_IDENTITY* source = open_source("Before");
  enable(source, false);
  // While a source is enabled the changed file is not taken up.
  folder.write("fixture.json", R"({"sources": [{"name": "After the change"}]})");
  TW_IDENTITY id{};
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_SUCCESS);
  EXPECT_STREQ(id.ProductName, "Before");
  TW_USERINTERFACE ui{};
  ASSERT_EQ(call(source, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
  // Disabling lets the next request pick up the change.
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_SUCCESS);
  EXPECT_STREQ(id.ProductName, "After the change");
  unsetenv("QUILL_SCAN_TWAIN_FIXTURE");
}

TEST_F(standin, refuses_fixtures_that_are_not_valid) {
  // Every text here must be refused with EINVAL: not an object, missing or mistyped fields,
  // unknown names, an unsupported header size, unknown keys, a zero condition code, a name longer
  // than ProductName holds.
  const char* bad[] = {
      "not json",
      "[]",
      R"({"sources": [{}]})",
      R"({"sources": [{"name": "a name that is far too long for the field"}]})",
      R"({"sources": [{"name": "A", "sheets": -1}]})",
      R"({"sources": [{"name": "A", "image": {"format": "jpeg"}}]})",
      R"({"sources": [{"name": "A", "faults": ["everything"]}]})",
      R"({"sources": [{"name": "A", "sheet_faults": [{"sheet": 1}]}]})",
      R"({"sources": [{"name": "A", "image": {"header": 64}}]})",
      R"({"sources": [{"name": "A", "sheet_faults": [{"sheet": 1, "fault": "gate"}]}]})",
      R"({"sources": [{"name": "A", "sheet_faults": [{"sheet": 1, "fault": "delay", "x": 1}]}]})",
      R"({"call_log": 5})",
      R"({"sources": [{"name": "A", "customdata_gate": {"open_event": "x"}}]})",
      R"({"sources": [{"name": "A", "customdata_cc": 0}]})",
      R"({"identity_getdefault_fails": "yes"})",
      R"({"unknown": 1})",
  };
  for (const char* text : bad) EXPECT_EQ(api.configure(text), EINVAL) << text;
}

TEST_F(standin, the_call_log_file_has_one_line_per_call) {
  temp_folder folder;
  std::string log = (folder.path / "calls.log").string();
  // call_log names a file that gets one line per call.
  open_manager((R"({"call_log": ")" + log + R"(", "default": "Flat B",
      "sources": [{"name": "Feeder A", "sheets": 1}, {"name": "Flat B", "feeder": false}]})")
                   .c_str());
  TW_IDENTITY id{};
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_SUCCESS);
  TW_IDENTITY* source = open_source("Feeder A");
  TW_IDENTITY unknown{};
  std::snprintf(unknown.ProductName, sizeof unknown.ProductName, "%s", "Nope");
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &unknown), TWRC_FAILURE);
  enable(source, false);
  std::vector<std::string> lines;
  std::istringstream in(read_text(log));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Each line gives the triplet, return and condition codes, and the state before and after;
  // OPENDS adds the name, ENABLEDS the show_ui flag, and the failed open shows rc=1 cc=3.
  const std::vector<std::string> expected = {
      "DG_CONTROL/DAT_PARENT/MSG_OPENDSM rc=0 cc=0 state=2->3",
      "DG_CONTROL/DAT_IDENTITY/MSG_GETFIRST rc=0 cc=0 state=3->3",
      "DG_CONTROL/DAT_IDENTITY/MSG_OPENDS rc=0 cc=0 state=3->3 name=\"Feeder A\"",
      "DG_CONTROL/DAT_IDENTITY/MSG_OPENDS rc=1 cc=3 state=3->3 name=\"Nope\"",
      "DG_CONTROL/DAT_USERINTERFACE/MSG_ENABLEDS rc=0 cc=0 state=4->5 show_ui=0",
  };
  EXPECT_EQ(lines, expected);
}

TEST_F(standin, an_identity_default_that_fails_says_bummer_while_sources_exist) {
  open_manager(R"({"identity_getdefault_fails": true, "sources": [{"name": "A"}]})");
  TW_IDENTITY id{};
  EXPECT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETDEFAULT, &id), TWRC_FAILURE);
  // Unlike the empty-fixture case, a failing default with sources present says BUMMER, not NODS.
  EXPECT_EQ(condition(nullptr), TWCC_BUMMER);
  // The other identity triplets still work, capabilities' defaults too.
  ASSERT_EQ(call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &id), TWRC_SUCCESS);
  TW_IDENTITY* source = open_source("A");
  TW_CAPABILITY cap;
  ASSERT_EQ(capability(source, MSG_GETDEFAULT, ICAP_XRESOLUTION, &cap), TWRC_SUCCESS);
  free_container(&cap);
}

TEST_F(standin, a_gate_holds_the_transfer_until_its_event_is_set) {
  temp_folder folder;
  // The gate's named events live under this folder.
  setenv("QUILL_SCAN_IPC_DIR", (folder.path / "ipc").c_str(), 1);
  plat_unique_handle open(plat_named_event_create("Global\\TestGateOpen", false, nullptr));
  plat_unique_handle waiting(plat_named_event_create("Global\\TestGateWaiting", false, nullptr));
  // The test owns both events; the manager opens them by name from the fixture.
  ASSERT_TRUE(open && waiting);
  open_manager(R"({"sources": [{"name": "A", "sheets": 2, "image": {"width": 4, "height": 4},
      "sheet_faults": [{"sheet": 2, "fault": "gate", "open_event": "Global\\TestGateOpen",
                        "waiting_event": "Global\\TestGateWaiting"}]}]})");
  TW_IDENTITY* source = open_source("A");
  enable(source, false);
  ASSERT_EQ(next_event(source), MSG_XFERREADY);
  TW_HANDLE dib = nullptr;
  ASSERT_EQ(call(source, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib), TWRC_XFERDONE);
  plat_global_free(static_cast<plat_hglobal>(dib));
  // Sheet 1 has no gate, so its transfer never signals waiting.
  EXPECT_EQ(plat_wait_one(waiting.get(), 0), PLAT_WAIT_TIMEOUT);
  TW_PENDINGXFERS pending{};
  ASSERT_EQ(call(source, DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  std::atomic<int> rc{-1};
  // Sheet 2's transfer blocks inside the manager, so it runs on another thread; rc is atomic
  // because that thread writes it.
  std::thread transfer([&] { rc = call(source, DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &dib); });
  // The manager signals waiting once the transfer is held; 10 seconds bounds a hang.
  ASSERT_EQ(plat_wait_one(waiting.get(), 10000), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(rc.load(), -1);  // still held
  // Opening the gate lets the held transfer finish.
  plat_event_set(open.get());
  transfer.join();
  EXPECT_EQ(rc.load(), TWRC_XFERDONE);
  plat_global_free(static_cast<plat_hglobal>(dib));
  unsetenv("QUILL_SCAN_IPC_DIR");
}

TEST_F(standin, the_call_log_shows_the_container_of_each_set) {
  temp_folder folder;
  std::string log = (folder.path / "calls.log").string();
  open_manager((R"({"call_log": ")" + log + R"(", "sources": [{"name": "A"}]})").c_str());
  TW_IDENTITY* source = open_source("A");
  TW_FIX32 brightness{-101, 0x8000};
  ASSERT_EQ(set_onevalue(source, ICAP_BRIGHTNESS, TWTY_FIX32, &brightness, 4), TWRC_SUCCESS);
  std::string text = read_text(log);
  // A set is logged with its container kind, item type and items; a FIX32 shows as whole:hex
  // fraction.
  EXPECT_NE(text.find("DG_CONTROL/DAT_CAPABILITY/MSG_SET rc=0 cc=0 state=4->4 "
                      "container=ONEVALUE type=FIX32 items=[-101:0x8000]\n"),
            std::string::npos)
      << text;
}

TEST_F(standin, a_custom_data_gate_holds_the_get_until_its_event_is_set) {
  temp_folder folder;
  setenv("QUILL_SCAN_IPC_DIR", (folder.path / "ipc").c_str(), 1);
  plat_unique_handle open(plat_named_event_create("Global\\TestDataOpen", false, nullptr));
  plat_unique_handle waiting(plat_named_event_create("Global\\TestDataWaiting", false, nullptr));
  ASSERT_TRUE(open && waiting);
  open_manager(R"({"sources": [{"name": "A", "custom_data_blob": "QS",
      "customdata_gate": {"open_event": "Global\\TestDataOpen",
                          "waiting_event": "Global\\TestDataWaiting"}}]})");
  TW_IDENTITY* source = open_source("A");
  TW_CUSTOMDSDATA data{};
  std::atomic<int> rc{-1};
  // As with the transfer gate, the custom data GET blocks until the test sets the open event.
  std::thread get([&] { rc = call(source, DG_CONTROL, DAT_CUSTOMDSDATA, MSG_GET, &data); });
  ASSERT_EQ(plat_wait_one(waiting.get(), 10000), PLAT_WAIT_OBJECT_0);
  EXPECT_EQ(rc.load(), -1);  // still held
  plat_event_set(open.get());
  get.join();
  EXPECT_EQ(rc.load(), TWRC_SUCCESS);
  // The gated GET returns the configured two-byte blob once released.
  EXPECT_EQ(data.InfoLength, 2u);
  plat_global_free(static_cast<plat_hglobal>(data.hData));
  unsetenv("QUILL_SCAN_IPC_DIR");
}

}  // namespace
