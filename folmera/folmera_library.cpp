// The shared library's own translation unit: the exports live in folmera_core, which the
// library takes whole.
#include "folmera/folmera.h"
