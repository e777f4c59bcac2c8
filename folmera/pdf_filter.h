// Stream decoding: push-style chains of stages built from a stream's Filter and DecodeParms.
#pragma once

#include <cstdint>

struct pdfFile;
struct pdfValue;
struct pdfInputStream;
struct pdfCtx;

// Filter ids.
inline constexpr int32_t PDFFILTER_ASCIIHEX = 1;
inline constexpr int32_t PDFFILTER_ASCII85 = 2;
inline constexpr int32_t PDFFILTER_LZW = 3;
inline constexpr int32_t PDFFILTER_FLATE = 4;
inline constexpr int32_t PDFFILTER_RUNLENGTH = 5;
inline constexpr int32_t PDFFILTER_CRYPT = 10;

// Stage kinds: the "source" of an error report.
inline constexpr int32_t PDFSTAGE_ASCII85 = 2;
inline constexpr int32_t PDFSTAGE_FLATE = 4;
inline constexpr int32_t PDFSTAGE_LZW = 5;
inline constexpr int32_t PDFSTAGE_CRYPT = 10;
inline constexpr int32_t PDFSTAGE_BUFFER = 11;
inline constexpr int32_t PDFSTAGE_XREF_ENTRIES = 12;
inline constexpr int32_t PDFSTAGE_PREDICTOR = 13;
inline constexpr int32_t PDFSTAGE_OBJSTM = 14;
inline constexpr int32_t PDFSTAGE_SAMPLES = 15;

inline constexpr int32_t PDF_SINK_CAPACITY = 32768;
// What a sink that holds all it needs returns: the stages before it stop, and the run ends well.
inline constexpr int32_t PDF_SINK_SATISFIED = 1;

struct pdfFilterError {
  int32_t source;
  int32_t code;
  char text[128];
  int32_t satisfied;  // the sink has what it needs; no failure
};

struct pdfFilter {
  int32_t kind;
  int32_t object_number;
  uint16_t generation;
  int32_t (*write)(pdfFilter* stage, uint8_t* bytes, uint32_t length);
  int32_t (*finish)(pdfFilter* stage);
  void (*result)(pdfFilter* stage, uint8_t** bytes, uint32_t* length);
  void (*destroy)(pdfFilter* stage);
  void* state;
  pdfFilterError* error;
  pdfFilter* next;
  pdfFile* document;
};

// Records a failure of a stage in the chain's error record and returns code.
int32_t filter_fail(pdfFilter* stage, int32_t code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

int32_t prepare_stream_filters(pdfFile* document, const pdfValue* stream, int without_decryption,
                               pdfFilter** stages, int32_t* count);
int32_t init_filter(int32_t id, pdfFilter* stage, const pdfValue* parms);
int32_t init_ascii85_decode(pdfFilter* stage);
int32_t init_lzw_decode(pdfFilter* stage, const pdfValue* parms);
int32_t init_flate_decode(pdfFilter* stage);
int32_t init_png_decode(pdfFilter* stage, const pdfValue* parms);
// initial_size 0 means PDF_SINK_CAPACITY; limit (0: under 2 GiB) is the most it collects, more
// data fails the run.
int32_t init_buffer_filter(pdfFilter* stage, uint32_t initial_size, uint64_t limit = 0);

// Where an image's decoded samples go: straight into `destination`, or a row of `row_bytes` at a
// time through `convert` (a last row cut short comes with fewer bytes). The sink takes `limit`
// bytes; the first byte beyond them stops the chain, so that a stream that decodes to more costs
// no more to read.
struct pdfSampleSink {
  uint8_t* destination;
  uint64_t limit;
  uint32_t row_bytes;
  void (*convert)(void* context, const uint8_t* row, uint32_t length, uint64_t y);
  void* context;
  uint64_t taken;  // bytes taken, at most limit
  int32_t more;    // the data went on beyond the limit
};
int32_t init_sample_sink(pdfFilter* stage, pdfSampleSink* sink);
// Hands a last row cut short to the converter.
void finish_sample_sink(pdfFilter* stage);
// The bytes the stages' own buffers take (a predictor's rows among them), the sink's data aside.
uint64_t filter_chain_bytes(const pdfFilter* stages, int32_t count);
int32_t run_filters(pdfCtx* context, pdfFilter* stages, int32_t count, pdfInputStream* reader,
                    uint32_t data_offset, uint32_t data_length);
// The sink's collected bytes leave it: the caller owns them (pdf_free).
uint8_t* detach_filter_buffer(pdfFilter* stage);
void free_stream_filters(pdfCtx* context, pdfFilter* stages, int32_t count);
int32_t filter_id(const char* name);
int32_t filter_supported(int32_t id);
int32_t filter_stage_count(const pdfValue* parms, int32_t id);
