// The capability catalogue and the TWAIN name tables. Numbers are those of the TWAIN standard.
#include "twain/twn_catalogue.h"

#include <strings.h>
#include <cmath>
#include <cstring>
#include <iterator>

namespace {

// Short aliases for the container-set flags from the header, so each catalogue row below fits on
// one line. A row ORs several of them together to list every container kind its capability
// accepts, for example k_enum | k_one | k_range for ICAP_BRIGHTNESS.
constexpr uint32_t k_arr = TWN_SET_ARRAY;
constexpr uint32_t k_enum = TWN_SET_ENUMERATION;
constexpr uint32_t k_one = TWN_SET_ONEVALUE;
constexpr uint32_t k_range = TWN_SET_RANGE;

// Builds a name table from a plain array of names. Every table built with it lists its names in
// TWAIN value order, starting at base. For example, TWCP_NONE is 0 and BITFIELDS, the thirteenth
// compression name, is 12. Because the array is taken by reference, the compiler deduces N, so the
// stored count always equals the number of names and cannot drift when a name is added.
template <size_t N>
constexpr twn_name_table dense(const char* long_name, const char* prefix,
                               const char* const (&names)[N], int32_t base = 0) {
  // The brace initializer is positional, so its order must follow the field order of
  // twn_name_table in the header. Dense tables fill the names pointer and leave the value-pair
  // pointer null, the reverse of listed().
  return {long_name, prefix, twn_lookup_dense, static_cast<int32_t>(N), names, nullptr, base};
}

// For value sets that have gaps, are far apart, are not in value order, or give several names to
// one value. Each entry carries its own number, so no base is taken from the caller.
template <size_t N>
constexpr twn_name_table listed(const char* long_name, const char* prefix,
                                const twn_named_value (&values)[N]) {
  // The names pointer is null and base is fixed at 0, since the numbers come from the
  // twn_named_value entries themselves. N still comes from the array, so the count cannot go
  // stale.
  return {long_name, prefix, twn_lookup_list, static_cast<int32_t>(N), nullptr, values, 0};
}

// For flag sets where each name stands for one bit rather than one value. Base defaults to 1, the
// lowest bit, and both tables built with it keep that default. In TWAIN, DG_CONTROL, DG_IMAGE and
// DG_AUDIO are 1, 2 and 4, so the names run in rising bit order.
template <size_t N>
constexpr twn_name_table bits(const char* long_name, const char* prefix,
                              const char* const (&names)[N], int32_t base = 1) {
  // Same field layout as dense(), with the bits lookup in place of the dense one. Only the lookup
  // function tells these two kinds of table apart.
  return {long_name, prefix, twn_lookup_bits, static_cast<int32_t>(N), names, nullptr, base};
}

// ---- Value names of the capabilities ----

constexpr const char* k_compression[] = {
    "NONE", "PACKBITS", "GROUP31D", "GROUP31DEOL", "GROUP32D", "GROUP34",  "JPEG",
    "LZW",  "JBIG",     "PNG",      "RLE4",        "RLE8",     "BITFIELDS"};
// Thirteen names, so this table covers values 0 to 12. A new code can only be appended after
// BITFIELDS, because inserting a name earlier would shift the value of every later name by one.
constexpr twn_name_table k_names_compression = dense("ICAP_COMPRESSION", "TWCP_", k_compression);

constexpr const char* k_pixel_type[] = {"BW",   "GRAY", "RGB",  "PALETTE", "CMY",
                                        "CMYK", "YUV",  "YUVK", "CIEXYZ",  "LAB"};
// Ten names covering 0 to 9, with LAB as 9.
constexpr twn_name_table k_names_pixel_type = dense("ICAP_PIXELTYPE", "TWPT_", k_pixel_type);
// The same list without LAB, so it covers only 0 to 8. Value 9 gets no name here, and the table
// carries the JPEG capability's long name rather than ICAP_PIXELTYPE.
constexpr const char* k_jpeg_pixel_type[] = {"BW",   "GRAY", "RGB",  "PALETTE", "CMY",
                                             "CMYK", "YUV",  "YUVK", "CIEXYZ"};
constexpr twn_name_table k_names_jpeg_pixel_type =
    dense("ICAP_JPEGPIXELTYPE", "TWPT_", k_jpeg_pixel_type);

// Six names, 0 to 5, with PIXELS as 5.
constexpr const char* k_units[] = {"INCHES", "CENTIMETERS", "PICAS", "POINTS", "TWIPS", "PIXELS"};
constexpr twn_name_table k_names_units = dense("ICAP_UNITS", "TWUN_", k_units);

constexpr const char* k_xfer_mech[] = {"NATIVE", "FILE", "MEMORY", "FILE2"};
// Shared by the ICAP_XFERMECH and ACAP_XFERMECH rows of the catalogue. The audio row therefore
// reports the long name "ICAP_XFERMECH" stored in this table.
constexpr twn_name_table k_names_xfer_mech = dense("ICAP_XFERMECH", "TWSX_", k_xfer_mech);

constexpr const char* k_duplex[] = {"NONE", "1PASSDUPLEX", "2PASSDUPLEX"};
// The CAP_DUPLEX catalogue row sets no container flag, yet it still points at this table, so its
// values can be named.
constexpr twn_name_table k_names_duplex = dense("CAP_DUPLEX", "TWDX_", k_duplex);

constexpr const char* k_job_control[] = {"NONE", "JSIC", "JSIS", "JSXC", "JSXS"};
// Five names, 0 to 4. The CAP_JOBCONTROL row accepts only one value at a time.
constexpr twn_name_table k_names_job_control = dense("CAP_JOBCONTROL", "TWJC_", k_job_control);

constexpr const char* k_alarms[] = {"ALARM",     "FEEDERERROR", "FEEDERWARNING",
                                    "BARCODE",   "DOUBLEFEED",  "JAM",
                                    "PATCHCODE", "POWER",       "SKEW"};
// Nine alarm names, 0 to 8. CAP_ALARMS is declared with k_arr, so a single value may be a list of
// several of these codes.
constexpr twn_name_table k_names_alarms = dense("CAP_ALARMS", "TWAL_", k_alarms);

constexpr const char* k_clear_buffers[] = {"AUTO", "CLEAR", "NOCLEAR"};
constexpr twn_name_table k_names_clear_buffers =
    dense("CAP_CLEARBUFFERS", "TWCB_", k_clear_buffers);

constexpr const char* k_power_supply[] = {"EXTERNAL", "BATTERY"};
// Like CAP_DUPLEX, the CAP_POWERSUPPLY row sets no container flag but still refers to this table.
// EXTERNAL is 0 and BATTERY is 1.
constexpr twn_name_table k_names_power_supply = dense("CAP_POWERSUPPLY", "TWPS_", k_power_supply);

// Listed rather than dense because CUSTOMEVENTS sits at 32768, far past the run from 0 to 16. A
// dense table reaching that value would need tens of thousands of empty slots. The entries are not
// kept in value order: the custom value comes first.
constexpr twn_named_value k_device_event[] = {
    {32768, "CUSTOMEVENTS"}, {0, "CHECKAUTOMATICCAPTURE"},
    {1, "CHECKBATTERY"},     {2, "CHECKDEVICEONLINE"},
    {3, "CHECKFLASH"},       {4, "CHECKPOWERSUPPLY"},
    {5, "CHECKRESOLUTION"},  {6, "DEVICEADDED"},
    {7, "DEVICEOFFLINE"},    {8, "DEVICEREADY"},
    {9, "DEVICEREMOVED"},    {10, "IMAGECAPTURED"},
    {11, "IMAGEDELETED"},    {12, "PAPERDOUBLEFEED"},
    {13, "PAPERJAM"},        {14, "LAMPFAILURE"},
    {15, "POWERSAVE"},       {16, "POWERSAVENOTIFY"},
};
constexpr twn_name_table k_names_device_event = listed("CAP_DEVICEEVENT", "TWDE_", k_device_event);

constexpr const char* k_printer[] = {
    "IMPRINTERTOPBEFORE", "IMPRINTERTOPAFTER", "IMPRINTERBOTTOMBEFORE", "IMPRINTERBOTTOMAFTER",
    "ENDORSERTOPBEFORE",  "ENDORSERTOPAFTER",  "ENDORSERBOTTOMBEFORE",  "ENDORSERBOTTOMAFTER"};
// Eight names, 0 to 7. CAP_PRINTER accepts an enumeration or one value of these codes.
constexpr twn_name_table k_names_printer = dense("CAP_PRINTER", "TWPR_", k_printer);

constexpr const char* k_printer_mode[] = {"SINGLESTRING", "MULTISTRING", "COMPOUNDSTRING"};
// SINGLESTRING is 0, MULTISTRING 1 and COMPOUNDSTRING 2.
constexpr twn_name_table k_names_printer_mode = dense("CAP_PRINTERMODE", "TWPM_", k_printer_mode);

// Listed for two reasons: USERLOCALE is -1, below the dense range, and the last fourteen entries
// are second names for values 0 to 13. For example, DANISH and DAN are both 0, and FRENCH_CANADIAN
// shares 3 with FCF. All aliases follow the primary names, so the first entry met for each value
// is the primary one. Moving an alias upward changes which name comes first for its value.
constexpr twn_named_value k_language[] = {
    {-1, "USERLOCALE"},
    {0, "DAN"},
    {1, "DUT"},
    {2, "ENG"},
    {3, "FCF"},
    {4, "FIN"},
    {5, "FRN"},
    {6, "GER"},
    {7, "ICE"},
    {8, "ITN"},
    {9, "NOR"},
    {10, "POR"},
    {11, "SPA"},
    {12, "SWE"},
    {13, "USA"},
    {14, "AFRIKAANS"},
    {15, "ALBANIA"},
    {16, "ARABIC"},
    {17, "ARABIC_ALGERIA"},
    {18, "ARABIC_BAHRAIN"},
    {19, "ARABIC_EGYPT"},
    {20, "ARABIC_IRAQ"},
    {21, "ARABIC_JORDAN"},
    {22, "ARABIC_KUWAIT"},
    {23, "ARABIC_LEBANON"},
    {24, "ARABIC_LIBYA"},
    {25, "ARABIC_MOROCCO"},
    {26, "ARABIC_OMAN"},
    {27, "ARABIC_QATAR"},
    {28, "ARABIC_SAUDIARABIA"},
    {29, "ARABIC_SYRIA"},
    {30, "ARABIC_TUNISIA"},
    {31, "ARABIC_UAE"},
    {32, "ARABIC_YEMEN"},
    {33, "BASQUE"},
    {34, "BYELORUSSIAN"},
    {35, "BULGARIAN"},
    {36, "CATALAN"},
    {37, "CHINESE"},
    {38, "CHINESE_HONGKONG"},
    {39, "CHINESE_PRC"},
    {40, "CHINESE_SINGAPORE"},
    {41, "CHINESE_SIMPLIFIED"},
    {42, "CHINESE_TAIWAN"},
    {43, "CHINESE_TRADITIONAL"},
    {44, "CROATIA"},
    {45, "CZECH"},
    {46, "DUTCH_BELGIAN"},
    {47, "ENGLISH_AUSTRALIAN"},
    {48, "ENGLISH_CANADIAN"},
    {49, "ENGLISH_IRELAND"},
    {50, "ENGLISH_NEWZEALAND"},
    {51, "ENGLISH_SOUTHAFRICA"},
    {52, "ENGLISH_UK"},
    {53, "ESTONIAN"},
    {54, "FAEROESE"},
    {55, "FARSI"},
    {56, "FRENCH_BELGIAN"},
    {57, "FRENCH_LUXEMBOURG"},
    {58, "FRENCH_SWISS"},
    {59, "GERMAN_AUSTRIAN"},
    {60, "GERMAN_LUXEMBOURG"},
    {61, "GERMAN_LIECHTENSTEIN"},
    {62, "GERMAN_SWISS"},
    {63, "GREEK"},
    {64, "HEBREW"},
    {65, "HUNGARIAN"},
    {66, "INDONESIAN"},
    {67, "ITALIAN_SWISS"},
    {68, "JAPANESE"},
    {69, "KOREAN"},
    {70, "KOREAN_JOHAB"},
    {71, "LATVIAN"},
    {72, "LITHUANIAN"},
    {73, "NORWEGIAN_BOKMAL"},
    {74, "NORWEGIAN_NYNORSK"},
    {75, "POLISH"},
    {76, "PORTUGUESE_BRAZIL"},
    {77, "ROMANIAN"},
    {78, "RUSSIAN"},
    {79, "SERBIAN_LATIN"},
    {80, "SLOVAK"},
    {81, "SLOVENIAN"},
    {82, "SPANISH_MEXICAN"},
    {83, "SPANISH_MODERN"},
    {84, "THAI"},
    {85, "TURKISH"},
    {86, "UKRANIAN"},
    {87, "ASSAMESE"},
    {88, "BENGALI"},
    {89, "BIHARI"},
    {90, "BODO"},
    {91, "DOGRI"},
    {92, "GUJARATI"},
    {93, "HARYANVI"},
    {94, "HINDI"},
    {95, "KANNADA"},
    {96, "KASHMIRI"},
    {97, "MALAYALAM"},
    {98, "MARATHI"},
    {99, "MARWARI"},
    {100, "MEGHALAYAN"},
    {101, "MIZO"},
    {102, "NAGA"},
    {103, "ORISSI"},
    {104, "PUNJABI"},
    {105, "PUSHTU"},
    {106, "SERBIAN_CYRILLIC"},
    {107, "SIKKIMI"},
    {108, "SWEDISH_FINLAND"},
    {109, "TAMIL"},
    {110, "TELUGU"},
    {111, "TRIPURI"},
    {112, "URDU"},
    {113, "VIETNAMESE"},
    {0, "DANISH"},
    {1, "DUTCH"},
    {2, "ENGLISH"},
    {13, "ENGLISH_USA"},
    {4, "FINNISH"},
    {5, "FRENCH"},
    {3, "FRENCH_CANADIAN"},
    {6, "GERMAN"},
    {7, "ICELANDIC"},
    {8, "ITALIAN"},
    {9, "NORWEGIAN"},
    {10, "PORTUGUESE"},
    {11, "SPANISH"},
    {12, "SWEDISH"},
};
// CAP_LANGUAGE accepts an enumeration or one value. Its entry count is pinned by the static_assert
// at the end of the anonymous namespace.
constexpr twn_name_table k_names_language = listed("CAP_LANGUAGE", "TWLG_", k_language);

constexpr const char* k_feeder_alignment[] = {"NONE", "LEFT", "CENTER", "RIGHT"};
// NONE 0, LEFT 1, CENTER 2 and RIGHT 3.
constexpr twn_name_table k_names_feeder_alignment =
    dense("CAP_FEEDERALIGNMENT", "TWFA_", k_feeder_alignment);

constexpr const char* k_feeder_order[] = {"FIRSTPAGEFIRST", "LASTPAGEFIRST"};
// FIRSTPAGEFIRST is 0 and LASTPAGEFIRST is 1.
constexpr twn_name_table k_names_feeder_order = dense("CAP_FEEDERORDER", "TWFO_", k_feeder_order);

constexpr const char* k_filter[] = {"RED",  "GREEN",   "BLUE",   "NONE", "WHITE",
                                    "CYAN", "MAGENTA", "YELLOW", "BLACK"};
// RED, GREEN and BLUE are 0 to 2 and NONE is 3, the same leading order as the light-source names.
// ICAP_FILTER allows arrays, so one value may list several filters.
constexpr twn_name_table k_names_filter = dense("ICAP_FILTER", "TWFT_", k_filter);

constexpr const char* k_image_file_format[] = {"TIFF", "PICT",      "BMP", "XBM",   "JFIF",
                                               "FPX",  "TIFFMULTI", "PNG", "SPIFF", "EXIF"};
// Ten names, 0 to 9, with TIFFMULTI as 6 and EXIF as 9.
constexpr twn_name_table k_names_image_file_format =
    dense("ICAP_IMAGEFILEFORMAT", "TWFF_", k_image_file_format);

constexpr const char* k_light_source[] = {"RED", "GREEN", "BLUE", "NONE", "WHITE", "UV", "IR"};
// Seven names with UV as 5 and IR as 6. This is a separate table from the filter names because the
// lists diverge after WHITE, at 4.
constexpr twn_name_table k_names_light_source = dense("ICAP_LIGHTSOURCE", "TWLS_", k_light_source);

// Listed only because of the aliases: PORTRAIT reuses 0 (ROT0) and LANDSCAPE reuses 3 (ROT270).
// The four rotations alone would fit a dense table. As in the language list, the aliases come
// after the values they share.
constexpr twn_named_value k_orientation[] = {{0, "ROT0"},   {1, "ROT90"},    {2, "ROT180"},
                                             {3, "ROT270"}, {0, "PORTRAIT"}, {3, "LANDSCAPE"}};
constexpr twn_name_table k_names_orientation = listed("ICAP_ORIENTATION", "TWOR_", k_orientation);

constexpr const char* k_bit_order[] = {"LSBFIRST", "MSBFIRST"};
// Used by both ICAP_BITORDER and ICAP_BITORDERCODES, so both rows report the long name
// "ICAP_BITORDER".
constexpr twn_name_table k_names_bit_order = dense("ICAP_BITORDER", "TWBO_", k_bit_order);

constexpr const char* k_light_path[] = {"REFLECTIVE", "TRANSMISSIVE"};
constexpr twn_name_table k_names_light_path = dense("ICAP_LIGHTPATH", "TWLP_", k_light_path);

constexpr const char* k_pixel_flavor[] = {"CHOCOLATE", "VANILLA"};
// Used by both ICAP_PIXELFLAVOR and ICAP_PIXELFLAVORCODES. CHOCOLATE is 0 and VANILLA is 1.
constexpr twn_name_table k_names_pixel_flavor = dense("ICAP_PIXELFLAVOR", "TWPF_", k_pixel_flavor);

constexpr const char* k_planar_chunky[] = {"CHUNKY", "PLANAR"};
// CHUNKY is 0 and PLANAR is 1. The catalogue row accepts an enumeration of them.
constexpr twn_name_table k_names_planar_chunky =
    dense("ICAP_PLANARCHUNKY", "TWPC_", k_planar_chunky);

// Listed for gaps and aliases. There is no entry for 8, so USLEDGER follows B6 directly at 9. The
// last five entries give second names to values already listed: A4 and A4LETTER are both 1, ISOB3
// and B3 both 12, ISOB4 and B4 both 6, ISOB6 and B6 both 7, JISB5 and B5LETTER both 2. That makes
// 53 numbered entries plus 5 aliases, 58 in all.
constexpr twn_named_value k_supported_sizes[] = {
    {0, "NONE"},          {1, "A4LETTER"},     {2, "B5LETTER"}, {3, "USLETTER"},
    {4, "USLEGAL"},       {5, "A5"},           {6, "B4"},       {7, "B6"},
    {9, "USLEDGER"},      {10, "USEXECUTIVE"}, {11, "A3"},      {12, "B3"},
    {13, "A6"},           {14, "C4"},          {15, "C5"},      {16, "C6"},
    {17, "4A0"},          {18, "2A0"},         {19, "A0"},      {20, "A1"},
    {21, "A2"},           {22, "A7"},          {23, "A8"},      {24, "A9"},
    {25, "A10"},          {26, "ISOB0"},       {27, "ISOB1"},   {28, "ISOB2"},
    {29, "ISOB5"},        {30, "ISOB7"},       {31, "ISOB8"},   {32, "ISOB9"},
    {33, "ISOB10"},       {34, "JISB0"},       {35, "JISB1"},   {36, "JISB2"},
    {37, "JISB3"},        {38, "JISB4"},       {39, "JISB6"},   {40, "JISB7"},
    {41, "JISB8"},        {42, "JISB9"},       {43, "JISB10"},  {44, "C0"},
    {45, "C1"},           {46, "C2"},          {47, "C3"},      {48, "C7"},
    {49, "C8"},           {50, "C9"},          {51, "C10"},     {52, "USEXECUTIVE"},
    {53, "BUSINESSCARD"}, {1, "A4"},           {12, "ISOB3"},   {6, "ISOB4"},
    {7, "ISOB6"},         {2, "JISB5"},
};
// The 58-entry count is pinned by a static_assert below.
constexpr twn_name_table k_names_supported_sizes =
    listed("ICAP_SUPPORTEDSIZES", "TWSS_", k_supported_sizes);

constexpr const char* k_bit_depth_reduction[] = {"THRESHOLD", "HALFTONES", "CUSTHALFTONE",
                                                 "DIFFUSION"};
// Four names, 0 to 3, with DIFFUSION as 3.
constexpr twn_name_table k_names_bit_depth_reduction =
    dense("ICAP_BITDEPTHREDUCTION", "TWBR_", k_bit_depth_reduction);

constexpr const char* k_discard_blank_pages[] = {"DISABLE", "AUTO"};
// Base -2 makes DISABLE -2 and AUTO -1. The catalogue types ICAP_AUTODISCARDBLANKPAGES as INT32
// with one-value and range support. Any value of 0 or above therefore falls outside this table's
// two entries and has no name.
constexpr twn_name_table k_names_discard_blank_pages =
    dense("ICAP_AUTODISCARDBLANKPAGES", "TWBP_", k_discard_blank_pages, -2);

constexpr const char* k_flip_rotation[] = {"BOOK", "FANFOLD"};
// BOOK is 0 and FANFOLD is 1.
constexpr twn_name_table k_names_flip_rotation =
    dense("ICAP_FLIPROTATION", "TWFR_", k_flip_rotation);

// Twenty names, 0 to 19, so MAXICODE is 19 and PDF417 is 12. Every code is fixed by its position,
// so new types may only be appended.
constexpr const char* k_barcode_types[] = {"3OF9",
                                           "2OF5INTERLEAVED",
                                           "2OF5NONINTERLEAVED",
                                           "CODE93",
                                           "CODE128",
                                           "UCC128",
                                           "CODABAR",
                                           "UPCA",
                                           "UPCE",
                                           "EAN8",
                                           "EAN13",
                                           "POSTNET",
                                           "PDF417",
                                           "2OF5INDUSTRIAL",
                                           "2OF5MATRIX",
                                           "2OF5DATALOGIC",
                                           "2OF5IATA",
                                           "3OF9FULLASCII",
                                           "CODABARWITHSTARTSTOP",
                                           "MAXICODE"};
// Shared by ICAP_SUPPORTEDBARCODETYPES and ICAP_BARCODESEARCHPRIORITIES. Both rows report the long
// name "ICAP_SUPPORTEDBARCODETYPES".
constexpr twn_name_table k_names_barcode_types =
    dense("ICAP_SUPPORTEDBARCODETYPES", "TWBT_", k_barcode_types);

constexpr const char* k_search_mode[] = {"HORZ", "VERT", "HORZVERT", "VERTHORZ"};
// Shared by the barcode and patch-code search-mode rows. Both therefore carry the long name
// "ICAP_BARCODESEARCHMODE" and the TWBD_ prefix.
constexpr twn_name_table k_names_search_mode =
    dense("ICAP_BARCODESEARCHMODE", "TWBD_", k_search_mode);

// Position alone decides the values, so PATCH6 is 4 and PATCHT is 5. There is no PATCH5 entry to
// hold a slot.
constexpr const char* k_patchcode_types[] = {"PATCH1", "PATCH2", "PATCH3",
                                             "PATCH4", "PATCH6", "PATCHT"};
// Also used by ICAP_PATCHCODESEARCHPRIORITIES, so that row reports this table's long name.
constexpr twn_name_table k_names_patchcode_types =
    dense("ICAP_SUPPORTEDPATCHCODETYPES", "TWPCH_", k_patchcode_types);

constexpr const char* k_flash_used[] = {"NONE", "OFF", "ON", "AUTO", "REDEYE"};
// The long name is ICAP_FLASHUSED2 because the catalogue's ICAP_FLASHUSED row is a BOOL with no
// name table. Five names, 0 to 4.
constexpr twn_name_table k_names_flash_used = dense("ICAP_FLASHUSED2", "TWFL_", k_flash_used);

constexpr const char* k_image_filter[] = {"NONE", "AUTO", "LOWPASS", "BANDPASS", "HIGHPASS"};
// Five names, 0 to 4, with HIGHPASS as 4.
constexpr twn_name_table k_names_image_filter = dense("ICAP_IMAGEFILTER", "TWIF_", k_image_filter);

constexpr const char* k_noise_filter[] = {"NONE", "AUTO", "LONEPIXEL", "MAJORITYRULE"};
// Four names, 0 to 3, with MAJORITYRULE as 3.
constexpr twn_name_table k_names_noise_filter = dense("ICAP_NOISEFILTER", "TWNF_", k_noise_filter);

constexpr const char* k_overscan[] = {"NONE", "AUTO", "TOPBOTTOM", "LEFTRIGHT", "ALL"};
// Five names, 0 to 4, where ALL is 4.
constexpr twn_name_table k_names_overscan = dense("ICAP_OVERSCAN", "TWOV_", k_overscan);

// Listed because value 2 has no name: WAV is 0, AIFF 1, AU 3 and SND 4. A dense table would give
// AU the value 2.
constexpr twn_named_value k_audio_file_format[] = {{0, "WAV"}, {1, "AIFF"}, {3, "AU"}, {4, "SND"}};
constexpr twn_name_table k_names_audio_file_format =
    listed("ACAP_AUDIOFILEFORMAT", "TWAF_", k_audio_file_format);

// ---- Code name tables ----

constexpr const char* k_data_group[] = {"CONTROL", "IMAGE", "AUDIO"};
// Goes through the bits lookup with base 1, so CONTROL, IMAGE and AUDIO stand for 1, 2 and 4. A
// group mask of 3, for example, covers CONTROL and IMAGE.
constexpr twn_name_table k_table_data_group = bits("Data Group", "DG_", k_data_group);

// Listed because the codes come in blocks by high byte (0x00xx, 0x01xx, 0x02xx, 0x03xx) with gaps
// between them, plus CUSTOMBASE at 0x8000. A dense table reaching 0x8000 would be almost entirely
// empty. The count is 17 entries in the first block (NULL and CUSTOMBASE included), 11 in the
// second, 3 in the third and 1 in the fourth, 32 in all.
constexpr twn_named_value k_dat[] = {
    {0x0000, "NULL"},
    {0x8000, "CUSTOMBASE"},
    {0x0001, "CAPABILITY"},
    {0x0002, "EVENT"},
    {0x0003, "IDENTITY"},
    {0x0004, "PARENT"},
    {0x0005, "PENDINGXFERS"},
    {0x0006, "SETUPMEMXFER"},
    {0x0007, "SETUPFILEXFER"},
    {0x0008, "STATUS"},
    {0x0009, "USERINTERFACE"},
    {0x000A, "XFERGROUP"},
    {0x000B, "TWUNKIDENTITY"},
    {0x000C, "CUSTOMDSDATA"},
    {0x000D, "DEVICEEVENT"},
    {0x000E, "FILESYSTEM"},
    {0x000F, "PASSTHRU"},
    {0x0101, "IMAGEINFO"},
    {0x0102, "IMAGELAYOUT"},
    {0x0103, "IMAGEMEMXFER"},
    {0x0104, "IMAGENATIVEXFER"},
    {0x0105, "IMAGEFILEXFER"},
    {0x0106, "CIECOLOR"},
    {0x0107, "GRAYRESPONSE"},
    {0x0108, "RGBRESPONSE"},
    {0x0109, "JPEGCOMPRESSION"},
    {0x010A, "PALETTE8"},
    {0x010B, "EXTIMAGEINFO"},
    {0x0201, "AUDIOFILEXFER"},
    {0x0202, "AUDIOINFO"},
    {0x0203, "AUDIONATIVEXFER"},
    {0x0301, "SETUPFILEXFER2"},
};
// Its 32 entries are pinned by a static_assert below.
constexpr twn_name_table k_table_dat = listed("Data Argument Types", "DAT_", k_dat);

// Same layout as the DAT list: NULL and CUSTOMBASE first, then short runs inside each 0x0100
// block, from 0x0001 up to the single 0x0901 entry. The runs hold 8, 4, 1, 2, 3, 3, 1, 2, 11 and 1
// entries, which with the first two make 38.
constexpr twn_named_value k_msg[] = {
    {0x0000, "NULL"},
    {0x8000, "CUSTOMBASE"},
    {0x0001, "GET"},
    {0x0002, "GETCURRENT"},
    {0x0003, "GETDEFAULT"},
    {0x0004, "GETFIRST"},
    {0x0005, "GETNEXT"},
    {0x0006, "SET"},
    {0x0007, "RESET"},
    {0x0008, "QUERYSUPPORT"},
    {0x0101, "XFERREADY"},
    {0x0102, "CLOSEDSREQ"},
    {0x0103, "CLOSEDSOK"},
    {0x0104, "DEVICEEVENT"},
    {0x0201, "CHECKSTATUS"},
    {0x0301, "OPENDSM"},
    {0x0302, "CLOSEDSM"},
    {0x0401, "OPENDS"},
    {0x0402, "CLOSEDS"},
    {0x0403, "USERSELECT"},
    {0x0501, "DISABLEDS"},
    {0x0502, "ENABLEDS"},
    {0x0503, "ENABLEDSUIONLY"},
    {0x0601, "PROCESSEVENT"},
    {0x0701, "ENDXFER"},
    {0x0702, "STOPFEEDER"},
    {0x0801, "CHANGEDIRECTORY"},
    {0x0802, "CREATEDIRECTORY"},
    {0x0803, "DELETE"},
    {0x0804, "FORMATMEDIA"},
    {0x0805, "GETCLOSE"},
    {0x0806, "GETFIRSTFILE"},
    {0x0807, "GETINFO"},
    {0x0808, "GETNEXTFILE"},
    {0x0809, "RENAME"},
    {0x080A, "COPY"},
    {0x080B, "AUTOMATICCAPTUREDIRECTORY"},
    {0x0901, "PASSTHRU"},
};
// The 38-entry count is pinned below.
constexpr twn_name_table k_table_msg = listed("Messages", "MSG_", k_msg);

// Listed because many names share one code, such as ANDORRA, FRANCE and MONACO at 33; ITALY,
// SANMARINO and VATICANCITY at 39; and USSR and RUSSIA at 7. The entries are sorted by name in two
// runs: the long alphabetical run, then a second one starting again at ALBANIA. For a shared code,
// the entry nearer the top comes first in the list.
constexpr twn_named_value k_country[] = {
    {1001, "AFGHANISTAN"},
    {213, "ALGERIA"},
    {684, "AMERICANSAMOA"},
    {33, "ANDORRA"},
    {1002, "ANGOLA"},
    {8090, "ANGUILLA"},
    {8091, "ANTIGUA"},
    {54, "ARGENTINA"},
    {297, "ARUBA"},
    {247, "ASCENSIONI"},
    {61, "AUSTRALIA"},
    {43, "AUSTRIA"},
    {8092, "BAHAMAS"},
    {973, "BAHRAIN"},
    {880, "BANGLADESH"},
    {8093, "BARBADOS"},
    {32, "BELGIUM"},
    {501, "BELIZE"},
    {229, "BENIN"},
    {8094, "BERMUDA"},
    {1003, "BHUTAN"},
    {591, "BOLIVIA"},
    {267, "BOTSWANA"},
    {6, "BRITAIN"},
    {8095, "BRITVIRGINIS"},
    {55, "BRAZIL"},
    {673, "BRUNEI"},
    {359, "BULGARIA"},
    {1004, "BURKINAFASO"},
    {1005, "BURMA"},
    {1006, "BURUNDI"},
    {237, "CAMAROON"},
    {2, "CANADA"},
    {238, "CAPEVERDEIS"},
    {8096, "CAYMANIS"},
    {1007, "CENTRALAFREP"},
    {1008, "CHAD"},
    {56, "CHILE"},
    {86, "CHINA"},
    {1009, "CHRISTMASIS"},
    {1009, "COCOSIS"},
    {57, "COLOMBIA"},
    {1010, "COMOROS"},
    {1011, "CONGO"},
    {1012, "COOKIS"},
    {506, "COSTARICA"},
    {5, "CUBA"},
    {357, "CYPRUS"},
    {42, "CZECHOSLOVAKIA"},
    {45, "DENMARK"},
    {1013, "DJIBOUTI"},
    {8097, "DOMINICA"},
    {8098, "DOMINCANREP"},
    {1014, "EASTERIS"},
    {593, "ECUADOR"},
    {20, "EGYPT"},
    {503, "ELSALVADOR"},
    {1015, "EQGUINEA"},
    {251, "ETHIOPIA"},
    {1016, "FALKLANDIS"},
    {298, "FAEROEIS"},
    {679, "FIJIISLANDS"},
    {358, "FINLAND"},
    {33, "FRANCE"},
    {596, "FRANTILLES"},
    {594, "FRGUIANA"},
    {689, "FRPOLYNEYSIA"},
    {1043, "FUTANAIS"},
    {241, "GABON"},
    {220, "GAMBIA"},
    {49, "GERMANY"},
    {233, "GHANA"},
    {350, "GIBRALTER"},
    {30, "GREECE"},
    {299, "GREENLAND"},
    {8099, "GRENADA"},
    {8015, "GRENEDINES"},
    {590, "GUADELOUPE"},
    {671, "GUAM"},
    {5399, "GUANTANAMOBAY"},
    {502, "GUATEMALA"},
    {224, "GUINEA"},
    {1017, "GUINEABISSAU"},
    {592, "GUYANA"},
    {509, "HAITI"},
    {504, "HONDURAS"},
    {852, "HONGKONG"},
    {36, "HUNGARY"},
    {354, "ICELAND"},
    {91, "INDIA"},
    {62, "INDONESIA"},
    {98, "IRAN"},
    {964, "IRAQ"},
    {353, "IRELAND"},
    {972, "ISRAEL"},
    {39, "ITALY"},
    {225, "IVORYCOAST"},
    {8010, "JAMAICA"},
    {81, "JAPAN"},
    {962, "JORDAN"},
    {254, "KENYA"},
    {1018, "KIRIBATI"},
    {82, "KOREA"},
    {965, "KUWAIT"},
    {1019, "LAOS"},
    {1020, "LEBANON"},
    {231, "LIBERIA"},
    {218, "LIBYA"},
    {41, "LIECHTENSTEIN"},
    {352, "LUXENBOURG"},
    {853, "MACAO"},
    {1021, "MADAGASCAR"},
    {265, "MALAWI"},
    {60, "MALAYSIA"},
    {960, "MALDIVES"},
    {1022, "MALI"},
    {356, "MALTA"},
    {692, "MARSHALLIS"},
    {1023, "MAURITANIA"},
    {230, "MAURITIUS"},
    {3, "MEXICO"},
    {691, "MICRONESIA"},
    {508, "MIQUELON"},
    {33, "MONACO"},
    {1024, "MONGOLIA"},
    {8011, "MONTSERRAT"},
    {212, "MOROCCO"},
    {1025, "MOZAMBIQUE"},
    {264, "NAMIBIA"},
    {1026, "NAURU"},
    {977, "NEPAL"},
    {31, "NETHERLANDS"},
    {599, "NETHANTILLES"},
    {8012, "NEVIS"},
    {687, "NEWCALEDONIA"},
    {64, "NEWZEALAND"},
    {505, "NICARAGUA"},
    {227, "NIGER"},
    {234, "NIGERIA"},
    {1027, "NIUE"},
    {1028, "NORFOLKI"},
    {47, "NORWAY"},
    {968, "OMAN"},
    {92, "PAKISTAN"},
    {1029, "PALAU"},
    {507, "PANAMA"},
    {595, "PARAGUAY"},
    {51, "PERU"},
    {63, "PHILLIPPINES"},
    {1030, "PITCAIRNIS"},
    {675, "PNEWGUINEA"},
    {48, "POLAND"},
    {351, "PORTUGAL"},
    {974, "QATAR"},
    {1031, "REUNIONI"},
    {40, "ROMANIA"},
    {250, "RWANDA"},
    {670, "SAIPAN"},
    {39, "SANMARINO"},
    {1033, "SAOTOME"},
    {966, "SAUDIARABIA"},
    {221, "SENEGAL"},
    {1034, "SEYCHELLESIS"},
    {1035, "SIERRALEONE"},
    {65, "SINGAPORE"},
    {1036, "SOLOMONIS"},
    {1037, "SOMALI"},
    {27, "SOUTHAFRICA"},
    {34, "SPAIN"},
    {94, "SRILANKA"},
    {1032, "STHELENA"},
    {8013, "STKITTS"},
    {8014, "STLUCIA"},
    {508, "STPIERRE"},
    {8015, "STVINCENT"},
    {1038, "SUDAN"},
    {597, "SURINAME"},
    {268, "SWAZILAND"},
    {46, "SWEDEN"},
    {41, "SWITZERLAND"},
    {1039, "SYRIA"},
    {886, "TAIWAN"},
    {255, "TANZANIA"},
    {66, "THAILAND"},
    {8016, "TOBAGO"},
    {228, "TOGO"},
    {676, "TONGAIS"},
    {8016, "TRINIDAD"},
    {216, "TUNISIA"},
    {90, "TURKEY"},
    {8017, "TURKSCAICOS"},
    {1040, "TUVALU"},
    {256, "UGANDA"},
    {7, "USSR"},
    {971, "UAEMIRATES"},
    {44, "UNITEDKINGDOM"},
    {1, "USA"},
    {598, "URUGUAY"},
    {1041, "VANUATU"},
    {39, "VATICANCITY"},
    {58, "VENEZUELA"},
    {1042, "WAKE"},
    {1043, "WALLISIS"},
    {1044, "WESTERNSAHARA"},
    {1045, "WESTERNSAMOA"},
    {1046, "YEMEN"},
    {38, "YUGOSLAVIA"},
    {243, "ZAIRE"},
    {260, "ZAMBIA"},
    {263, "ZIMBABWE"},
    {355, "ALBANIA"},
    {374, "ARMENIA"},
    {994, "AZERBAIJAN"},
    {375, "BELARUS"},
    {387, "BOSNIAHERZGO"},
    {855, "CAMBODIA"},
    {385, "CROATIA"},
    {420, "CZECHREPUBLIC"},
    {246, "DIEGOGARCIA"},
    {291, "ERITREA"},
    {372, "ESTONIA"},
    {995, "GEORGIA"},
    {371, "LATVIA"},
    {266, "LESOTHO"},
    {370, "LITHUANIA"},
    {389, "MACEDONIA"},
    {269, "MAYOTTEIS"},
    {373, "MOLDOVA"},
    {95, "MYANMAR"},
    {850, "NORTHKOREA"},
    {787, "PUERTORICO"},
    {7, "RUSSIA"},
    {381, "SERBIA"},
    {421, "SLOVAKIA"},
    {386, "SLOVENIA"},
    {82, "SOUTHKOREA"},
    {380, "UKRAINE"},
    {340, "USVIRGINIS"},
    {84, "VIETNAM"},
};
// All 239 entries are pinned by a static_assert below.
constexpr twn_name_table k_table_country = listed("Countries", "TWCY_", k_country);

constexpr const char* k_types[] = {"INT8",   "INT16",  "INT32",  "UINT8",   "UINT16",
                                   "UINT32", "BOOL",   "FIX32",  "FRAME",   "STR32",
                                   "STR64",  "STR128", "STR255", "STR1024", "UNI512"};
// Fifteen names, 0 to 14, in the TWTY_ numbering that the catalogue's third column uses. BOOL is
// 6, FIX32 7, FRAME 8 and UNI512 14.
constexpr twn_name_table k_table_types = dense("Types", "TWTY_", k_types);

constexpr const char* k_return_codes[] = {
    "SUCCESS",    "FAILURE",  "CHECKSTATUS", "CANCEL",           "DSEVENT",
    "NOTDSEVENT", "XFERDONE", "ENDOFLIST",   "INFONOTSUPPORTED", "DATANOTAVAILABLE"};
// Ten names, 0 to 9, with DATANOTAVAILABLE as 9.
constexpr twn_name_table k_table_return_codes = dense("Return Codes", "TWRC_", k_return_codes);

// Listed because there are no entries for 7 or 8, so BADPROTOCOL is 9 rather than 7. A dense list
// would shift every later code by two.
constexpr twn_named_value k_condition_codes[] = {
    {0, "SUCCESS"},          {1, "BUMMER"},
    {2, "LOWMEMORY"},        {3, "NODS"},
    {4, "MAXCONNECTIONS"},   {5, "OPERATIONERROR"},
    {6, "BADCAP"},           {9, "BADPROTOCOL"},
    {10, "BADVALUE"},        {11, "SEQERROR"},
    {12, "BADDEST"},         {13, "CAPUNSUPPORTED"},
    {14, "CAPBADOPERATION"}, {15, "CAPSEQERROR"},
    {16, "DENIED"},          {17, "FILEEXISTS"},
    {18, "FILENOTFOUND"},    {19, "NOTEMPTY"},
    {20, "PAPERJAM"},        {21, "PAPERDOUBLEFEED"},
    {22, "FILEWRITEERROR"},  {23, "CHECKDEVICEONLINE"},
};
constexpr twn_name_table k_table_condition_codes =
    listed("Condition Codes", "TWCC_", k_condition_codes);

// These are display strings numbered by position from 1, not TWAIN codes. They fall into three
// groups by suffix: nine A2SM entries, the A2S entries, then four S2A entries. Each group is in
// alphabetical order by data group, DAT and message. Appending keeps existing numbers; inserting a
// line shifts every later number.
constexpr const char* k_triplets[] = {
    "DG_CONTROL / DAT_IDENTITY / MSG_CLOSEDS(A2SM)",
    "DG_CONTROL / DAT_IDENTITY / MSG_GETDEFAULT(A2SM)",
    "DG_CONTROL / DAT_IDENTITY / MSG_GETFIRST(A2SM)",
    "DG_CONTROL / DAT_IDENTITY / MSG_GETNEXT(A2SM)",
    "DG_CONTROL / DAT_IDENTITY / MSG_OPENDS(A2SM)",
    "DG_CONTROL / DAT_IDENTITY / MSG_USERSELECT(A2SM)",
    "DG_CONTROL / DAT_PARENT / MSG_CLOSEDSM(A2SM)",
    "DG_CONTROL / DAT_PARENT / MSG_OPENDSM(A2SM)",
    "DG_CONTROL / DAT_STATUS / MSG_GET(A2SM)",
    "DG_AUDIO / DAT_AUDIOFILEXFER / MSG_GET(A2S)",
    "DG_AUDIO / DAT_AUDIOINFO / MSG_GET(A2S)",
    "DG_AUDIO / DAT_AUDIONATIVEXFER / MSG_GET(A2S)",
    "DG_CONTROL / DAT_CAPABILITY / MSG_GET(A2S)",
    "DG_CONTROL / DAT_CAPABILITY / MSG_GETCURRENT(A2S)",
    "DG_CONTROL / DAT_CAPABILITY / MSG_GETDEFAULT(A2S)",
    "DG_CONTROL / DAT_CAPABILITY / MSG_QUERYSUPPORT(A2S)",
    "DG_CONTROL / DAT_CAPABILITY / MSG_RESET(A2S)",
    "DG_CONTROL / DAT_CAPABILITY / MSG_SET(A2S)",
    "DG_CONTROL / DAT_CUSTOMDSDATA / MSG_GET(A2S)",
    "DG_CONTROL / DAT_CUSTOMDSDATA / MSG_SET(A2S)",
    "DG_CONTROL / DAT_DEVICEEVENT / MSG_GET(A2S)",
    "DG_CONTROL / DAT_EVENT / MSG_PROCESSEVENT(A2S)",
    "DG_CONTROL / DAT_FILESYSTEM / MSG_AUTOMATICCAPTUREDIRECTORY(A2S)",
    "DG_CONTROL / DAT_FILESYSTEM / MSG_CHANGEDIRECTORY(A2S)",
    "DG_CONTROL / DAT_FILESYSTEM / MSG_COPY(A2S)",
    "DG_CONTROL / DAT_FILESYSTEM / MSG_CREATEDIRECTORY(A2S)",
    "DG_CONTROL / DAT_FILESYSTEM / MSG_DELETE(A2S)",
    "DG_CONTROL / DAT_FILESYSTEM / MSG_FORMATMEDIA(A2S)",
    "DG_CONTROL / DAT_FILESYSTEM / MSG_GETCLOSE(A2S)",
    "DG_CONTROL / DAT_FILESYSTEM / MSG_GETFIRSTFILE(A2S)",
    "DG_CONTROL / DAT_FILESYSTEM / MSG_GETINFO(A2S)",
    "DG_CONTROL / DAT_FILESYSTEM / MSG_GETNEXTFILE(A2S)",
    "DG_CONTROL / DAT_FILESYSTEM / MSG_RENAME(A2S)",
    "DG_CONTROL / DAT_PASSTHRU / MSG_PASSTHRU(A2S)",
    "DG_CONTROL / DAT_PENDINGXFERS / MSG_ENDXFER(A2S)",
    "DG_CONTROL / DAT_PENDINGXFERS / MSG_GET(A2S)",
    "DG_CONTROL / DAT_PENDINGXFERS / MSG_RESET(A2S)",
    "DG_CONTROL / DAT_PENDINGXFERS / MSG_STOPFEEDER(A2S)",
    "DG_CONTROL / DAT_SETUPFILEXFER / MSG_GET(A2S)",
    "DG_CONTROL / DAT_SETUPFILEXFER / MSG_GETDEFAULT(A2S)",
    "DG_CONTROL / DAT_SETUPFILEXFER / MSG_RESET(A2S)",
    "DG_CONTROL / DAT_SETUPFILEXFER / MSG_SET(A2S)",
    "DG_CONTROL / DAT_SETUPFILEXFER2 / MSG_GET(A2S)",
    "DG_CONTROL / DAT_SETUPFILEXFER2 / MSG_GETDEFAULT(A2S)",
    "DG_CONTROL / DAT_SETUPFILEXFER2 / MSG_RESET(A2S)",
    "DG_CONTROL / DAT_SETUPFILEXFER2 / MSG_SET(A2S)",
    "DG_CONTROL / DAT_SETUPMEMXFER / MSG_GET(A2S)",
    "DG_CONTROL / DAT_STATUS / MSG_GET(A2S)",
    "DG_CONTROL / DAT_USERINTERFACE / MSG_DISABLEDS(A2S)",
    "DG_CONTROL / DAT_USERINTERFACE / MSG_ENABLEDS(A2S)",
    "DG_CONTROL / DAT_USERINTERFACE / MSG_ENABLEDSUIONLY(A2S)",
    "DG_CONTROL / DAT_XFERGROUP / MSG_GET(A2S)",
    "DG_CONTROL / DAT_XFERGROUP / MSG_SET(A2S)",
    "DG_IMAGE / DAT_CIECOLOR / MSG_GET(A2S)",
    "DG_IMAGE / DAT_EXTIMAGEINFO / MSG_GET(A2S)",
    "DG_IMAGE / DAT_GRAYRESPONSE / MSG_RESET(A2S)",
    "DG_IMAGE / DAT_GRAYRESPONSE / MSG_SET(A2S)",
    "DG_IMAGE / DAT_IMAGEFILEXFER / MSG_GET(A2S)",
    "DG_IMAGE / DAT_IMAGEINFO / MSG_GET(A2S)",
    "DG_IMAGE / DAT_IMAGELAYOUT / MSG_GET(A2S)",
    "DG_IMAGE / DAT_IMAGELAYOUT / MSG_GETDEFAULT(A2S)",
    "DG_IMAGE / DAT_IMAGELAYOUT / MSG_RESET(A2S)",
    "DG_IMAGE / DAT_IMAGELAYOUT / MSG_SET(A2S)",
    "DG_IMAGE / DAT_IMAGEMEMFILEXFER / MSG_GET(A2S)",
    "DG_IMAGE / DAT_IMAGEMEMXFER / MSG_GET(A2S)",
    "DG_IMAGE / DAT_IMAGENATIVEXFER / MSG_GET(A2S)",
    "DG_IMAGE / DAT_JPEGCOMPRESSION / MSG_GET(A2S)",
    "DG_IMAGE / DAT_JPEGCOMPRESSION / MSG_GETDEFAULT(A2S)",
    "DG_IMAGE / DAT_JPEGCOMPRESSION / MSG_RESET(A2S)",
    "DG_IMAGE / DAT_JPEGCOMPRESSION / MSG_SET(A2S)",
    "DG_IMAGE / DAT_PALETTE8 / MSG_GET(A2S)",
    "DG_IMAGE / DAT_PALETTE8 / MSG_GETDEFAULT(A2S)",
    "DG_IMAGE / DAT_PALETTE8 / MSG_RESET(A2S)",
    "DG_IMAGE / DAT_PALETTE8 / MSG_SET(A2S)",
    "DG_IMAGE / DAT_RGBRESPONSE / MSG_RESET(A2S)",
    "DG_IMAGE / DAT_RGBRESPONSE / MSG_SET(A2S)",
    "DG_CONTROL / DAT_NULL / MSG_CLOSEDSOK(S2A)",
    "DG_CONTROL / DAT_NULL / MSG_CLOSEDSREQ(S2A)",
    "DG_CONTROL / DAT_NULL / MSG_DEVICEEVENT(S2A)",
    "DG_CONTROL / DAT_NULL / MSG_XFERREADY(S2A)",
};
// The prefix is empty because each string already spells out its DG_, DAT_ and MSG_ parts. Base 1
// makes the first triplet 1 and the eightieth 80, so 0 has no name.
constexpr twn_name_table k_table_triplets = dense("Triplets", "", k_triplets, 1);

constexpr const char* k_containers[] = {"Array", "Enumeration", "One Value", "Range"};
// Base 3 follows the TWAIN numbering: TWON_ARRAY is 3, ENUMERATION 4, ONEVALUE 5 and RANGE 6. The
// names are readable words rather than upper-case codes.
constexpr twn_name_table k_table_containers = dense("Containers", "TWON_", k_containers, 3);

constexpr const char* k_query_support[] = {"Get", "Set", "GetDefault", "GetCurrent", "Reset"};
// A bits table. In TWAIN, Get, Set, GetDefault, GetCurrent and Reset are 1, 2, 4, 8 and 16, so a
// support mask of 7 combines Get, Set and GetDefault.
constexpr twn_name_table k_table_query_support = bits("QueryCapability", "TWQC_", k_query_support);

// These asserts pin the entry counts of the longest hand-written lists. Deleting or duplicating a
// line by accident then fails the build. A deliberate change to one of these lists must update its
// count here as well.
static_assert(std::size(k_dat) == 32);
static_assert(std::size(k_msg) == 38);
static_assert(std::size(k_country) == 239);
static_assert(std::size(k_language) == 129);
static_assert(std::size(k_supported_sizes) == 58);
static_assert(std::size(k_triplets) == 80);

}  // namespace

