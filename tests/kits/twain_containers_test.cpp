// The simulated scanners' containers as the call log describes them.
#include "kits/twain_containers.h"

#include "platform/global_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// One case: the capability's container kind, the block it points to, and the exact text the call
// log must give.
struct row {
  const char* what;
  TW_UINT16 con_type;
  TW_HANDLE handle;
  const char* text;
};

// The description must report such a block as unreadable rather than read past the single item.
TW_HANDLE short_enumeration() {
  // An enumeration that counts two FIX32 items but holds one.
  TW_HANDLE h = sim_make_enumeration(TWTY_FIX32, {sim_item_fix32(1)}, 0, 0);
  auto* p = static_cast<char*>(plat_global_lock(static_cast<plat_hglobal>(h)));
  TW_UINT32 two = 2;
  // The count sits at offset 2, after the 2-byte item type. memcpy stores it there without needing
  // 4-byte alignment.
  std::memcpy(p + 2, &two, sizeof two);
  plat_global_unlock(static_cast<plat_hglobal>(h));
  return h;
}

TEST(sim_containers, the_call_log_describes_each_kind_and_item_type) {
  // A FIX32 value is shown as whole:fraction. For example, -100.5 appears as -101:0x8000, since
  // -101 + 0x8000/65536 = -100.5, and 8.5 appears as 8:0x8000. A quote inside text is written as
  // \x22.
  const row rows[] = {
      {"fixed point one value", TWON_ONEVALUE,
       sim_make_onevalue(TWTY_FIX32, sim_item_fix32(-100.5)),
       "container=ONEVALUE type=FIX32 items=[-101:0x8000]"},
      {"signed", TWON_ONEVALUE, sim_make_onevalue(TWTY_INT16, sim_item_int(TWTY_INT16, -1)),
       "container=ONEVALUE type=INT16 items=[-1]"},
      {"bool", TWON_ONEVALUE, sim_make_onevalue(TWTY_BOOL, sim_item_int(TWTY_BOOL, 1)),
       "container=ONEVALUE type=BOOL items=[1]"},
      {"text with a quote", TWON_ONEVALUE,
       sim_make_onevalue(TWTY_STR32, sim_item_text(TWTY_STR32, "a\"b")),
       "container=ONEVALUE type=STR32 items=[\"a\\x22b\"]"},
      {"enumeration", TWON_ENUMERATION,
       sim_make_enumeration(TWTY_UINT16,
                            {sim_item_int(TWTY_UINT16, 0), sim_item_int(TWTY_UINT16, 2)}, 1, 0),
       "container=ENUMERATION type=UINT16 current=1 default=0 items=[0,2]"},
      {"array", TWON_ARRAY,
       sim_make_array(TWTY_UINT16, {sim_item_int(TWTY_UINT16, 1), sim_item_int(TWTY_UINT16, 5)}),
       "container=ARRAY type=UINT16 items=[1,5]"},
      {"frames", TWON_ARRAY, sim_make_array(TWTY_FRAME, {sim_item_frame(0, 0, 8.5, 11)}),
       "container=ARRAY type=FRAME items=[(0:0x0000,0:0x0000,8:0x8000,11:0x0000)]"},
      {"range", TWON_RANGE, sim_make_range(TWTY_INT32, 0, 100, 1, 50, 60),
       "container=RANGE type=INT32 min=0 max=100 step=1 default=50 current=60"},
      {"short block", TWON_ENUMERATION, short_enumeration(), "container=ENUMERATION unreadable"},
      {"unknown kind", 99, sim_make_onevalue(TWTY_UINT16, sim_item_int(TWTY_UINT16, 1)),
       "container=99 unreadable"},
  };
  for (const row& r : rows) {
    TW_CAPABILITY cap{ICAP_PIXELTYPE, r.con_type, r.handle};
    EXPECT_EQ(sim_describe_container(cap), r.text) << r.what;
    // Every row's block is freed here, including the hand-altered one. The live count checked
    // below then shows that describing leaves no block allocated.
    plat_global_free(static_cast<plat_hglobal>(r.handle));
  }
  EXPECT_EQ(plat_global_live_count(), 0u);
}

}  // namespace
