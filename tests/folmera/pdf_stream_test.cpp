// File streams, buffered readers and the scratch file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "folmera/pdf_alloc.h"
#include "folmera/pdf_document.h"
#include "folmera/pdf_error.h"
#include "folmera/pdf_stream.h"
#include "folmera_test_support.h"

using folmera_test::last_error_text;
using folmera_test::temp_folder;
using folmera_test::write_file;

namespace {

// pattern(n) cycles through the 23 letters 'A' to 'W', so byte i is 'A' + i % 23. For example,
// byte 30 is 'A' + 7, which is 'H'. Any substring therefore shows roughly where it came from.
std::string pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('A' + i % 23);
  return bytes;
}

// A document holding just the PDF file stream and reader A.
class stream_test : public ::testing::Test {
 protected:
  // Clearing the error first means last_error_text reports only errors raised by the test itself.
  void SetUp() override { pdf_clear_error(); }
  void TearDown() override {
    // Resets whatever allocation-failure setting a test armed before the document's streams are
    // closed.
    pdf_alloc_fail_at(0);
    close_pdf_streams(&document);
  }
  // Writes the bytes to f.pdf and opens the file stream with readers A and B on it. Capacity 0
  // gives the default buffer, which the first test shows is 65536 bytes.
  void open(const std::string& bytes, uint32_t capacity = 0) {
    path = folder.file("f.pdf");
    write_file(path, bytes);
    ASSERT_EQ(prepare_pdfstream_read(&document.pdf_stream, path.c_str()), 0);
    ASSERT_EQ(prepare_pdfinputstream(&document.pdf_stream, &document.reader_a, capacity), 0);
    ASSERT_EQ(prepare_pdfinputstream(&document.pdf_stream, &document.reader_b, capacity), 0);
  }
  // Appends up to n characters, stopping when next_char returns 0 or the reader reports end. The
  // character returned along with end is not appended.
  std::string take(pdfInputStream* reader, size_t n) {
    std::string text;
    for (size_t i = 0; i < n && next_char(reader) && !reader->end; ++i)
      text += static_cast<char>(reader->last_char);
    return text;
  }

  temp_folder folder;
  std::string path;
  pdfFile document{};
  // reader refers to reader_a inside document, so tests that use reader act on reader A.
  pdfInputStream& reader = document.reader_a;
};

TEST_F(stream_test, HundredByteFileReadToItsEnd) {
  open(pattern(100));
  EXPECT_EQ(document.pdf_stream.size, 100u);
  EXPECT_EQ(reader.capacity, 65536u);
  // Filling from the 100-byte file buffers all of it, leaving filled and available at 100 with no
  // error.
  fill_input_stream(&reader, -1, 0);
  EXPECT_EQ(reader.error, 0);
  EXPECT_EQ(reader.filled, 100u);
  EXPECT_EQ(reader.available, 100u);
  // With every byte already buffered, pdf_read has nothing to fetch. It returns PDF_END_OF_DATA
  // and stores that value in reader.error.
  EXPECT_EQ(pdf_read(&reader), PDF_END_OF_DATA);
  EXPECT_EQ(reader.error, PDF_END_OF_DATA);
  EXPECT_EQ(last_error_text(), "pdf_read : bytes to read is 0");
  EXPECT_EQ(pdf_get_error(nullptr), PDFERR_GENERAL);
}

// A position past the end is the end of the data, never a wrapped size asked of read.
TEST_F(stream_test, PositionPastTheEndIsTheEndOfData) {
  open(pattern(100));
  // Offset 150 is 50 bytes past the end of the 100-byte file.
  fill_input_stream(&reader, PDF_SEEK_BEGIN, 150);
  EXPECT_EQ(reader.error, PDF_END_OF_DATA);
  EXPECT_EQ(reader.available, 0u);
  EXPECT_EQ(next_char(&reader), 0);
}

TEST_F(stream_test, LimitEndsTheReaderWithoutReadingTheFile) {
  std::string bytes = pattern(100);
  open(bytes);
  reset_input_stream(&reader);
  // A limit of 10 from offset 30 yields bytes 30 to 39. The eleventh next_char returns 1 with
  // last_char 0 and sets end.
  reader.limit = 10;
  fill_input_stream(&reader, PDF_SEEK_BEGIN, 30);
  EXPECT_EQ(take(&reader, 10), bytes.substr(30, 10));
  EXPECT_EQ(reader.end, 0);
  EXPECT_EQ(next_char(&reader), 1);
  EXPECT_EQ(reader.last_char, 0);
  EXPECT_EQ(reader.end, 1);
  int64_t position = pdf_tell(&reader);
  // Clearing end and filling again sets end once more and leaves the position unmoved, so the
  // limit also stops refills.
  reader.end = 0;
  fill_input_stream(&reader, -1, 0);
  EXPECT_EQ(reader.end, 1);
  EXPECT_EQ(pdf_tell(&reader), position);
}

