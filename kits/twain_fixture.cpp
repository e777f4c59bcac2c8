// Reading the JSON fixture of the simulated scanners.
#include "kits/twain_fixture.h"

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::json;

// Maps a fault name, as the fixture spells it, to the switch it turns on in sim_source_faults, so
// that read_source can set any of them through one pointer to member.
struct fault_name {
  const char* name;
  bool sim_source_faults::*flag;
};

// Every name a source's "faults" array accepts. A name found here sets its flag, and any other
// name refuses the fixture.
constexpr fault_name k_source_faults[] = {
    {"pixelflavor_type", &sim_source_faults::pixelflavor_type},
    {"getdefault_fails", &sim_source_faults::getdefault_fails},
    {"querysupport_enumeration", &sim_source_faults::querysupport_enumeration},
    {"unknown_container", &sim_source_faults::unknown_container},
    {"customdata_empty", &sim_source_faults::customdata_empty},
    {"customdata_refused", &sim_source_faults::customdata_refused},
    {"oversized_count", &sim_source_faults::oversized_count},
    {"unterminated_text", &sim_source_faults::unterminated_text},
    {"customdata_flags_zero", &sim_source_faults::customdata_flags_zero},
    {"enableds_checkstatus", &sim_source_faults::enableds_checkstatus},
};

struct sheet_fault_name {
  const char* name;
  sim_sheet_fault_kind kind;
};

// The words a sheet fault's "fault" member accepts, and the kind each one selects.
constexpr sheet_fault_name k_sheet_faults[] = {
    {"paperjam", sim_sheet_fault_kind::paperjam},
    {"cancel", sim_sheet_fault_kind::cancel},
    {"endxfer_fails", sim_sheet_fault_kind::endxfer_fails},
    {"delay", sim_sheet_fault_kind::delay},
    {"gate", sim_sheet_fault_kind::gate},
};

// Throws with a readable reason; the caller turns it into a refusal.
[[noreturn]] void refuse(const std::string& why) { throw std::runtime_error(why); }

// Accepts only a JSON integer, so 3.0 is refused even though it is whole. The value is read as 64
// bits before the range test, so a number such as 5000000000 fails as out of range instead of
// wrapping. For example, a width of 10001 refuses with "width is out of range".
int bounded_int(const json& value, const char* what, int low, int high) {
  if (!value.is_number_integer()) refuse(std::string(what) + " must be an integer");
  auto v = value.get<int64_t>();
  if (v < low || v > high) refuse(std::string(what) + " is out of range");
  return static_cast<int>(v);
}

// The limit counts the stored bytes of the string, not its characters. A text of exactly longest
// bytes is still accepted.
std::string bounded_text(const json& value, const char* what, size_t longest) {
  if (!value.is_string()) refuse(std::string(what) + " must be a string");
  auto text = value.get<std::string>();
  if (text.size() > longest) refuse(std::string(what) + " is too long");
  return text;
}

// Starts from the image passed in and overwrites only the members the object names, so an absent
// member keeps that image's value. Any unknown member throws, which refuses the whole fixture.
sim_image_config read_image(const json& j, sim_image_config image) {
  if (!j.is_object()) refuse("an image must be an object");
  for (const auto& [key, value] : j.items()) {
    if (key == "format") {
      sim_dib_format format;
      if (!value.is_string() || !sim_dib_format_from_name(value.get<std::string>(), &format))
        refuse("unknown image format");
      image.format = format;
    } else if (key == "width") {
      // Width may be 0, but height must be at least 1.
      image.width = bounded_int(value, "width", 0, 10000);
    } else if (key == "height") {
      image.height = bounded_int(value, "height", 1, 10000);
    } else if (key == "header") {
      // The range test runs first, so 30 fails as out of range, while 100 passes it and then fails
      // the exact-value test.
      int header = bounded_int(value, "header", 40, 124);
      if (header != 40 && header != 108 && header != 124) refuse("header must be 40, 108 or 124");
      image.header_size = static_cast<uint32_t>(header);
    } else if (key == "top_down") {
      if (!value.is_boolean()) refuse("top_down must be true or false");
      image.top_down = value.get<bool>();
    } else if (key == "resolution") {
      if (!value.is_number()) refuse("resolution must be a number");
      image.resolution = value.get<double>();
      // Integers are numbers too, so 300 is accepted, and so is a fractional value such as 299.5,
      // within 1 to 9600 inclusive.
      if (!(image.resolution >= 1 && image.resolution <= 9600))
        refuse("resolution is out of range");
    } else {
      refuse("unknown image member " + key);
    }
  }
  return image;
}

