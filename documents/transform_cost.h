// What an image transform holds at once at the most, priced before anything is decoded from the
// page as its decoder reads it (page_serving.h) and the request: one row per operation. A road
// holds its phases one after the other, and the transform costs the largest of them:
// - Leptonica's operations: the encoded page while the service decodes page P from it (then
//   released); P with the operation's working images and its result; the result while it is
//   stored (P released).
// - The imaging kit's operations, on the page's stored bytes, which the road holds throughout
//   (P is not decoded): the kit's decoding of the page; its image with the operation's working
//   images and result; the result with the PNG the glue's buffer receives; that PNG while it is
//   decoded; the decoded result while it is stored.
// A transform that would hold more than PAGE_DECODED_MAX_BYTES is refused before it decodes
// anything, with "image too large to transform: ...", and the page is kept.
#pragma once

#include "documents/image_transform.h"
#include "documents/page_serving.h"

#include <cstdint>

// Where an operation runs.
enum class transform_road { leptonica, kit };

// The road of an operation (an unknown one is Leptonica's).
transform_road transform_road_of(int32_t operation);

// The most the transform holds at once: `held` is the encoded page the road holds (its size),
// xres and yres the page's resolution as decoded (the text annotation's image is made at it). The
// largest number past 64 bits.
uint64_t transform_bytes(const stored_page_form& form, uint64_t held,
                         const transform_request_data& request, int32_t xres, int32_t yres);

// 0 within PAGE_DECODED_MAX_BYTES; 1 with page_too_large_text("transform", ...) in error.
int check_transform(const stored_page_form& form, uint64_t held,
                    const transform_request_data& request, int32_t xres, int32_t yres, char* error);