// Each row holds the capability name, its TWAIN id, its item type, a size matching that type's
// byte size, the ORed container flags, and a name table or nullptr. Sizes include 130 for STR128,
// 256 for STR255, 34 for STR32 and 16 for FRAME. Rows rise by id from 0x0001 to 0x1202. Supplying
// more rows than TWN_CATALOGUE_ROWS fails to compile. Supplying fewer leaves the trailing rows
// zero-initialised, with null name pointers.
const twn_cap_def twn_cap_catalogue[TWN_CATALOGUE_ROWS] = {
    {"CAP_XFERCOUNT", 0x0001, TWTY_INT16, 2, k_one, nullptr},
    {"ICAP_COMPRESSION", 0x0100, TWTY_UINT16, 2, k_enum | k_one, &k_names_compression},
    {"ICAP_PIXELTYPE", 0x0101, TWTY_UINT16, 2, k_enum | k_one, &k_names_pixel_type},
    {"ICAP_UNITS", 0x0102, TWTY_UINT16, 2, k_enum | k_one, &k_names_units},
    {"ICAP_XFERMECH", 0x0103, TWTY_UINT16, 2, k_enum | k_one, &k_names_xfer_mech},
    {"CAP_AUTHOR", 0x1000, TWTY_STR128, 130, k_one, nullptr},
    {"CAP_CAPTION", 0x1001, TWTY_STR255, 256, k_one, nullptr},
    {"CAP_FEEDERENABLED", 0x1002, TWTY_BOOL, 2, k_one, nullptr},
    {"CAP_FEEDERLOADED", 0x1003, TWTY_BOOL, 2, 0, nullptr},
    {"CAP_TIMEDATE", 0x1004, TWTY_STR32, 34, 0, nullptr},
    {"CAP_SUPPORTEDCAPS", 0x1005, TWTY_UINT16, 2, 0, nullptr},
    {"CAP_EXTENDEDCAPS", 0x1006, TWTY_UINT16, 2, k_arr, nullptr},
    {"CAP_AUTOFEED", 0x1007, TWTY_BOOL, 2, k_one, nullptr},
    {"CAP_CLEARPAGE", 0x1008, TWTY_BOOL, 2, k_one, nullptr},
    {"CAP_FEEDPAGE", 0x1009, TWTY_BOOL, 2, k_one, nullptr},
    {"CAP_REWINDPAGE", 0x100A, TWTY_BOOL, 2, k_one, nullptr},
    {"CAP_INDICATORS", 0x100B, TWTY_BOOL, 2, k_one, nullptr},
    {"CAP_SUPPORTEDCAPSEXT", 0x100C, TWTY_INT8, 0, 0, nullptr},
    {"CAP_PAPERDETECTABLE", 0x100D, TWTY_BOOL, 2, 0, nullptr},
    {"CAP_UICONTROLLABLE", 0x100E, TWTY_BOOL, 2, 0, nullptr},
    {"CAP_DEVICEONLINE", 0x100F, TWTY_BOOL, 2, 0, nullptr},
    {"CAP_AUTOSCAN", 0x1010, TWTY_BOOL, 2, k_one, nullptr},
    {"CAP_THUMBNAILSENABLED", 0x1011, TWTY_BOOL, 2, k_one, nullptr},
    {"CAP_DUPLEX", 0x1012, TWTY_UINT16, 2, 0, &k_names_duplex},
    {"CAP_DUPLEXENABLED", 0x1013, TWTY_BOOL, 2, k_one, nullptr},
    {"CAP_ENABLEDSUIONLY", 0x1014, TWTY_BOOL, 2, 0, nullptr},
    {"CAP_CUSTOMDSDATA", 0x1015, TWTY_BOOL, 2, 0, nullptr},
    {"CAP_ENDORSER", 0x1016, TWTY_UINT32, 4, k_one, nullptr},
    {"CAP_JOBCONTROL", 0x1017, TWTY_UINT16, 2, k_one, &k_names_job_control},
    {"CAP_ALARMS", 0x1018, TWTY_UINT16, 2, k_arr, &k_names_alarms},
    {"CAP_ALARMVOLUME", 0x1019, TWTY_INT32, 4, k_one | k_range, nullptr},
    {"CAP_AUTOMATICCAPTURE", 0x101A, TWTY_INT32, 4, k_one | k_range, nullptr},
    {"CAP_TIMEBEFOREFIRSTCAPTURE", 0x101B, TWTY_INT32, 4, k_one | k_range, nullptr},
    {"CAP_TIMEBETWEENCAPTURES", 0x101C, TWTY_INT32, 4, k_one | k_range, nullptr},
    {"CAP_CLEARBUFFERS", 0x101D, TWTY_UINT16, 2, k_one, &k_names_clear_buffers},
    {"CAP_MAXBATCHBUFFERS", 0x101E, TWTY_UINT32, 4, k_one, nullptr},
    {"CAP_DEVICETIMEDATE", 0x101F, TWTY_STR32, 34, k_one, nullptr},
    {"CAP_POWERSUPPLY", 0x1020, TWTY_UINT16, 2, 0, &k_names_power_supply},
    {"CAP_CAMERAPREVIEWUI", 0x1021, TWTY_BOOL, 2, 0, nullptr},
    {"CAP_DEVICEEVENT", 0x1022, TWTY_UINT16, 2, k_arr, &k_names_device_event},
    {"CAP_PAGEMULTIPLEACQUIRE", 0x1023, TWTY_INT8, 0, 0, nullptr},
    {"CAP_SERIALNUMBER", 0x1024, TWTY_STR255, 256, 0, nullptr},
    {"CAP_FILESYSTEM", 0x1025, TWTY_INT8, 0, 0, nullptr},
    {"CAP_PRINTER", 0x1026, TWTY_UINT16, 2, k_enum | k_one, &k_names_printer},
    {"CAP_PRINTERENABLED", 0x1027, TWTY_BOOL, 2, k_one, nullptr},
    {"CAP_PRINTERINDEX", 0x1028, TWTY_UINT32, 4, k_one, nullptr},
    {"CAP_PRINTERMODE", 0x1029, TWTY_UINT16, 2, k_one, &k_names_printer_mode},
    {"CAP_PRINTERSTRING", 0x102A, TWTY_STR255, 256, k_enum | k_one, nullptr},
    {"CAP_PRINTERSUFFIX", 0x102B, TWTY_STR255, 256, k_one, nullptr},
    {"CAP_LANGUAGE", 0x102C, TWTY_UINT16, 2, k_enum | k_one, &k_names_language},
    {"CAP_FEEDERALIGNMENT", 0x102D, TWTY_UINT16, 2, k_one, &k_names_feeder_alignment},
    {"CAP_FEEDERORDER", 0x102E, TWTY_UINT16, 2, k_one, &k_names_feeder_order},
    {"CAP_PAPERBINDING", 0x102F, TWTY_INT8, 0, 0, nullptr},
    {"CAP_REACQUIREALLOWED", 0x1030, TWTY_BOOL, 2, 0, nullptr},
    {"CAP_PASSTHRU", 0x1031, TWTY_INT8, 0, 0, nullptr},
    {"CAP_BATTERYMINUTES", 0x1032, TWTY_INT32, 4, 0, nullptr},
    {"CAP_BATTERYPERCENTAGE", 0x1033, TWTY_INT16, 2, 0, nullptr},
    {"CAP_POWERDOWNTIME", 0x1034, TWTY_INT8, 0, 0, nullptr},
    {"ICAP_AUTOBRIGHT", 0x1100, TWTY_BOOL, 2, k_one, nullptr},
    {"ICAP_BRIGHTNESS", 0x1101, TWTY_FIX32, 4, k_enum | k_one | k_range, nullptr},
    {"ICAP_CONTRAST", 0x1103, TWTY_FIX32, 4, k_enum | k_one | k_range, nullptr},
    {"ICAP_CUSTHALFTONE", 0x1104, TWTY_UINT8, 1, k_arr, nullptr},
    {"ICAP_EXPOSURETIME", 0x1105, TWTY_FIX32, 4, k_enum | k_one | k_range, nullptr},
    {"ICAP_FILTER", 0x1106, TWTY_UINT16, 2, k_arr | k_one, &k_names_filter},
    {"ICAP_FLASHUSED", 0x1107, TWTY_BOOL, 2, k_one, nullptr},
    {"ICAP_GAMMA", 0x1108, TWTY_FIX32, 4, k_one, nullptr},
    {"ICAP_HALFTONES", 0x1109, TWTY_STR32, 34, k_arr | k_enum | k_one, nullptr},
    {"ICAP_HIGHLIGHT", 0x110A, TWTY_FIX32, 4, k_enum | k_one | k_range, nullptr},
    {"ICAP_IMAGEFILEFORMAT", 0x110C, TWTY_UINT16, 2, k_enum | k_one, &k_names_image_file_format},
    {"ICAP_LAMPSTATE", 0x110D, TWTY_BOOL, 2, k_one, nullptr},
    {"ICAP_LIGHTSOURCE", 0x110E, TWTY_UINT16, 2, k_enum | k_one, &k_names_light_source},
    {"ICAP_ORIENTATION", 0x1110, TWTY_UINT16, 2, k_enum | k_one, &k_names_orientation},
    {"ICAP_PHYSICALWIDTH", 0x1111, TWTY_FIX32, 4, 0, nullptr},
    {"ICAP_PHYSICALHEIGHT", 0x1112, TWTY_FIX32, 4, 0, nullptr},
    {"ICAP_SHADOW", 0x1113, TWTY_FIX32, 4, k_enum | k_one | k_range, nullptr},
    {"ICAP_FRAMES", 0x1114, TWTY_FRAME, 16, k_enum | k_one, nullptr},
    {"ICAP_XNATIVERESOLUTION", 0x1116, TWTY_FIX32, 4, 0, nullptr},
    {"ICAP_YNATIVERESOLUTION", 0x1117, TWTY_FIX32, 4, 0, nullptr},
    {"ICAP_XRESOLUTION", 0x1118, TWTY_FIX32, 4, k_enum | k_one | k_range, nullptr},
    {"ICAP_YRESOLUTION", 0x1119, TWTY_FIX32, 4, k_enum | k_one | k_range, nullptr},
    {"ICAP_MAXFRAMES", 0x111A, TWTY_UINT16, 2, k_one, nullptr},
    {"ICAP_TILES", 0x111B, TWTY_BOOL, 2, k_one, nullptr},
    {"ICAP_BITORDER", 0x111C, TWTY_UINT16, 2, k_one, &k_names_bit_order},
    {"ICAP_CCITTKFACTOR", 0x111D, TWTY_UINT16, 2, k_one, nullptr},
    {"ICAP_LIGHTPATH", 0x111E, TWTY_UINT16, 2, k_one, &k_names_light_path},
    {"ICAP_PIXELFLAVOR", 0x111F, TWTY_UINT16, 2, k_one, &k_names_pixel_flavor},
    {"ICAP_PLANARCHUNKY", 0x1120, TWTY_UINT16, 2, k_enum | k_one, &k_names_planar_chunky},
    {"ICAP_ROTATION", 0x1121, TWTY_FIX32, 4, k_one, nullptr},
    {"ICAP_SUPPORTEDSIZES", 0x1122, TWTY_UINT16, 2, k_enum | k_one, &k_names_supported_sizes},
    {"ICAP_THRESHOLD", 0x1123, TWTY_FIX32, 4, k_enum | k_one | k_range, nullptr},
    {"ICAP_XSCALING", 0x1124, TWTY_FIX32, 4, k_enum | k_one | k_range, nullptr},
    {"ICAP_YSCALING", 0x1125, TWTY_FIX32, 4, k_enum | k_one | k_range, nullptr},
    {"ICAP_BITORDERCODES", 0x1126, TWTY_UINT16, 2, k_one, &k_names_bit_order},
    {"ICAP_PIXELFLAVORCODES", 0x1127, TWTY_UINT16, 2, k_one, &k_names_pixel_flavor},
    {"ICAP_JPEGPIXELTYPE", 0x1128, TWTY_UINT16, 2, k_enum | k_one, &k_names_jpeg_pixel_type},
    {"ICAP_TIMEFILL", 0x112A, TWTY_UINT16, 2, k_one, nullptr},
    {"ICAP_BITDEPTH", 0x112B, TWTY_UINT16, 2, k_enum | k_one, nullptr},
    {"ICAP_BITDEPTHREDUCTION", 0x112C, TWTY_UINT16, 2, k_enum | k_one,
     &k_names_bit_depth_reduction},
    {"ICAP_UNDEFINEDIMAGESIZE", 0x112D, TWTY_BOOL, 2, k_one, nullptr},
    {"ICAP_IMAGEDATASET", 0x112E, TWTY_UINT32, 4, k_arr | k_one | k_range, nullptr},
    {"ICAP_EXTIMAGEINFO", 0x112F, TWTY_BOOL, 2, k_one, nullptr},
    {"ICAP_MINIMUMHEIGHT", 0x1130, TWTY_FIX32, 4, 0, nullptr},
    {"ICAP_MINIMUMWIDTH", 0x1131, TWTY_FIX32, 4, 0, nullptr},
    {"ICAP_AUTODISCARDBLANKPAGES", 0x1134, TWTY_INT32, 4, k_one | k_range,
     &k_names_discard_blank_pages},
    {"ICAP_FLIPROTATION", 0x1136, TWTY_UINT16, 2, k_one, &k_names_flip_rotation},
    {"ICAP_BARCODEDETECTIONENABLED", 0x1137, TWTY_BOOL, 2, k_one, nullptr},
    {"ICAP_SUPPORTEDBARCODETYPES", 0x1138, TWTY_UINT16, 2, 0, &k_names_barcode_types},
    {"ICAP_BARCODEMAXSEARCHPRIORITIES", 0x1139, TWTY_UINT32, 4, k_one, nullptr},
    {"ICAP_BARCODESEARCHPRIORITIES", 0x113A, TWTY_UINT16, 2, k_arr, &k_names_barcode_types},
    {"ICAP_BARCODESEARCHMODE", 0x113B, TWTY_UINT16, 2, k_one, &k_names_search_mode},
    {"ICAP_BARCODEMAXRETRIES", 0x113C, TWTY_UINT32, 4, k_one, nullptr},
    {"ICAP_BARCODETIMEOUT", 0x113D, TWTY_UINT32, 4, k_one, nullptr},
    {"ICAP_ZOOMFACTOR", 0x113E, TWTY_INT16, 2, k_one, nullptr},
    {"ICAP_PATCHCODEDETECTIONENABLED", 0x113F, TWTY_BOOL, 2, k_one, nullptr},
    {"ICAP_SUPPORTEDPATCHCODETYPES", 0x1140, TWTY_UINT16, 2, 0, &k_names_patchcode_types},
    {"ICAP_PATCHCODEMAXSEARCHPRIORITIES", 0x1141, TWTY_UINT32, 4, k_one, nullptr},
    {"ICAP_PATCHCODESEARCHPRIORITIES", 0x1142, TWTY_UINT16, 2, k_arr, &k_names_patchcode_types},
    {"ICAP_PATCHCODESEARCHMODE", 0x1143, TWTY_UINT16, 2, k_one, &k_names_search_mode},
    {"ICAP_PATCHCODEMAXRETRIES", 0x1144, TWTY_UINT32, 4, k_one, nullptr},
    {"ICAP_PATCHCODETIMEOUT", 0x1145, TWTY_UINT32, 4, k_one, nullptr},
    {"ICAP_FLASHUSED2", 0x1146, TWTY_UINT16, 2, k_enum | k_one, &k_names_flash_used},
    {"ICAP_IMAGEFILTER", 0x1147, TWTY_UINT16, 2, k_enum | k_one, &k_names_image_filter},
    {"ICAP_NOISEFILTER", 0x1148, TWTY_UINT16, 2, k_enum | k_one, &k_names_noise_filter},
    {"ICAP_OVERSCAN", 0x1149, TWTY_UINT16, 2, k_enum | k_one, &k_names_overscan},
    {"ICAP_AUTOMATICBORDERDETECTION", 0x1150, TWTY_BOOL, 2, k_one, nullptr},
    {"ICAP_AUTOMATICDESKEW", 0x1151, TWTY_BOOL, 2, k_one, nullptr},
    {"ICAP_AUTOMATICROTATE", 0x1152, TWTY_BOOL, 2, k_one, nullptr},
    {"ACAP_AUDIOFILEFORMAT", 0x1201, TWTY_UINT16, 2, k_enum | k_one, &k_names_audio_file_format},
    {"ACAP_XFERMECH", 0x1202, TWTY_UINT16, 2, k_enum | k_one, &k_names_xfer_mech},
};

