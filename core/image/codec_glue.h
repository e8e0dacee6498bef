/* The C side of the JPEG and PNG decoders. libjpeg and libpng report errors
 * by longjmp; every setjmp lives in these C functions and every jump lands in
 * the function that set it, so no C++ frame (and no C++ object) is ever
 * jumped over. Callers allocate the output; these functions only fill it. */
#ifndef PM_CORE_IMAGE_CODEC_GLUE_H
#define PM_CORE_IMAGE_CODEC_GLUE_H
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  PM_GLUE_OK = 0,
  PM_GLUE_FAILED = 1,       /* damaged or not this format */
  PM_GLUE_TOO_LARGE = 2,    /* the memory limit was reached */
  PM_GLUE_UNSUPPORTED = 3,  /* valid, but beyond this decoder (scan limit) */
};

typedef struct pm_jpeg_frame {
  unsigned width, height;
  int components;
  int progressive;
} pm_jpeg_frame;

/* Decodes the JPEG at 1/scale_denom (1, 2, 4 or 8) into `out`, which holds
 * out_height rows of out_stride bytes; out_components is 1 for grey (a
 * one-component frame), 3 for RGB (three components, or four converted from
 * CMYK). Fails unless the scaled size equals out_width x out_height.
 * When icc is not NULL, an embedded profile is returned in *icc (malloc'd;
 * the caller frees it) and its length in *icc_len. */
int pm_jpeg_decode(const unsigned char* data, size_t size, int scale_denom,
                   unsigned long max_memory, int scan_limit, int out_components,
                   unsigned char* out, size_t out_stride, unsigned out_width,
                   unsigned out_height, unsigned char** icc, unsigned* icc_len,
                   char* err, size_t err_len);

typedef struct pm_png_header {
  unsigned width, height;
  int bit_depth, color_type, has_trns;
} pm_png_header;

int pm_png_probe(const unsigned char* data, size_t size, unsigned long chunk_max,
                 pm_png_header* header, char* err, size_t err_len);

/* Decodes to 8- or 16-bit samples (16-bit little-endian) with palettes and
 * transparency expanded: out_channels 1 to 4 must match what the header
 * implies. rows holds height row pointers of width * channels * bytes. */
int pm_png_decode(const unsigned char* data, size_t size, unsigned long chunk_max,
                  unsigned char** rows, unsigned width, unsigned height,
                  int out_channels, int out_depth, unsigned char** icc,
                  unsigned* icc_len, unsigned char** exif, unsigned* exif_len,
                  char* err, size_t err_len);

#ifdef __cplusplus
}
#endif
#endif
