// The PDF reader glue: the one PDF document that the imports keep open for the whole process.
#pragma once

// Closes the open document and frees its last image buffer; nothing when none is open. Called
// under the document store's lock when a reservation ends.
void folmera_close_document();
