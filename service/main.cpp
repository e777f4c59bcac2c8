#include "kits/rasterel_leak_suppressions.h"
#include "service/winmain.h"

int main() { return WinMain(nullptr, nullptr, "", 0); }
