// File-name patterns with the shell's rules: "*" matches any run of characters (also none), "?"
// exactly one, every other character itself with letter case ignored; "*.*" matches every name,
// also one without a dot. The patterns text may hold several separated by ";" (leading blanks of
// each are ignored): the name matches when any of them does. The whole text given is matched, so
// "*.tif" matches a full path ending in ".tif".
#pragma once

#include <string_view>

bool plat_path_matches(std::string_view name, std::string_view patterns);