// The named events of a gate; its wait is the default until "ms" says otherwise.
void read_gate(const json& j, sim_sheet_fault* gate) {
  // Both event names are required. The wait starts at SIM_GATE_DEFAULT_MS, and callers overwrite
  // it afterwards when an "ms" member is present, so this function never reads "ms".
  if (!j.contains("open_event") || !j.contains("waiting_event"))
    refuse("a gate needs open_event and waiting_event");
  gate->kind = sim_sheet_fault_kind::gate;
  gate->open_event = bounded_text(j["open_event"], "open_event", 200);
  gate->waiting_event = bounded_text(j["waiting_event"], "waiting_event", 200);
  gate->delay_ms = SIM_GATE_DEFAULT_MS;
}

// The members about a source's custom data; false for any other key.
bool read_custom_data_member(const std::string& key, const json& value, sim_source_config* source) {
  if (key == "custom_data_blob") {
    source->custom_data_blob = bounded_text(value, "custom_data_blob", 65536);
    return true;
  }
  if (key == "customdata_gate") {
    if (!value.is_object()) refuse("customdata_gate must be an object");
    // Members are checked before any is read, so a misspelt one refuses even when both required
    // events are present.
    for (const auto& [member, ignored] : value.items())
      if (member != "ms" && member != "open_event" && member != "waiting_event")
        refuse("unknown customdata_gate member " + member);
    // The sheet field is left 0. "ms" may run from 0 to 60000 and overrides the 30000 default that
    // read_gate puts in.
    sim_sheet_fault gate{0, sim_sheet_fault_kind::gate, 0, {}, {}};
    read_gate(value, &gate);
    if (value.contains("ms")) gate.delay_ms = bounded_int(value["ms"], "ms", 0, 60000);
    source->customdata_gate = gate;
    return true;
  }
  if (key == "customdata_cc") {
    // A refusal's condition code lies between 1 and 0xFFFF, so it fits the 16-bit code the driver
    // casts it to.
    source->customdata_cc = bounded_int(value, "customdata_cc", 1, 0xFFFF);
    return true;
  }
  return false;
}

