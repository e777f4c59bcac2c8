/*
 * Checks the TWAIN capability catalogue and the lookups built on it. It covers the row table with
 * its ids, types and settable containers, and lookups by id and by name under the prefix rule. It
 * also covers the value and code name tables, the extended image info table, fixed-point
 * conversion and item sizes by type. Every lookup here is given nullptr as its first argument.
 */
#include "twain/twn_catalogue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Ids rise strictly, and twn_cap_index maps each id back to its row's position. TWTY_INT8 rows
// carry item size 0 and no settable container, even though twn_item_size gives 1 for that type.
// Every other row's size matches its type.
TEST(twn_catalogue, has_129_rows_in_ascending_id_order_with_consistent_sizes) {
  ASSERT_EQ(TWN_CATALOGUE_ROWS, 129);
  for (int i = 0; i < TWN_CATALOGUE_ROWS; ++i) {
    const twn_cap_def& row = twn_cap_catalogue[i];
    if (i > 0) {
      EXPECT_LT(twn_cap_catalogue[i - 1].id, row.id) << row.name;
    }
    EXPECT_EQ(twn_cap_index(row.id), i) << row.name;
    if (row.item_type == TWTY_INT8) {
      EXPECT_EQ(row.item_size, 0u) << row.name;
      EXPECT_EQ(row.settable, 0u) << row.name;
    } else {
      EXPECT_EQ(row.item_size, twn_item_size(row.item_type)) << row.name;
    }
  }
  // The table runs from CAP_XFERCOUNT at 0x0001 to ACAP_XFERMECH at 0x1202, which is row 128.
  EXPECT_EQ(twn_cap_catalogue[0].id, 0x0001u);
  EXPECT_EQ(twn_cap_catalogue[128].id, 0x1202u);
}

struct cap_row_case {
  const char* name;
  uint32_t id;
  uint16_t type;
  uint32_t settable;
};

TEST(twn_catalogue, rows_carry_the_standard_ids_types_and_set_containers) {
  // settable is a bit mask of the containers a set accepts. ICAP_BRIGHTNESS takes an enumeration,
  // one value or a range, while CAP_SERIALNUMBER, with 0, takes none.
  const cap_row_case cases[] = {
      {"CAP_XFERCOUNT", 0x0001, TWTY_INT16, TWN_SET_ONEVALUE},
      {"ICAP_PIXELTYPE", 0x0101, TWTY_UINT16, TWN_SET_ENUMERATION | TWN_SET_ONEVALUE},
      {"CAP_AUTHOR", 0x1000, TWTY_STR128, TWN_SET_ONEVALUE},
      {"CAP_SERIALNUMBER", 0x1024, TWTY_STR255, 0},
      {"CAP_POWERDOWNTIME", 0x1034, TWTY_INT8, 0},
      {"ICAP_BRIGHTNESS", 0x1101, TWTY_FIX32,
       TWN_SET_ENUMERATION | TWN_SET_ONEVALUE | TWN_SET_RANGE},
      {"ICAP_CUSTHALFTONE", 0x1104, TWTY_UINT8, TWN_SET_ARRAY},
      {"ICAP_HALFTONES", 0x1109, TWTY_STR32,
       TWN_SET_ARRAY | TWN_SET_ENUMERATION | TWN_SET_ONEVALUE},
      {"ICAP_FRAMES", 0x1114, TWTY_FRAME, TWN_SET_ENUMERATION | TWN_SET_ONEVALUE},
      {"ICAP_XRESOLUTION", 0x1118, TWTY_FIX32,
       TWN_SET_ENUMERATION | TWN_SET_ONEVALUE | TWN_SET_RANGE},
      {"ICAP_IMAGEDATASET", 0x112E, TWTY_UINT32, TWN_SET_ARRAY | TWN_SET_ONEVALUE | TWN_SET_RANGE},
      {"ICAP_AUTODISCARDBLANKPAGES", 0x1134, TWTY_INT32, TWN_SET_ONEVALUE | TWN_SET_RANGE},
      {"ICAP_AUTOMATICROTATE", 0x1152, TWTY_BOOL, TWN_SET_ONEVALUE},
      {"ACAP_XFERMECH", 0x1202, TWTY_UINT16, TWN_SET_ENUMERATION | TWN_SET_ONEVALUE},
  };
  for (const auto& c : cases) {
    const twn_cap_def* row = twn_cap_by_id(nullptr, c.id);
    ASSERT_NE(row, nullptr) << c.name;
    EXPECT_STREQ(row->name, c.name);
    EXPECT_EQ(row->item_type, c.type) << c.name;
    EXPECT_EQ(row->settable, c.settable) << c.name;
  }
  // Ids in the gaps of the standard's numbering are not capabilities of the catalogue.
  for (uint32_t absent :
       {0u, 0x0104u, 0x1035u, 0x1102u, 0x110Bu, 0x1115u, 0x1132u, 0x1200u, 0x1203u})
    EXPECT_EQ(twn_cap_by_id(nullptr, absent), nullptr) << absent;
}