TEST_F(stream_test, PushBackHoldsFourCharacters) {
  open("xyz");
  // Five pushes go into four slots: 'e' and the 0 are not kept. Characters come back newest first
  // as "dcba", then the file's own bytes follow.
  for (int c : {'a', 'b', 'c', 'd', 'e'}) push_back_char(&reader, c);
  push_back_char(&reader, 0);
  EXPECT_EQ(reader.pushback_count, 4);
  EXPECT_EQ(take(&reader, 4), "dcba");
  EXPECT_EQ(take(&reader, 3), "xyz");
}

TEST_F(stream_test, BlockReadLeavesNoTrace) {
  std::string bytes = pattern(100);
  open(bytes);
  take(&reader, 7);
  // The whole reader is copied so it can be compared byte for byte after the block read.
  pdfInputStream before = reader;
  int64_t position = pdf_tell(&reader);
  uint8_t block[30];
  // Reads 30 bytes at absolute offset 40, regardless of the reader's own position at 7.
  read_stream_block(&reader, sizeof block, 40, block);
  EXPECT_EQ(reader.error, 0);
  EXPECT_EQ(memcmp(block, bytes.data() + 40, sizeof block), 0);
  EXPECT_EQ(memcmp(&before, &reader, sizeof reader), 0);
  EXPECT_EQ(pdf_tell(&reader), position);
  EXPECT_EQ(take(&reader, 3), bytes.substr(7, 3));
}

// Fifty bytes asked twenty bytes before the end: the read fails instead of handing on a
// part-filled block, and the reader is otherwise as before.
TEST_F(stream_test, BlockReadAtTheEndOfTheFileFails) {
  std::string bytes = pattern(100);
  open(bytes);
  take(&reader, 5);
  pdfInputStream before = reader;
  int64_t position = pdf_tell(&reader);
  uint8_t block[50];
  memset(block, 0x55, sizeof block);
  // 80 + 50 runs past 100, so only 20 bytes exist. Those 20 are copied, the other 30 are zeroed
  // over the 0x55 fill, and reader.error becomes PDF_SHORT_READ.
  read_stream_block(&reader, sizeof block, 80, block);
  EXPECT_EQ(reader.error, PDF_SHORT_READ);
  EXPECT_EQ(last_error_text(), "read_stream_block : 20 of 50 bytes read at offset 80");
  EXPECT_EQ(memcmp(block, bytes.data() + 80, 20), 0);
  for (size_t i = 20; i < sizeof block; ++i) EXPECT_EQ(block[i], 0) << i;
  EXPECT_EQ(reader.cursor, before.cursor);
  EXPECT_EQ(reader.available, before.available);
  EXPECT_EQ(reader.buffer, before.buffer);
  EXPECT_EQ(pdf_tell(&reader), position);

  // The error is cleared so the next check sees only the second read's result.
  reader.error = 0;
  // Offset 100 equals the file size, so no bytes remain.
  read_stream_block(&reader, 10, 100, block);
  EXPECT_EQ(reader.error, PDF_END_OF_DATA);
}

// Both readers of the PDF file share one file position: a reader whose first buffer began at
// offset 0 still reads on from where that buffer ended.
TEST_F(stream_test, ReadersSharingTheFileKeepTheirOwnPositions) {
  std::string bytes = pattern(3000);
  // A 1024-byte buffer forces reader A to refill while taking 1100 more bytes.
  open(bytes, 1024);
  pdfInputStream& other = document.reader_b;
  reset_input_stream(&reader);
  fill_input_stream(&reader, PDF_SEEK_BEGIN, 0);
  EXPECT_EQ(take(&reader, 1024), bytes.substr(0, 1024));
  reset_input_stream(&other);
  fill_input_stream(&other, PDF_SEEK_BEGIN, 2000);
  EXPECT_EQ(take(&other, 10), bytes.substr(2000, 10));
  // Reader B has moved the shared file position to 2000, yet reader A's refill still delivers
  // bytes 1024 to 2123.
  EXPECT_EQ(take(&reader, 1100), bytes.substr(1024, 1100));
  EXPECT_EQ(take(&other, 10), bytes.substr(2010, 10));
}

TEST_F(stream_test, OpenFailuresCarryTheWindowsErrorAndPath) {
  pdfFileStream stream{};
  std::string missing = folder.file("missing.pdf");
  EXPECT_EQ(prepare_pdfstream_read(&stream, missing.c_str()), PDFERR_IO);
  // The number after the function name comes from the failed open, and the path ends the text. The
  // stream's open flag stays false.
  EXPECT_EQ(last_error_text(), "prepare_pdfstream_read : 2 : error opening file " + missing);
  EXPECT_FALSE(stream.open);
  // Opening the folder itself as a file also fails, with its own number in the text.
  EXPECT_EQ(prepare_pdfstream_read(&stream, folder.path().c_str()), PDFERR_IO);
  EXPECT_EQ(last_error_text(), "prepare_pdfstream_read : 5 : error opening file " + folder.path());
  EXPECT_EQ(prepare_pdfstream_read(nullptr, "x"), PDFERR_PARAMETER);
  EXPECT_EQ(last_error_text(), "prepare_pdfstream_read : stream or filename is null");
}

