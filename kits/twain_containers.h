// Capability containers in global memory, as a source hands them to the application and reads
// them back from it. Items travel as their raw bytes (an item of the container's item type).
#pragma once

#include "twain/twain_types.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

using sim_item = std::string;

size_t sim_item_size(TW_UINT16 item_type);

TW_HANDLE sim_make_onevalue(TW_UINT16 item_type, const sim_item& item);
TW_HANDLE sim_make_array(TW_UINT16 item_type, const std::vector<sim_item>& items);
TW_HANDLE sim_make_enumeration(TW_UINT16 item_type, const std::vector<sim_item>& items,
                               TW_UINT32 current, TW_UINT32 deflt);
TW_HANDLE sim_make_range(TW_UINT16 item_type, TW_UINT32 min, TW_UINT32 max, TW_UINT32 step,
                         TW_UINT32 deflt, TW_UINT32 current);

// A container the application built, read within the bounds of its block. None when the block
// is too small for what its header claims or the type is not the expected one.
struct sim_container {
  TW_UINT16 con_type;
  TW_UINT16 item_type;
  std::vector<sim_item> items;  // one value: 1; array and enumeration: all
  TW_UINT32 current_index = 0;
  TW_UINT32 default_index = 0;
  TW_UINT32 range[5] = {};  // min, max, step, default, current
};
std::optional<sim_container> sim_read_container(const TW_CAPABILITY& cap);

// A container as the call log shows it, e.g. "container=ONEVALUE type=FIX32 items=[-101:0x8000]":
// integers in decimal, fixed point as whole:0xfraction, frames as (left,top,right,bottom), texts
// quoted; a range gives its five fields, an enumeration its indexes. One that cannot be read
// within its block is "container=<kind> unreadable".
std::string sim_describe_container(const TW_CAPABILITY& cap);

// Items from numbers and texts.
sim_item sim_item_int(TW_UINT16 item_type, long long value);
sim_item sim_item_fix32(double value);
sim_item sim_item_text(TW_UINT16 item_type, const std::string& text);
sim_item sim_item_frame(double left, double top, double right, double bottom);
// The number an item holds (integers, booleans, fixed point); 0 for texts and frames.
double sim_item_number(TW_UINT16 item_type, const sim_item& item);
