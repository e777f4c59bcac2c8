/*
 * Declares, by request name, how each API request's JSON body is bound into its C structure. Each
 * request_member row gives the JSON name, the field's offset, the offset of a count field for
 * arrays, a store kind, a required flag (1 must be given), the accepted JSON kinds, array element
 * bounds, an optional per-member checker and an optional converter. Each descriptor row pairs a
 * name with the structure size, the member table and its count, and a whole-structure check.
 * Several request names share one member table and check, and some names (rangedata, enumdata,
 * stamping, acquirepdf) name structure types rather than request paths. find_request_descriptor
 * looks rows up by exact name.
 */
#include "service/request_descriptors.h"

#include "documents/acquire_requests.h"
#include "documents/image_info_level.h"
#include "documents/image_requests.h"
#include "documents/image_thumbnail.h"
#include "documents/image_transform.h"
#include "documents/imported_image_requests.h"
#include "documents/output_copyto.h"
#include "documents/output_create.h"
#include "documents/transfer_requests.h"
#include "service/app_token.h"
#include "service/error_text.h"
#include "service/json/json_value.h"
#include "twain/capability_requests.h"
#include "twain/enable_source.h"
#include "twain/request_helpers.h"
#include "twain/scanner_profiles.h"
#include "twain/source_requests.h"

#include <cstddef>
#include <cstring>