struct by_name_case {
  const char* name;
  bool ignore_case;
  const char* expected;  // nullptr: not found
};

TEST(twn_catalogue, capability_by_name_follows_the_prefix_rule) {
  // A name may leave out its prefix or give the right one, and case is ignored only when asked. A
  // wrong prefix, such as CAP_ on an ICAP_ capability, finds nothing, and so do a bare prefix and
  // the empty name.
  const by_name_case cases[] = {
      {"XRESOLUTION", false, "ICAP_XRESOLUTION"},
      {"ICAP_XRESOLUTION", false, "ICAP_XRESOLUTION"},
      {"icap_xresolution", true, "ICAP_XRESOLUTION"},
      {"xresolution", true, "ICAP_XRESOLUTION"},
      {"xresolution", false, nullptr},
      {"icap_xresolution", false, nullptr},
      {"CAP_XRESOLUTION", false, nullptr},
      {"cap_xresolution", true, nullptr},
      {"AUTHOR", false, "CAP_AUTHOR"},
      {"XFERMECH", false, "ICAP_XFERMECH"},  // first in catalogue order, before ACAP_XFERMECH
      {"ACAP_XFERMECH", false, "ACAP_XFERMECH"},
      {"ICAP_", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    const twn_cap_def* row = twn_cap_by_name(nullptr, c.name, c.ignore_case);
    if (c.expected == nullptr) {
      EXPECT_EQ(row, nullptr) << c.name;
    } else {
      ASSERT_NE(row, nullptr) << c.name;
      EXPECT_STREQ(row->name, c.expected) << c.name;
    }
  }
  // twn_cap_id_by_name gives 0 when no row matches, and a null name finds no row.
  EXPECT_EQ(twn_cap_id_by_name(nullptr, "authoR", true), 0x1000u);
  EXPECT_EQ(twn_cap_id_by_name(nullptr, "nothing", true), 0u);
  EXPECT_EQ(twn_cap_by_name(nullptr, nullptr, true), nullptr);
  // The prefix length counts the underscore. It is 4 for CAP_, 5 for acap_ when case is ignored,
  // and 0 when the case must match and does not.
  EXPECT_EQ(twn_cap_prefix_length("CAP_X", false), 4);
  EXPECT_EQ(twn_cap_prefix_length("acap_X", true), 5);
  EXPECT_EQ(twn_cap_prefix_length("acap_X", false), 0);
}

struct value_name_case {
  uint32_t cap;
  int32_t value;
  const char* expected;
};

TEST(twn_catalogue, capability_values_have_their_names) {
  // Value tables can have gaps and negative entries. ICAP_SUPPORTEDSIZES names 1, 52 and 53 but
  // not 8, ICAP_AUTODISCARDBLANKPAGES names -2 and -1 but not 0, and CAP_LANGUAGE stops at 113.
  const value_name_case cases[] = {
      {ICAP_ORIENTATION, 0, "ROT0"},
      {ICAP_ORIENTATION, 3, "ROT270"},
      {ICAP_SUPPORTEDSIZES, 1, "A4LETTER"},
      {ICAP_SUPPORTEDSIZES, 52, "USEXECUTIVE"},
      {ICAP_SUPPORTEDSIZES, 8, nullptr},
      {ICAP_SUPPORTEDSIZES, 53, "BUSINESSCARD"},
      {ICAP_PIXELTYPE, 2, "RGB"},
      {ICAP_PIXELTYPE, 9, "LAB"},
      {0x1128 /* ICAP_JPEGPIXELTYPE */, 9, nullptr},
      {ICAP_COMPRESSION, 12, "BITFIELDS"},
      {ICAP_COMPRESSION, 13, nullptr},
      {ICAP_COMPRESSION, -1, nullptr},
      {0x1134 /* ICAP_AUTODISCARDBLANKPAGES */, -2, "DISABLE"},
      {0x1134, -1, "AUTO"},
      {0x1134, 0, nullptr},
      {0x102C /* CAP_LANGUAGE */, -1, "USERLOCALE"},
      {0x102C, 13, "USA"},
      {0x102C, 113, "VIETNAMESE"},
      {0x102C, 114, nullptr},
      {0x1022 /* CAP_DEVICEEVENT */, 32768, "CUSTOMEVENTS"},
      {0x1022, 16, "POWERSAVENOTIFY"},
      {0x1201 /* ACAP_AUDIOFILEFORMAT */, 2, nullptr},
      {0x1201, 4, "SND"},
      {ICAP_PIXELFLAVOR, 1, "VANILLA"},
  };
  for (const auto& c : cases) {
    const twn_cap_def* row = twn_cap_by_id(nullptr, c.cap);
    ASSERT_NE(row, nullptr) << c.cap;
    // Every capability in these cases must have a value table, while ICAP_XRESOLUTION, checked
    // last, has none.
    ASSERT_NE(row->value_names, nullptr) << row->name;
    const char* name = twn_lookup_name(row->value_names, c.value);
    if (c.expected == nullptr) {
      EXPECT_EQ(name, nullptr) << row->name << " " << c.value;
    } else {
      EXPECT_STREQ(name, c.expected) << row->name << " " << c.value;
    }
  }
  EXPECT_EQ(twn_cap_by_id(nullptr, ICAP_XRESOLUTION)->value_names, nullptr);
}

struct code_name_case {
  int kind;
  int32_t value;
  const char* expected;
};

TEST(twn_catalogue, code_tables_name_codes_by_kind) {
  // Data groups are named only for single bits, so 3 finds nothing. Triplets are numbered from 1
  // to 80, and kinds 0 and 11 give nullptr for any value.
  const code_name_case cases[] = {
      {twn_kind_data_group, 1, "CONTROL"},
      {twn_kind_data_group, 4, "AUDIO"},
      {twn_kind_data_group, 3, nullptr},  // several bits
      {twn_kind_dat, 0x0301, "SETUPFILEXFER2"},
      {twn_kind_dat, 0x0104, "IMAGENATIVEXFER"},
      {twn_kind_msg, 0x0201, "CHECKSTATUS"},
      {twn_kind_msg, 0x0901, "PASSTHRU"},
      {twn_kind_country, 1001, "AFGHANISTAN"},
      {twn_kind_country, 1, "USA"},
      {twn_kind_type, 14, "UNI512"},
      {twn_kind_type, 15, nullptr},
      {twn_kind_return_code, 0, "SUCCESS"},
      {twn_kind_return_code, 9, "DATANOTAVAILABLE"},
      {twn_kind_return_code, 10, nullptr},
      {twn_kind_condition_code, 3, "NODS"},
      {twn_kind_condition_code, 7, nullptr},
      {twn_kind_condition_code, 8, nullptr},
      {twn_kind_condition_code, 23, "CHECKDEVICEONLINE"},
      {twn_kind_triplet, 1, "DG_CONTROL / DAT_IDENTITY / MSG_CLOSEDS(A2SM)"},
      {twn_kind_triplet, 66, "DG_IMAGE / DAT_IMAGENATIVEXFER / MSG_GET(A2S)"},
      {twn_kind_triplet, 80, "DG_CONTROL / DAT_NULL / MSG_XFERREADY(S2A)"},
      {twn_kind_triplet, 0, nullptr},
      {twn_kind_triplet, 81, nullptr},
      {twn_kind_container, 5, "One Value"},
      {twn_kind_container, 2, nullptr},
      {twn_kind_query_support, 0x10, "Reset"},
      {twn_kind_query_support, 0x20, nullptr},
      {0, 0, nullptr},
      {11, 0, nullptr},
  };
  for (const auto& c : cases) {
    const char* name = twn_code_name(nullptr, c.kind, c.value);
    if (c.expected == nullptr) {
      EXPECT_EQ(name, nullptr) << c.kind << " " << c.value;
    } else {
      EXPECT_STREQ(name, c.expected) << c.kind << " " << c.value;
    }
  }
  EXPECT_EQ(twn_name_tables[twn_kind_country]->count, 239);
  EXPECT_EQ(twn_name_tables[twn_kind_dat]->count, 32);
  EXPECT_EQ(twn_name_tables[twn_kind_msg]->count, 38);
  EXPECT_EQ(twn_name_tables[twn_kind_condition_code]->count, 22);
}

// Extended image info ids run from 0x1200 to 0x123F with no row at 0x1237, and every row of the
// table is found by its own id. Names follow the same prefix rule as capabilities, with TWEI_ as
// the prefix.
TEST(twn_catalogue, extended_image_info_by_id_and_name) {
  EXPECT_STREQ(twn_extimageinfo_by_id(nullptr, 0x1200)->name, "TWEI_BARCODEX");
  EXPECT_STREQ(twn_extimageinfo_by_id(nullptr, 0x1236)->name, "TWEI_SKEWWINDOWY4");
  EXPECT_EQ(twn_extimageinfo_by_id(nullptr, 0x1237), nullptr);
  EXPECT_STREQ(twn_extimageinfo_by_id(nullptr, 0x1238)->name, "TWEI_BOOKNAME");
  EXPECT_STREQ(twn_extimageinfo_by_id(nullptr, 0x123F)->name, "TWEI_PIXELFLAVOR");
  EXPECT_EQ(twn_extimageinfo_by_id(nullptr, 0x1240), nullptr);
  // 4608 is 0x1200 written in decimal.
  EXPECT_EQ(twn_extimageinfo_by_id(nullptr, 4608)->id, 0x1200u);
  for (const auto& row : twn_extimageinfo_table)
    EXPECT_EQ(twn_extimageinfo_by_id(nullptr, row.id), &row);
  EXPECT_EQ(twn_extimageinfo_by_name(nullptr, "barcodetext", true)->id, 0x1202u);
  EXPECT_EQ(twn_extimageinfo_by_name(nullptr, "twei_barcodetext", true)->id, 0x1202u);
  EXPECT_EQ(twn_extimageinfo_by_name(nullptr, "TWEI_BARCODETEXT", false)->id, 0x1202u);
  EXPECT_EQ(twn_extimageinfo_by_name(nullptr, "barcodetext", false), nullptr);
  EXPECT_EQ(twn_extimageinfo_by_name(nullptr, "NOSUCHITEM", true), nullptr);
}

struct fix32_case {
  double value;
  int16_t whole;
  uint16_t frac;
};

TEST(twn_catalogue, fixed_point_conversions_round_half_away_from_zero) {
  const fix32_case cases[] = {
      {-1.5, -2, 0x8000},     {1.5, 1, 0x8000},    {300.0, 300, 0},     {0.0, 0, 0},
      {-100.5, -101, 0x8000}, {-0.25, -1, 0xC000}, {32767.0, 32767, 0}, {1e12, 32767, 0xFFFF},
  };
  for (const auto& c : cases) {
    TW_FIX32 fix{};
    twn_float_to_fix32(c.value, &fix);
    EXPECT_EQ(fix.Whole, c.whole) << c.value;
    EXPECT_EQ(fix.Frac, c.frac) << c.value;
    if (c.value < 32768.0) {
      EXPECT_DOUBLE_EQ(twn_fix32_to_float(fix), c.value);
    }
  }
}

struct item_size_case {
  uint32_t type;
  uint32_t size;
};

// Most string types take two bytes more than their length, e.g. STR32 takes 34 and STR1024 takes
// 1026. STR255 takes 256 and UNI512 takes 1024, and unknown types such as 15 and 0xFFFF give 0.
TEST(twn_catalogue, item_sizes_by_type) {
  const item_size_case cases[] = {
      {TWTY_INT8, 1},     {TWTY_INT16, 2},      {TWTY_INT32, 4},     {TWTY_UINT8, 1},
      {TWTY_UINT16, 2},   {TWTY_UINT32, 4},     {TWTY_BOOL, 2},      {TWTY_FIX32, 4},
      {TWTY_FRAME, 16},   {TWTY_STR32, 34},     {TWTY_STR64, 66},    {TWTY_STR128, 130},
      {TWTY_STR255, 256}, {TWTY_STR1024, 1026}, {TWTY_UNI512, 1024}, {15, 0},
      {0xFFFF, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(twn_item_size(c.type), c.size) << c.type;
}

}  // namespace
