// What tests change inside the rasteriser glue: the folder its rendering process is started from
// (a test program does not lie beside it), nullptr for the executable's folder again.
#pragma once

void pdfraster_set_process_folder_for_tests(const char* folder);
