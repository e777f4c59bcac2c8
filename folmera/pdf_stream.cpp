/*
 * Backs the PDF file and a scratch temporary file with POSIX descriptors, exposed through read,
 * seek, tell and write callbacks that report errors as Windows-style codes. pdfInputStream readers
 * buffer a stream, or a byte range in memory, and next_char pulls bytes one at a time, refilling
 * through fill_input_stream and the stream's read callback. File positions are 32-bit. Two readers
 * can share one descriptor and its position, so a reader seeks to where its last buffer ended
 * before each refill. A stream is opened first, a reader is prepared over it, and
 * close_pdf_streams releases both.
 */
#include "folmera/pdf_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_oserror.h"

namespace {

int stream_fd(const pdfInputStream* reader) {
  // -1 stands for a missing or closed stream, which every callback treats as nothing to do.
  if (!reader || !reader->stream || !reader->stream->open) return -1;
  return reader->stream->fd;
}

// Only the scratch stream gets a write callback.
void install_callbacks(pdfFileStream* stream, bool writable) {
  stream->read = pdf_read;
  stream->seek = pdf_seek;
  stream->tell = pdf_tell;
  stream->write = writable ? pdf_write : nullptr;
}

// Reads up to count bytes, retrying short reads, so that only the end of the file stops it.
ssize_t read_fully(int fd, uint8_t* destination, size_t count) {
  // Returns -1 on any error but EINTR, even after some bytes were read. A short count means the
  // end of the file was reached.
  size_t done = 0;
  while (done < count) {
    ssize_t n = read(fd, destination + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

uint32_t reader_position(const pdfInputStream* reader) {
  // Example: buffer_offset 1000, filled 512, available 12 and one pushed-back byte give 1499, the
  // file offset of the next byte handed out.
  return reader->buffer_offset + reader->filled - reader->available -
         static_cast<uint32_t>(reader->pushback_count);
}

uint32_t reader_consumed(const pdfInputStream* reader) {
  // Counts bytes taken from a limited region: delivered 1000, available 100 and no pushback give
  // 900.
  return reader->delivered - static_cast<uint32_t>(reader->pushback_count) - reader->available;
}

int32_t prepare_pdfstream_read(pdfFileStream* stream, const char* path) {
  const char* fn = "prepare_pdfstream_read";
  if (!stream || !path) return pdf_set_error(PDFERR_PARAMETER, fn, "stream or filename is null");
  // Zeroed first, so a failed open leaves open false and fd 0.
  memset(stream, 0, sizeof *stream);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  // open succeeds on a directory with O_RDONLY, so fstat is needed to catch it.
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    // Opening a folder as a file is refused with access denied.
    close(fd);
    fd = -1;
    errno = EACCES;
  }
  if (fd < 0)
    return pdf_set_error(PDFERR_IO, fn, "%d : error opening file %s", pdf_windows_error(errno),
                         path);
  // The size comes from seeking to the end, then the descriptor is rewound for reading.
  off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) {
    int error = pdf_windows_error(errno);
    close(fd);
    return pdf_set_error(PDFERR_IO, fn, "%d : error opening file %s", error, path);
  }
  // File positions are 32-bit throughout the library.
  if (static_cast<unsigned long long>(end) > UINT32_MAX) {
    close(fd);
    return pdf_set_error(PDFERR_IO, fn, "file %s is too large: %lld bytes (4 GiB or more)", path,
                         static_cast<long long>(end));
  }
  stream->fd = fd;
  stream->open = true;
  stream->size = static_cast<uint32_t>(end);
  install_callbacks(stream, false);
  return 0;
}

int32_t prepare_pdfstream_objstm(pdfFileStream* stream) {
  const char* fn = "prepare_pdfstream_objstm";
  if (!stream) return pdf_set_error(PDFERR_PARAMETER, fn, "stream is null");
  memset(stream, 0, sizeof *stream);
  // TMPDIR, when set and not empty, chooses the folder; otherwise it is /tmp.
  const char* folder = getenv("TMPDIR");
  if (!folder || !*folder) folder = "/tmp";
  char name[4096];
  int n = snprintf(name, sizeof name, "%s/_pdfXXXXXX", folder);
  if (n < 0 || static_cast<size_t>(n) >= sizeof name)
    return pdf_set_error(PDFERR_GENERAL, fn, "error opening temp file %s error %d\n", folder, 206);
  // Without a name at all, so that the file vanishes with its handle however the process ends;
  // where the file system cannot do that, the name goes at once.
  int fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // mkostemp replaces the XXXXXX in name with a unique suffix and creates the file.
    fd = mkostemp(name, O_CLOEXEC);
    if (fd >= 0) unlink(name);
  }
  if (fd < 0)
    return pdf_set_error(PDFERR_GENERAL, fn, "error opening temp file %s error %d\n", name,
                         pdf_windows_error(errno));
  stream->fd = fd;
  stream->open = true;
  // stream->size stays 0 here.
  install_callbacks(stream, true);
  return 0;
}

// Reads from the descriptor's current position, so callers seek first. buffer_offset records where
// the new buffer starts in the file.
int32_t pdf_read(pdfInputStream* reader) {
  int fd = stream_fd(reader);
  if (fd < 0) return 0;
  reader->error = 0;
  off_t position = lseek(fd, 0, SEEK_CUR);
  if (position < 0) {
    reader->filled = 0;
    return reader->error = pdf_windows_error(errno);
  }
  reader->buffer_offset = static_cast<uint32_t>(position);
  // A position at or past the end is the end of the data; the size asked never wraps.
  uint32_t size = reader->stream->size;
  uint64_t n = 0;
  if (static_cast<uint64_t>(position) < size) {
    n = reader->capacity;
    // Example: size 1000, position 900 and capacity 4096 read 100 bytes.
    if (static_cast<uint64_t>(position) + n >= size) n = size - static_cast<uint64_t>(position);
  }
  if (n == 0) {
    reader->filled = 0;
    reader->error = PDF_END_OF_DATA;
    pdf_set_error(PDFERR_GENERAL, "pdf_read", "bytes to read is 0");
    return PDF_END_OF_DATA;
  }
  ssize_t got = read_fully(fd, reader->buffer, n);
  if (got < 0) {
    reader->filled = 0;
    reader->error = pdf_windows_error(errno);
    pdf_set_error(PDFERR_GENERAL, "pdf_read", "error %d reading stream", reader->error);
    return reader->error;
  }
  reader->filled = static_cast<uint32_t>(got);
  if (got == 0) {
    reader->error = PDF_NOTHING_READ;
    pdf_set_error(PDFERR_GENERAL, "pdf_read", "0 bytes read");
    return PDF_NOTHING_READ;
  }
  return 0;
}

int64_t pdf_seek(pdfInputStream* reader, int method, int64_t distance) {
  int fd = stream_fd(reader);
  if (fd < 0) return 0;
  // Any method other than current or end seeks from the start.
  int whence = method == PDF_SEEK_CURRENT ? SEEK_CUR : method == PDF_SEEK_END ? SEEK_END : SEEK_SET;
  off_t position = lseek(fd, static_cast<off_t>(distance), whence);
  if (position < 0) {
    reader->error = pdf_windows_error(errno);
    return -1;
  }
  return position;
}

int64_t pdf_tell(pdfInputStream* reader) { return pdf_seek(reader, PDF_SEEK_CURRENT, 0); }

// Writes count bytes from the start of the reader's buffer, retrying short writes and EINTR.
int32_t pdf_write(pdfInputStream* reader, uint32_t count) {
  int fd = stream_fd(reader);
  if (fd < 0 || !reader->buffer) return -1;
  size_t done = 0;
  while (done < count) {
    ssize_t n = write(fd, reader->buffer + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return reader->error = pdf_windows_error(errno);
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

void close_pdf_streams(pdfFile* document) {
  if (!document) return;
  // The scratch file lost its name when it was made, so closing it removes it.
  for (pdfFileStream* stream : {&document->scratch_stream, &document->pdf_stream}) {
    if (stream->open) close(stream->fd);
    memset(stream, 0, sizeof *stream);
  }
  // memory_reader is not in this list; its buffer was not allocated here.
  for (pdfInputStream* reader :
       {&document->scratch_reader, &document->reader_a, &document->reader_b}) {
    pdf_free(reader->buffer);
    memset(reader, 0, sizeof *reader);
  }
  memset(&document->scratch_writer, 0, sizeof document->scratch_writer);
}

int32_t prepare_pdfinputstream(pdfFileStream* stream, pdfInputStream* reader, uint32_t capacity) {
  const char* fn = "prepare_pdfinputstream";
  if (!stream || !reader) return pdf_set_error(PDFERR_PARAMETER, fn, "stream or input is NULL");
  memset(reader, 0, sizeof *reader);
  // A capacity of 0 selects PDF_READER_CAPACITY.
  if (capacity == 0) capacity = PDF_READER_CAPACITY;
  reader->buffer = static_cast<uint8_t*>(pdf_malloc(capacity));
  if (!reader->buffer)
    return pdf_set_error(PDFERR_MEMORY, fn, "could not allocated %d bytes",
                         static_cast<int>(capacity));
  reader->capacity = capacity;
  reader->stream = stream;
  reader->cursor = reader->buffer;
  return 0;
}

void prepare_memory_input(pdfFile* document, const uint8_t* data, uint32_t length) {
  if (!document) return;
  pdfInputStream* reader = &document->memory_reader;
  memset(reader, 0, sizeof *reader);
  // The whole range counts as filled and delivered, with limit set to its length, so next_char
  // stops at its end without any stream. An empty range ends because stream is null.
  reader->buffer = const_cast<uint8_t*>(data);
  reader->cursor = reader->buffer;
  reader->available = reader->filled = reader->capacity = length;
  reader->limit = reader->delivered = length;
}

// Keeps buffer, capacity and stream, so the reader can be refilled from offset 0.
void reset_input_stream(pdfInputStream* reader) {
  if (!reader) return;
  reader->available = 0;
  reader->filled = 0;
  reader->pushback_count = 0;
  reader->buffer_offset = 0;
  reader->error = 0;
  reader->end = 0;
  reader->last_char = 0;
  reader->limit = 0;
  reader->delivered = 0;
  reader->cursor = reader->buffer;
}

// A negative method refills from the current position without seeking.
void fill_input_stream(pdfInputStream* reader, int method, int64_t distance) {
  if (!reader || !reader->stream) return;
  if (method >= 0) {
    reader->stream->seek(reader, method, distance);
    if (reader->error) {
      reader->available = 0;
      return;
    }
  }
  // A limited reader that has delivered its limit only sets end.
  if (reader->limit != 0 && reader->delivered == reader->limit) {
    reader->end = 1;
    return;
  }
  reader->stream->read(reader);
  reader->cursor = reader->buffer;
  if (reader->error) {
    // Nothing of the failed read, nor of the buffer before it, is handed on.
    reader->available = 0;
    return;
  }
  // Example: limit 1000, delivered 900 and filled 512 make only 100 bytes available, and delivered
  // becomes 1000.
  if (reader->limit != 0 && reader->delivered + reader->filled > reader->limit) {
    reader->available = reader->limit - reader->delivered;
    reader->delivered = reader->limit;
  } else {
    reader->available = reader->filled;
    reader->delivered += reader->filled;
  }
  reader->pushback_count = 0;
}

// Reads count bytes at offset into destination without disturbing the reader. The reader is
// copied, its buffer swapped for destination, and afterwards the file position and the copy are
// restored.
void read_stream_block(pdfInputStream* reader, uint32_t count, uint32_t offset,
                       uint8_t* destination) {
  if (!reader || !destination || !reader->stream) return;
  pdfInputStream saved = *reader;
  int64_t position = reader->stream->tell(reader);
  if (position >= 0) {
    reader->buffer = destination;
    reader->capacity = count;
    if (reader->stream->seek(reader, PDF_SEEK_BEGIN, offset) >= 0) reader->stream->read(reader);
  }
  int32_t error = reader->error;
  uint32_t got = error ? 0 : reader->filled;
  if (!error && got < count) {
    // A truncated file: the block is refused rather than handed on part filled.
    error = PDF_SHORT_READ;
    pdf_set_error(PDFERR_IO, "read_stream_block", "%u of %u bytes read at offset %u", got, count,
                  offset);
  }
  // Whatever the read did not supply is zeroed, so destination never holds stale bytes.
  if (got < count) memset(destination + got, 0, count - got);
  if (position >= 0) reader->stream->seek(reader, PDF_SEEK_BEGIN, position);
  *reader = saved;
  // The reader is as before, except that a failure stays in its error.
  if (error) reader->error = error;
}

// Returns 1 with the byte in last_char, or with end set and last_char 0, and returns 0 on error.
// Pushed-back bytes come first, last in first out.
int next_char(pdfInputStream* reader) {
  reader->last_char = 0;
  if (reader->pushback_count > 0) {
    reader->last_char = reader->pushback[--reader->pushback_count];
    return 1;
  }
  if (reader->available == 0) {
    // A reader over memory (also an empty one) ends where its bytes end.
    if ((reader->limit != 0 && reader->delivered == reader->limit) || !reader->stream) {
      reader->end = 1;
      return 1;
    }
    // A reader that has read before seeks to the end of its previous buffer: the two readers
    // of the PDF file share one file position.
    if (reader->filled == 0)
      fill_input_stream(reader, -1, 0);
    else
      fill_input_stream(reader, PDF_SEEK_BEGIN,
                        static_cast<int64_t>(reader->buffer_offset) + reader->filled);
    if (reader->error) return 0;
    // A refill that yields no bytes without an error is turned into error 1.
    if (reader->available == 0) {
      reader->error = 1;
      return 0;
    }
  }
  reader->last_char = *reader->cursor++;
  --reader->available;
  return 1;
}

void push_back_char(pdfInputStream* reader, int character) {
  // Holds at most 4 bytes. A 0 is never stored, so 0 in last_char always means nothing.
  if (reader->pushback_count < 4 && character != 0)
    reader->pushback[reader->pushback_count++] = static_cast<uint8_t>(character);
  reader->last_char = 0;
}

// Does nothing when the scratch stream is already open. Otherwise it creates the temporary file
// and points the scratch writer and scratch reader at it.
int32_t prepare_compressed_streams(pdfFile* document) {
  if (!document)
    return pdf_set_error(PDFERR_PARAMETER, "prepare_compressed_streams", "file is null");
  if (document->scratch_stream.open) return 0;
  int32_t status = prepare_pdfstream_objstm(&document->scratch_stream);
  if (status) return status;
  memset(&document->scratch_writer, 0, sizeof document->scratch_writer);
  document->scratch_writer.stream = &document->scratch_stream;
  return prepare_pdfinputstream(&document->scratch_stream, &document->scratch_reader,
                                PDF_READER_CAPACITY);
}
