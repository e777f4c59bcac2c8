// The reading process's own end of its conversation with the service (documents/
// reading_conversation.h): its standard input and output. A conversation that breaks (the service
// went away, or said what this process does not understand) ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

void reading_send(uint32_t kind, const std::string& bytes);
// A message of two parts, sent one after the other.
void reading_send(uint32_t kind, const void* first, size_t first_size, const void* second,
                  size_t second_size);
// The service's answer to the message sent last: its result, and its text into error (an
// ERROR_TEXT_SIZE buffer).
int reading_receive_answer(char* error);
// The step announced last (READING_STEP) begins: when it moves the work forward
// (reading_step_forward), the processor time it may take is counted from now; when the process's
// lifetime cannot give it that much, the process says so and ends.
void reading_begin_step();
// A warning of the rasteriser kit for the service's debug log: a few of each page are sent, the
// rest are counted, and their count is sent once the page's warnings are over.
void reading_send_warning(int page, const char* operation, const char* text);