// Positions are 32-bit: a file of 4 GiB is refused when opened (a sparse file costs no space).
TEST_F(stream_test, FileOfFourGibibytesIsRefused) {
  std::string big = folder.file("big.pdf");
  write_file(big, "%PDF-1.4\n");
  // Extends the file to 4 << 30, which is 4294967296 bytes, one more than the largest 32-bit
  // value.
  ASSERT_EQ(truncate(big.c_str(), 4LL << 30), 0);
  pdfFileStream stream{};
  EXPECT_EQ(prepare_pdfstream_read(&stream, big.c_str()), PDFERR_IO);
  EXPECT_EQ(last_error_text(), "prepare_pdfstream_read : file " + big +
                                   " is too large: 4294967296 bytes (4 GiB or more)");
  EXPECT_FALSE(stream.open);
}

TEST_F(stream_test, ReaderAllocationFailure) {
  pdfFileStream stream{};
  pdfInputStream input{};
  // With allocation failure armed at 1, the reader's 4096-byte buffer is not allocated and
  // PDFERR_MEMORY comes back.
  pdf_alloc_fail_at(1);
  EXPECT_EQ(prepare_pdfinputstream(&stream, &input, 4096), PDFERR_MEMORY);
  EXPECT_EQ(last_error_text(), "prepare_pdfinputstream : could not allocated 4096 bytes");
}

TEST_F(stream_test, MemoryReaderDeliversItsBytesThenEnds) {
  static const uint8_t data[] = {'q', ' ', 'Q'};
  // The memory reader serves its 3 bytes and then sets end, so asking for 10 characters gives "q
  // Q".
  prepare_memory_input(&document, data, sizeof data);
  EXPECT_EQ(take(&document.memory_reader, 10), "q Q");
  EXPECT_EQ(document.memory_reader.end, 1);
  // A zero-length memory input ends at once: next_char returns 1 with end set.
  prepare_memory_input(&document, data, 0);
  EXPECT_EQ(next_char(&document.memory_reader), 1);
  EXPECT_EQ(document.memory_reader.end, 1);
}

// The scratch file has no name from the moment it exists, so nothing of it can outlive the
// document, not even after a crash.
TEST_F(stream_test, ScratchFileLeavesNothingInTheTemporaryFolder) {
  temp_folder scratch_folder;
  folmera_test::scoped_tmpdir tmpdir(scratch_folder.path());
  // The folder is already empty right after the scratch file is created.
  ASSERT_EQ(prepare_compressed_streams(&document), 0);
  EXPECT_TRUE(scratch_folder.entries().empty());
  // A second call on the same document also returns 0.
  ASSERT_EQ(prepare_compressed_streams(&document), 0);

  std::string data = pattern(5000);
  pdfInputStream& writer = document.scratch_writer;
  // pdf_write takes its bytes from writer.buffer, so the buffer points into data before the writer
  // seeks to the end.
  writer.buffer = reinterpret_cast<uint8_t*>(data.data());
  ASSERT_EQ(writer.stream->seek(&writer, PDF_SEEK_END, 0), 0);
  EXPECT_EQ(pdf_write(&writer, static_cast<uint32_t>(data.size())), 0);
  // A zero-byte write also returns 0.
  EXPECT_EQ(pdf_write(&writer, 0), 0);
  // The size is set from the writer's position so the scratch reader's fills see all 5000 bytes.
  document.scratch_stream.size = static_cast<uint32_t>(writer.stream->tell(&writer));
  EXPECT_EQ(document.scratch_stream.size, 5000u);

  pdfInputStream& scratch = document.scratch_reader;
  reset_input_stream(&scratch);
  // From offset 4990 only 10 bytes remain, so asking for 20 returns just the last 10.
  fill_input_stream(&scratch, PDF_SEEK_BEGIN, 4990);
  EXPECT_EQ(take(&scratch, 20), data.substr(4990));
  close_pdf_streams(&document);
  EXPECT_FALSE(document.scratch_stream.open);
  EXPECT_TRUE(scratch_folder.entries().empty());
}

TEST_F(stream_test, ScratchFileInAMissingFolder) {
  std::string gone = folder.file("gone");
  // TMPDIR names a folder that was never created, so the scratch file cannot be opened. Only the
  // fixed head and tail of the error text are compared.
  folmera_test::scoped_tmpdir tmpdir(gone);
  EXPECT_EQ(prepare_compressed_streams(&document), PDFERR_GENERAL);
  std::string text = last_error_text();
  std::string head = "prepare_pdfstream_objstm : error opening temp file " + gone + "/_pdf";
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(text.size() - 9), " error 2\n");
  // A null document is refused with PDFERR_PARAMETER.
  EXPECT_EQ(prepare_compressed_streams(nullptr), PDFERR_PARAMETER);
}

}  // namespace