namespace {

// name is required and passes simple_string_checker; inactive_mins is optional and range-checked
// by inactive_mins_checker.
const request_member k_reserve_members[] = {
    {"name", offsetof(reserve_request_data, name), 0, STORE_TEXT, 1, MEMBER_STRING, 0, 0,
     simple_string_checker, nullptr},
    {"inactive_mins", offsetof(reserve_request_data, inactive_mins), 0, STORE_INT, 0,
     MEMBER_INTEGER, 0, 0, inactive_mins_checker, nullptr},
};

// Adds an optional text "appref" to each table using it; it is undefined after the last table so
// it stays local.
#define APPREF_MEMBER(type) \
  { "appref", offsetof(type, appref), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0, nullptr, nullptr }

// dialog and default both use STORE_NONE on the same option field, so the opensource_options
// converter, not the binder, decides what is written there.
const request_member k_opensource_members[] = {
    {"dialog", offsetof(opensource_request_data, option), 0, STORE_NONE, 0, MEMBER_BOOL, 0, 0,
     nullptr, opensource_options},
    {"default", offsetof(opensource_request_data, option), 0, STORE_NONE, 0, MEMBER_BOOL, 0, 0,
     nullptr, opensource_options},
    {"name", offsetof(opensource_request_data, name), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0,
     nullptr, nullptr},
    APPREF_MEMBER(opensource_request_data),
};

// extimageinfo takes one string or integer, or an array of 1 to ENABLE_EXTIMAGEINFO_MAX of them,
// with the count stored in extimageinfo_count.
const request_member k_enable_members[] = {
    {"show_ui", offsetof(enable_request_data, show_ui), 0, STORE_INT, 0, MEMBER_BOOL, 0, 0, nullptr,
     nullptr},
    {"max_pages", offsetof(enable_request_data, max_pages), 0, STORE_INT, 0, MEMBER_INTEGER, 0, 0,
     nullptr, nullptr},
    {"extimageinfo", offsetof(enable_request_data, extimageinfo),
     offsetof(enable_request_data, extimageinfo_count), STORE_TEXT, 0,
     MEMBER_STRING | MEMBER_INTEGER | MEMBER_MAY_BE_ARRAY, 1, ENABLE_EXTIMAGEINFO_MAX, nullptr,
     nullptr},
    {"profile", offsetof(enable_request_data, profile), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0,
     nullptr, nullptr},
    APPREF_MEMBER(enable_request_data),
};

const request_member k_image_get_members[] = {
    {"number", offsetof(image_get_request_data, number), 0, STORE_INT, 1, MEMBER_INTEGER, 0, 0,
     nullptr, nullptr},
    APPREF_MEMBER(image_get_request_data),
};

// level is stored only by the imageinfo_level converter, because the store kind is STORE_NONE.
const request_member k_image_info_members[] = {
    {"number", offsetof(image_info_request_data, number), 0, STORE_INT, 1, MEMBER_INTEGER, 0, 0,
     nullptr, nullptr},
    {"level", offsetof(image_info_request_data, level), 0, STORE_NONE, 0, MEMBER_STRING, 0, 0,
     nullptr, imageinfo_level},
    APPREF_MEMBER(image_info_request_data),
};

const request_member k_thumbnail_members[] = {
    {"number", offsetof(thumbnail_request_data, number), 0, STORE_INT, 1, MEMBER_INTEGER, 0, 0,
     nullptr, nullptr},
    {"size", offsetof(thumbnail_request_data, size), 0, STORE_INT, 1, MEMBER_INTEGER, 0, 0, nullptr,
     nullptr},
    APPREF_MEMBER(thumbnail_request_data),
};

const request_member k_importedimage_members[] = {
    {"number", offsetof(importedimage_request_data, number), 0, STORE_INT, 1, MEMBER_INTEGER, 0, 0,
     nullptr, nullptr},
    APPREF_MEMBER(importedimage_request_data),
};

const request_member k_importedimage_info_members[] = {
    {"number", offsetof(importedimage_info_request_data, number), 0, STORE_INT, 1, MEMBER_INTEGER,
     0, 0, nullptr, nullptr},
    {"level", offsetof(importedimage_info_request_data, level), 0, STORE_NONE, 0, MEMBER_STRING, 0,
     0, nullptr, imageinfo_level},
    APPREF_MEMBER(importedimage_info_request_data),
};

const request_member k_getoutput_members[] = {
    {"name", offsetof(getoutput_request_data, name), 0, STORE_TEXT, 1, MEMBER_STRING, 0, 0,
     simple_string_checker, nullptr},
    {"base64", offsetof(getoutput_request_data, base64), 0, STORE_INT, 1, MEMBER_BOOL, 0, 0,
     nullptr, nullptr},
    APPREF_MEMBER(getoutput_request_data),
};

// Equals 2, the member count for the reserve row written out in long form below.
constexpr int k_reserve_count = sizeof k_reserve_members / sizeof k_reserve_members[0];

// Capability names are texts; an integer element is an id written in decimal.
const request_member k_capabilities_members[] = {
    {"capabilities", offsetof(capabilities_request_data, capabilities),
     offsetof(capabilities_request_data, count), STORE_TEXT, 1,
     MEMBER_STRING | MEMBER_INTEGER | MEMBER_MUST_BE_ARRAY, 1, CAPABILITIES_MAX_NAMES, nullptr,
     nullptr},
    {"mnenomics", offsetof(capabilities_request_data, mnenomics), 0, STORE_INT, 0, MEMBER_BOOL, 0,
     0, nullptr, nullptr},
    APPREF_MEMBER(capabilities_request_data),
};

// All five values are required integers; the "rangedata" descriptor has no whole-structure check.
const request_member k_rangedata_members[] = {
    {"min_value", offsetof(rangedata, min_value), 0, STORE_INT, 1, MEMBER_INTEGER, 0, 0, nullptr,
     nullptr},
    {"max_value", offsetof(rangedata, max_value), 0, STORE_INT, 1, MEMBER_INTEGER, 0, 0, nullptr,
     nullptr},
    {"step_size", offsetof(rangedata, step_size), 0, STORE_INT, 1, MEMBER_INTEGER, 0, 0, nullptr,
     nullptr},
    {"default_value", offsetof(rangedata, default_value), 0, STORE_INT, 1, MEMBER_INTEGER, 0, 0,
     nullptr, nullptr},
    {"current_value", offsetof(rangedata, current_value), 0, STORE_INT, 1, MEMBER_INTEGER, 0, 0,
     nullptr, nullptr},
};

// values must be an array of 1 to CAPABILITIES_MAX_NAMES strings or integers, counted into count;
// both indexes are required.
const request_member k_enumdata_members[] = {
    {"values", offsetof(enumdata, values), offsetof(enumdata, count), STORE_TEXT, 1,
     MEMBER_STRING | MEMBER_INTEGER | MEMBER_MUST_BE_ARRAY, 1, CAPABILITIES_MAX_NAMES, nullptr,
     nullptr},
    {"default_index", offsetof(enumdata, default_index), 0, STORE_INT, 1, MEMBER_INTEGER, 0, 0,
     nullptr, nullptr},
    {"current_index", offsetof(enumdata, current_index), 0, STORE_INT, 1, MEMBER_INTEGER, 0, 0,
     nullptr, nullptr},
};

const request_member k_profile_members[] = {
    {"name", offsetof(profile_request_data, name), 0, STORE_TEXT, 1, MEMBER_STRING, 0, 0, nullptr,
     nullptr},
    APPREF_MEMBER(profile_request_data),
};

// Same structure as the plain profile table but also requires data; the other profile requests
// leave data unbound.
const request_member k_profile_add_members[] = {
    {"name", offsetof(profile_request_data, name), 0, STORE_TEXT, 1, MEMBER_STRING, 0, 0, nullptr,
     nullptr},
    {"data", offsetof(profile_request_data, data), 0, STORE_TEXT, 1, MEMBER_STRING, 0, 0, nullptr,
     nullptr},
    APPREF_MEMBER(profile_request_data),
};

// images is a required array of 1 to 10000 integers, counted into image_count. format and stamping
// are filled only by their converters.
const request_member k_saveoutput_members[] = {
    {"images", offsetof(saveoutput_request, images), offsetof(saveoutput_request, image_count),
     STORE_INT, 1, MEMBER_INTEGER | MEMBER_MUST_BE_ARRAY, 1, 10000, nullptr, nullptr},
    {"format", offsetof(saveoutput_request, format), 0, STORE_NONE, 0, MEMBER_STRING, 0, 0, nullptr,
     saveoutput_format_option},
    {"name", offsetof(saveoutput_request, name), 0, STORE_TEXT, 1, MEMBER_STRING, 0, 0,
     simple_string_checker, nullptr},
    {"jpeg_quality", offsetof(saveoutput_request, jpeg_quality), 0, STORE_INT, 0, MEMBER_INTEGER, 0,
     0, jpeg_quality_checker, nullptr},
    {"stamping", offsetof(saveoutput_request, stamping), 0, STORE_NONE, 0, MEMBER_OBJECT, 0, 0,
     nullptr, parse_stamping_info},
    {"overwrite", offsetof(saveoutput_request, overwrite), 0, STORE_INT, 0, MEMBER_BOOL, 0, 0,
     nullptr, nullptr},
    APPREF_MEMBER(saveoutput_request),
};

// Only xpos and ypos are required; pages is an optional array of 1 to 10000 strings and map is
// stored as a key/value map.
const request_member k_stamping_members[] = {
    {"text", offsetof(stamping_info, text), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0, nullptr,
     nullptr},
    // Null is the left edge, as 0 is; the member must still be given. The converter stores a
    // float, which the binder checks the number against.
    {"xpos", offsetof(stamping_info, xpos), 0, STORE_FLOAT, 1,
     MEMBER_INTEGER | MEMBER_REAL | MEMBER_STRING | MEMBER_NULL, 0, 0, nullptr,
     convert_stamping_xpos},
    {"ypos", offsetof(stamping_info, ypos), 0, STORE_FLOAT, 1, MEMBER_INTEGER | MEMBER_REAL, 0, 0,
     nullptr, nullptr},
    {"pages", offsetof(stamping_info, page_texts), offsetof(stamping_info, page_text_count),
     STORE_TEXT, 0, MEMBER_STRING | MEMBER_MUST_BE_ARRAY, 1, 10000, nullptr, nullptr},
    {"map", offsetof(stamping_info, map), 0, STORE_KEY_VALUE_MAP, 0, MEMBER_OBJECT, 0, 0, nullptr,
     nullptr},
    {"xmargin", offsetof(stamping_info, xmargin), 0, STORE_INT, 0, MEMBER_INTEGER, 0, 0, nullptr,
     nullptr},
    {"ymargin", offsetof(stamping_info, ymargin), 0, STORE_INT, 0, MEMBER_INTEGER, 0, 0, nullptr,
     nullptr},
    {"width_option", offsetof(stamping_info, width_option), 0, STORE_NONE, 0, MEMBER_STRING, 0, 0,
     nullptr, convert_stamping_width_option},
    {"height_option", offsetof(stamping_info, height_option), 0, STORE_NONE, 0, MEMBER_STRING, 0, 0,
     nullptr, convert_stamping_height_option},
};

// folder is checked by drive_based_folder_exists and filename by filename_string_checker; filespec
// is an optional array of 1 to 100 strings.
const request_member k_copyto_members[] = {
    {"name", offsetof(output_copyto_request, name), 0, STORE_TEXT, 1, MEMBER_STRING, 0, 0, nullptr,
     nullptr},
    {"title", offsetof(output_copyto_request, title), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0,
     nullptr, nullptr},
    {"filespec", offsetof(output_copyto_request, filespec),
     offsetof(output_copyto_request, filespec_count), STORE_TEXT, 0,
     MEMBER_STRING | MEMBER_MUST_BE_ARRAY, 1, 100, nullptr, nullptr},
    {"restrict", offsetof(output_copyto_request, restrict_names), 0, STORE_INT, 0, MEMBER_BOOL, 0,
     0, nullptr, nullptr},
    {"folder", offsetof(output_copyto_request, folder), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0,
     drive_based_folder_exists, nullptr},
    {"filename", offsetof(output_copyto_request, filename), 0, STORE_TEXT, 0, MEMBER_STRING, 0, 0,
     filename_string_checker, nullptr},
    APPREF_MEMBER(output_copyto_request),
};

#undef APPREF_MEMBER

// The count comes from the array's size, so it cannot drift from the table. Rows whose member
// tables come with count constants use the long form instead.
#define DESCRIPTOR(name, type, members, check) \
  { name, sizeof(type), sizeof members / sizeof members[0], members, check }

// Names are matched exactly and are all distinct here. The five capabilities requests share one
// table and check, as do the five profile requests, split between two member tables.
const request_descriptor k_descriptors[] = {
    {"reserve", sizeof(reserve_request_data), k_reserve_count, k_reserve_members, reserve_request},
    DESCRIPTOR("twain/source/open", opensource_request_data, k_opensource_members,
               opensource_request),
    DESCRIPTOR("twain/source/enable", enable_request_data, k_enable_members, enable_source),
    DESCRIPTOR("twain/capabilities/get", capabilities_request_data, k_capabilities_members,
               capabilities_request_checker),
    DESCRIPTOR("twain/capabilities/getdefault", capabilities_request_data, k_capabilities_members,
               capabilities_request_checker),
    DESCRIPTOR("twain/capabilities/getcurrent", capabilities_request_data, k_capabilities_members,
               capabilities_request_checker),
    DESCRIPTOR("twain/capabilities/reset", capabilities_request_data, k_capabilities_members,
               capabilities_request_checker),
    DESCRIPTOR("twain/capabilities/querysupport", capabilities_request_data, k_capabilities_members,
               capabilities_request_checker),
    DESCRIPTOR("rangedata", rangedata, k_rangedata_members, nullptr),
    DESCRIPTOR("enumdata", enumdata, k_enumdata_members, nullptr),
    DESCRIPTOR("twain/profile/create", profile_request_data, k_profile_members,
               profiles_request_checker),
    DESCRIPTOR("twain/profile/view", profile_request_data, k_profile_members,
               profiles_request_checker),
    DESCRIPTOR("twain/profile/get", profile_request_data, k_profile_members,
               profiles_request_checker),
    DESCRIPTOR("twain/profile/edit", profile_request_data, k_profile_members,
               profiles_request_checker),
    DESCRIPTOR("twain/profile/add", profile_request_data, k_profile_add_members,
               profiles_request_checker),
    DESCRIPTOR("image/get", image_get_request_data, k_image_get_members, image_number_checker),
    DESCRIPTOR("image/thumbnail", thumbnail_request_data, k_thumbnail_members, thumbnail_request),
    DESCRIPTOR("image/info", image_info_request_data, k_image_info_members, image_number_checker),
    DESCRIPTOR("importedimage/get", importedimage_request_data, k_importedimage_members,
               importedimage_number_checker),
    DESCRIPTOR("importedimage/info", importedimage_info_request_data, k_importedimage_info_members,
               importedimage_info_checker),
    DESCRIPTOR("output/get", getoutput_request_data, k_getoutput_members, getoutput_name_checker),
    {"image/transform", sizeof(transform_request_data), TRANSFORM_REQUEST_MEMBER_COUNT,
     TRANSFORM_REQUEST_MEMBERS, transform_request},
    DESCRIPTOR("output/create", saveoutput_request, k_saveoutput_members,
               saveoutput_request_checker),
    DESCRIPTOR("stamping", stamping_info, k_stamping_members, nullptr),
    DESCRIPTOR("output/copyto", output_copyto_request, k_copyto_members, output_copyto_checker),
    DESCRIPTOR("output/upload", output_upload_request, UPLOAD_MEMBERS,
               uploadoutput_request_checker),
    {"acquire/file", sizeof(acquirefile_request_data), ACQUIREFILE_MEMBER_COUNT,
     ACQUIREFILE_MEMBERS, acquirefile_request_checker},
    {"acquire/folder", sizeof(acquirefolder_request_data), ACQUIREFOLDER_MEMBER_COUNT,
     ACQUIREFOLDER_MEMBERS, acquirefolder_request_checker},
    {"acquirepdf", sizeof(pdf_options), ACQUIREPDF_MEMBER_COUNT, ACQUIREPDF_MEMBERS,
     acquirepdf_request_checker},
    DESCRIPTOR("acquire/download", download_acquire_request, DOWNLOAD_MEMBERS,
               download_request_checker),
};

#undef DESCRIPTOR

}  // namespace

