/*
 * Entry point that runs the service's WinMain with empty arguments.
 */
#include "service/winmain.h"

int main() { return WinMain(nullptr, nullptr, "", 0); }