// Each table is found by its index, so reordering this array changes which table an index selects.
// Slot 0 holds nullptr, so index 0 yields no table, and indices 1 to 10 give data groups through
// query-support flags.
const twn_name_table* const twn_name_tables[11] = {
    nullptr,           &k_table_data_group, &k_table_dat,           &k_table_msg,
    &k_table_country,  &k_table_types,      &k_table_return_codes,  &k_table_condition_codes,
    &k_table_triplets, &k_table_containers, &k_table_query_support,
};

// Ids run upward from 0x1200 to 0x123F with a single gap at 0x1237, giving 63 rows. Unlike the
// name tables, these names keep their TWEI_ prefix. The array size comes from
// TWN_EXTIMAGEINFO_ROWS: extra rows fail to compile, and missing rows are zero-initialised.
const twn_extimageinfo_def twn_extimageinfo_table[TWN_EXTIMAGEINFO_ROWS] = {
    {"TWEI_BARCODEX", 0x1200},
    {"TWEI_BARCODEY", 0x1201},
    {"TWEI_BARCODETEXT", 0x1202},
    {"TWEI_BARCODETYPE", 0x1203},
    {"TWEI_DESHADETOP", 0x1204},
    {"TWEI_DESHADELEFT", 0x1205},
    {"TWEI_DESHADEHEIGHT", 0x1206},
    {"TWEI_DESHADEWIDTH", 0x1207},
    {"TWEI_DESHADESIZE", 0x1208},
    {"TWEI_SPECKLESREMOVED", 0x1209},
    {"TWEI_HORZLINEXCOORD", 0x120A},
    {"TWEI_HORZLINEYCOORD", 0x120B},
    {"TWEI_HORZLINELENGTH", 0x120C},
    {"TWEI_HORZLINETHICKNESS", 0x120D},
    {"TWEI_VERTLINEXCOORD", 0x120E},
    {"TWEI_VERTLINEYCOORD", 0x120F},
    {"TWEI_VERTLINELENGTH", 0x1210},
    {"TWEI_VERTLINETHICKNESS", 0x1211},
    {"TWEI_PATCHCODE", 0x1212},
    {"TWEI_ENDORSEDTEXT", 0x1213},
    {"TWEI_FORMCONFIDENCE", 0x1214},
    {"TWEI_FORMTEMPLATEMATCH", 0x1215},
    {"TWEI_FORMTEMPLATEPAGEMATCH", 0x1216},
    {"TWEI_FORMHORZDOCOFFSET", 0x1217},
    {"TWEI_FORMVERTDOCOFFSET", 0x1218},
    {"TWEI_BARCODECOUNT", 0x1219},
    {"TWEI_BARCODECONFIDENCE", 0x121A},
    {"TWEI_BARCODEROTATION", 0x121B},
    {"TWEI_BARCODETEXTLENGTH", 0x121C},
    {"TWEI_DESHADECOUNT", 0x121D},
    {"TWEI_DESHADEBLACKCOUNTOLD", 0x121E},
    {"TWEI_DESHADEBLACKCOUNTNEW", 0x121F},
    {"TWEI_DESHADEBLACKRLMIN", 0x1220},
    {"TWEI_DESHADEBLACKRLMAX", 0x1221},
    {"TWEI_DESHADEWHITECOUNTOLD", 0x1222},
    {"TWEI_DESHADEWHITECOUNTNEW", 0x1223},
    {"TWEI_DESHADEWHITERLMIN", 0x1224},
    {"TWEI_DESHADEWHITERLAVE", 0x1225},
    {"TWEI_DESHADEWHITERLMAX", 0x1226},
    {"TWEI_BLACKSPECKLESREMOVED", 0x1227},
    {"TWEI_WHITESPECKLESREMOVED", 0x1228},
    {"TWEI_HORZLINECOUNT", 0x1229},
    {"TWEI_VERTLINECOUNT", 0x122A},
    {"TWEI_DESKEWSTATUS", 0x122B},
    {"TWEI_SKEWORIGINALANGLE", 0x122C},
    {"TWEI_SKEWFINALANGLE", 0x122D},
    {"TWEI_SKEWCONFIDENCE", 0x122E},
    {"TWEI_SKEWWINDOWX1", 0x122F},
    {"TWEI_SKEWWINDOWY1", 0x1230},
    {"TWEI_SKEWWINDOWX2", 0x1231},
    {"TWEI_SKEWWINDOWY2", 0x1232},
    {"TWEI_SKEWWINDOWX3", 0x1233},
    {"TWEI_SKEWWINDOWY3", 0x1234},
    {"TWEI_SKEWWINDOWX4", 0x1235},
    {"TWEI_SKEWWINDOWY4", 0x1236},
    {"TWEI_BOOKNAME", 0x1238},
    {"TWEI_CHAPTERNUMBER", 0x1239},
    {"TWEI_DOCUMENTNUMBER", 0x123A},
    {"TWEI_PAGENUMBER", 0x123B},
    {"TWEI_CAMERA", 0x123C},
    {"TWEI_FRAMENUMBER", 0x123D},
    {"TWEI_FRAME", 0x123E},
    {"TWEI_PIXELFLAVOR", 0x123F},
};