// Members apply in the object's key order, which nlohmann::json's default object keeps sorted.
// "image" therefore comes before "sheet_images", and each sheet image starts from the base image
// already read.
sim_source_config read_source(const json& j) {
  if (!j.is_object()) refuse("a source must be an object");
  sim_source_config source;
  for (const auto& [key, value] : j.items()) {
    if (key == "name") {
      source.name = bounded_text(value, "name", 33);
    } else if (key == "manufacturer") {
      source.manufacturer = bounded_text(value, "manufacturer", 33);
    } else if (key == "family") {
      source.family = bounded_text(value, "family", 33);
    } else if (key == "feeder") {
      if (!value.is_boolean()) refuse("feeder must be true or false");
      source.feeder = value.get<bool>();
    } else if (key == "sheets") {
      source.sheets = bounded_int(value, "sheets", 0, 10000);
    } else if (key == "count_unknown") {
      if (!value.is_boolean()) refuse("count_unknown must be true or false");
      source.count_unknown = value.get<bool>();
    } else if (key == "custom_data") {
      if (!value.is_boolean()) refuse("custom_data must be true or false");
      source.custom_data = value.get<bool>();
    } else if (key == "image") {
      source.image = read_image(value, source.image);
    } else if (key == "sheet_images") {
      if (!value.is_object()) refuse("sheet_images must be an object");
      for (const auto& [sheet, image] : value.items()) {
        char* end = nullptr;
        // The key must be a whole decimal number from 1 to 10000, so "2x" and "0" are refused.
        // Keys such as "2" and "02" both name sheet 2, and the one read later replaces the other.
        long n = std::strtol(sheet.c_str(), &end, 10);
        if (end == sheet.c_str() || *end != '\0' || n < 1 || n > 10000)
          refuse("sheet_images keys are sheet numbers");
        source.sheet_images[static_cast<int>(n)] = read_image(image, source.image);
      }
    } else if (key == "ui") {
      if (!value.is_array()) refuse("ui must be an array");
      // Each step is kept as text of up to 300 bytes. The words are interpreted only when the
      // dialog runs, so an unknown step is not refused here.
      for (const auto& step : value) source.ui_script.push_back(bounded_text(step, "ui step", 300));
    } else if (key == "faults") {
      if (!value.is_array()) refuse("faults must be an array");
      for (const auto& fault : value) {
        std::string name = bounded_text(fault, "fault", 64);
        bool known = false;
        // Repeating a fault name only sets the same flag again.
        for (const auto& row : k_source_faults)
          if (name == row.name) {
            source.faults.*row.flag = true;
            known = true;
          }
        if (!known) refuse("unknown fault " + name);
      }
    } else if (key == "sheet_faults") {
      if (!value.is_array()) refuse("sheet_faults must be an array");
      for (const auto& fault : value) {
        if (!fault.is_object() || !fault.contains("sheet") || !fault.contains("fault"))
          refuse("a sheet fault needs sheet and fault");
        // The kind starts as paperjam, but the lookup below always either replaces it or refuses.
        sim_sheet_fault row{bounded_int(fault["sheet"], "sheet", 1, 10000),
                            sim_sheet_fault_kind::paperjam,
                            0,
                            {},
                            {}};
        std::string name = bounded_text(fault["fault"], "fault", 64);
        bool known = false;
        for (const auto& kind : k_sheet_faults)
          if (name == kind.name) {
            row.kind = kind.kind;
            known = true;
          }
        if (!known) refuse("unknown sheet fault " + name);
        // A gate reads its events and takes the 30000 default wait. Other kinds keep 0 unless "ms"
        // is given, so a "delay" without "ms" holds for 0 milliseconds.
        if (row.kind == sim_sheet_fault_kind::gate) read_gate(fault, &row);
        if (fault.contains("ms")) row.delay_ms = bounded_int(fault["ms"], "ms", 0, 60000);
        // Unknown members are checked after reading. Any refusal still throws out of the whole
        // parse, so a partly read row never reaches the output.
        for (const auto& [member, ignored] : fault.items())
          if (member != "sheet" && member != "fault" && member != "ms" && member != "open_event" &&
              member != "waiting_event")
            refuse("unknown sheet fault member " + member);
        source.sheet_faults.push_back(row);
      }
    } else if (!read_custom_data_member(key, value, &source)) {
      refuse("unknown source member " + key);
    }
  }
  // A source with no name, or an empty one, refuses the fixture. Duplicate names are not checked.
  if (source.name.empty()) refuse("a source needs a name");
  return source;
}

}  // namespace

// Every other member keeps its declared default. This source therefore has a feeder of three
// sheets, custom data and no faults, and default_source stays empty.
sim_config sim_builtin_config() {
  sim_config config;
  sim_source_config source;
  source.name = "Quill Simulated Feeder";
  config.sources.push_back(source);
  return config;
}

// Parsing is asked not to throw, so malformed text shows up as a discarded value. Every later
// refusal, whether from refuse or from the JSON library, is caught and its message becomes *why.
// *out is written only after the whole fixture has been read, so a failure leaves it as the caller
// had it.
bool sim_parse_config(const std::string& text, sim_config* out, std::string* why) {
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded()) {
    *why = "not valid JSON";
    return false;
  }
  try {
    if (!root.is_object()) refuse("the fixture must be an object");
    sim_config config;
    for (const auto& [key, value] : root.items()) {
      if (key == "sources") {
        if (!value.is_array()) refuse("sources must be an array");
        for (const auto& source : value) config.sources.push_back(read_source(source));
      } else if (key == "call_log") {
        config.call_log = bounded_text(value, "call_log", 4096);
      } else if (key == "identity_getdefault_fails") {
        if (!value.is_boolean()) refuse("identity_getdefault_fails must be true or false");
        config.identity_getdefault_fails = value.get<bool>();
      } else if (key == "default") {
        config.default_source = bounded_text(value, "default", 33);
      } else if (key == "user_select") {
        // null is taken as a cancel; anything else must be a name of at most 33 bytes.
        auto answer = [](const json& a) -> std::optional<std::string> {
          if (a.is_null()) return std::nullopt;
          return bounded_text(a, "user_select", 33);
        };
        // A single answer is stored as a list of one, so both forms reach the driver the same way.
        if (value.is_array()) {
          for (const auto& a : value) config.user_select.push_back(answer(a));
        } else {
          config.user_select.push_back(answer(value));
        }
      } else {
        refuse("unknown fixture member " + key);
      }
    }
    *out = std::move(config);
    return true;
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
}