// The table holds 30 rows, and that is the count reported.
const request_descriptor* request_descriptor_table(int* count) {
  if (count != nullptr) *count = static_cast<int>(sizeof k_descriptors / sizeof k_descriptors[0]);
  return k_descriptors;
}

// A linear, case-sensitive strcmp search; a null or unknown name gives nullptr.
const request_descriptor* find_request_descriptor(const char* name) {
  if (name == nullptr) return nullptr;
  for (const request_descriptor& descriptor : k_descriptors)
    if (std::strcmp(descriptor.name, name) == 0) return &descriptor;
  return nullptr;
}

// Returns 4 with text when the name trims to empty or an application token is already active, else
// 0. The trimmed pointer is stored back into the structure.
int reserve_request(const char* /*request*/, const void* /*source*/, int /*is_json*/,
                    void* structure, int /*unused*/, char* error) {
  auto* data = static_cast<reserve_request_data*>(structure);
  data->name = trim_spaces(data->name);
  if (data->name == nullptr || data->name[0] == '\0') {
    error_text_set(error, "reserve_request : name cannot be blank");
    return 4;
  }
  if (app_token_have_active()) {
    error_text_set(error, "reserve_request : already reserved by another application");
    return 4;
  }
  return 0;
}

int inactive_mins_checker(const char* /*request*/, const char* /*member*/, const void* value,
                          int is_json, mem_cache* /*string_mem*/, mem_cache* /*other_mem*/,
                          char* error) {
  // A non-JSON source is refused with 4 and no text.
  if (!is_json) return 4;
  const auto* json = static_cast<const json_value*>(value);
  if (json == nullptr || json->kind == json_kind::null_value) return 0;
  // Null or absent passes; otherwise only an integer in 1..RESERVE_INACTIVE_MAX_MINS passes, so 0,
  // or a value of another kind such as the string "5", returns 4.
  if (json->kind != json_kind::integer || json->u.integer < 1 ||
      json->u.integer > RESERVE_INACTIVE_MAX_MINS) {
    error_text_set(error, "inactive_mins must be in the range 1 to %d", RESERVE_INACTIVE_MAX_MINS);
    return 4;
  }
  return 0;
}
