#include "documents/folmera_glue.h"

// The PDF imports do not open documents yet, so there is never one to close.
void folmera_close_document() {}
