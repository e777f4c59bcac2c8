// Byte sources over files and the buffered readers the lexer reads through.
#pragma once

#include <cstdint>

struct pdfInputStream;
struct pdfFile;

// Move methods of the seek callback.
inline constexpr int PDF_SEEK_BEGIN = 0;
inline constexpr int PDF_SEEK_CURRENT = 1;
inline constexpr int PDF_SEEK_END = 2;

// Reader error that marks the end of the data.
inline constexpr int32_t PDF_END_OF_DATA = 0x10000;
// Reader error of a read that delivered nothing at a position inside the file.
inline constexpr int32_t PDF_NOTHING_READ = static_cast<int32_t>(0x80000000u);
// Reader error of a block read that stopped short of the count asked (ERROR_HANDLE_EOF).
inline constexpr int32_t PDF_SHORT_READ = 38;

inline constexpr uint32_t PDF_READER_CAPACITY = 65536;

// One file, read (and for the scratch file written) through callbacks that report through the
// reader they are given.
struct pdfFileStream {
  int fd;
  bool open;
  int32_t (*read)(pdfInputStream* reader);
  int64_t (*seek)(pdfInputStream* reader, int method, int64_t distance);
  int64_t (*tell)(pdfInputStream* reader);
  int32_t (*write)(pdfInputStream* reader, uint32_t count);
  // The PDF file's size, or the end of the data written so far to the scratch file.
  uint32_t size;
};

struct pdfInputStream {
  uint8_t* buffer;
  uint8_t* cursor;
  uint32_t available;  // unread bytes from the cursor
  uint32_t filled;     // bytes the last read put into the buffer
  uint32_t capacity;
  uint8_t pushback[4];
  int32_t pushback_count;
  uint32_t buffer_offset;  // file position of buffer[0]
  int32_t error;           // status of the last operation; PDF_END_OF_DATA at the end
  int32_t end;             // set once the limit has been reached
  pdfFileStream* stream;   // NULL for a reader over memory
  int32_t last_char;
  uint32_t limit;      // when not 0, bytes delivered at most after the last reset
  uint32_t delivered;  // bytes made available since the last reset
};

// File position of the next character the reader hands out.
uint32_t reader_position(const pdfInputStream* reader);
// Bytes handed out since the reader was last reset.
uint32_t reader_consumed(const pdfInputStream* reader);

int32_t prepare_pdfstream_read(pdfFileStream* stream, const char* path);
int32_t prepare_pdfstream_objstm(pdfFileStream* stream);
int32_t pdf_read(pdfInputStream* reader);
int64_t pdf_seek(pdfInputStream* reader, int method, int64_t distance);
int64_t pdf_tell(pdfInputStream* reader);
int32_t pdf_write(pdfInputStream* reader, uint32_t count);
void close_pdf_streams(pdfFile* document);

// capacity 0 means PDF_READER_CAPACITY.
int32_t prepare_pdfinputstream(pdfFileStream* stream, pdfInputStream* reader, uint32_t capacity);
void prepare_memory_input(pdfFile* document, const uint8_t* data, uint32_t length);
void reset_input_stream(pdfInputStream* reader);
// A negative move method reads on from the file's current position.
void fill_input_stream(pdfInputStream* reader, int method, int64_t distance);
void read_stream_block(pdfInputStream* reader, uint32_t count, uint32_t offset,
                       uint8_t* destination);
int next_char(pdfInputStream* reader);
void push_back_char(pdfInputStream* reader, int character);

int32_t prepare_compressed_streams(pdfFile* document);
