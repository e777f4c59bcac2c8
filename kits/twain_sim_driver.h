// The simulated scanners behind the stand-in manager's sources.
#pragma once

#include "kits/twain_fixture.h"
#include "kits/twain_source_driver.h"

// A driver for one open source; index is the source's place in the list (for its serial number).
twain_source_driver* sim_driver_create(const sim_source_config& config, int index);
