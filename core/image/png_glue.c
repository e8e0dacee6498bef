/*
 * Reads PNG data from memory through libpng, once for the header alone and once for the pixels
 * with the colour profile and EXIF block. Both entry points build their reader the same way, and
 * libpng errors store a message and jump back to the entry point, which frees what it holds. The
 * decode converts palette, low-depth and transparent pictures to whole samples, then checks the
 * resulting layout against what the caller allocated before any row is written.
 */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <png.h>

#include "core/image/codec_glue.h"

/* Serves as libpng's read source and its error pointer at once. pos stays at or below size, so
   size - pos cannot wrap. */
typedef struct glue_reader {
  const unsigned char* data;
  size_t size;
  size_t pos;
  char* err;
  size_t err_len;
} glue_reader;

static void glue_read(png_structp png, png_bytep out, size_t n) {
  glue_reader* r = (glue_reader*)png_get_io_ptr(png);
  /* png_error does not return, so the copy below runs only when n bytes are there. */
  if (n > r->size - r->pos) png_error(png, "unexpected end of data");
  memcpy(out, r->data + r->pos, n);
  r->pos += n;
}

static void glue_error_fn(png_structp png, png_const_charp msg) {
  glue_reader* r = (glue_reader*)png_get_error_ptr(png);
  if (r->err_len > 0) snprintf(r->err, r->err_len, "%s", msg);
  /* libpng requires that an error handler does not return. The message is copied first, into the
     caller's buffer, which outlives the jump. */
  png_longjmp(png, 1);
}

static void glue_warning_fn(png_structp png, png_const_charp msg) {
  (void)png;
  (void)msg;
}

static png_structp glue_create(glue_reader* r, unsigned long chunk_max) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r, glue_error_fn, glue_warning_fn);
  if (png == NULL) return NULL;
  png_set_read_fn(png, r, glue_read);
  /* Raises libpng's default limit on each side to the largest the format allows; judging the size
     is left to the caller. */
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_set_chunk_malloc_max(png, chunk_max);
  /* To libpng a zero here means no cap on the number of stored chunks, not that none may be
     stored. */
  png_set_chunk_cache_max(png, 0);
  return png;
}

int pm_png_probe(const unsigned char* data, size_t size, unsigned long chunk_max,
                 pm_png_header* header, char* err, size_t err_len) {
  glue_reader r = {data, size, 0, err, err_len};
  png_structp png = glue_create(&r, chunk_max);
  if (png == NULL) return PM_GLUE_TOO_LARGE;
  png_infop info = png_create_info_struct(png);
  if (info == NULL) {
    png_destroy_read_struct(&png, NULL, NULL);
    return PM_GLUE_TOO_LARGE;
  }
  /* png and info are set before this point and not changed until they are destroyed, so they still
     hold their values after a jump. */
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, NULL);
    return PM_GLUE_FAILED;
  }
  png_read_info(png, info);
  header->width = png_get_image_width(png, info);
  header->height = png_get_image_height(png, info);
  header->bit_depth = png_get_bit_depth(png, info);
  header->color_type = png_get_color_type(png, info);
  /* Transparency data adds an alpha channel during decoding, so the caller needs this flag to
     predict the output type. */
  header->has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  png_destroy_read_struct(&png, &info, NULL);
  return PM_GLUE_OK;
}

/* Profile and EXIF data belong to libpng's info struct and go with it, so they are copied for the
   caller, who frees them. An empty block still allocates one byte, so null means only that memory
   ran out; the decode then goes on without that block. */
static unsigned char* glue_copy(const void* src, size_t n) {
  unsigned char* p = (unsigned char*)malloc(n ? n : 1);
  if (p != NULL && n > 0) memcpy(p, src, n);
  return p;
}

int pm_png_decode(const unsigned char* data, size_t size, unsigned long chunk_max,
                  unsigned char** rows, unsigned width, unsigned height,
                  int out_channels, int out_depth, unsigned char** icc,
                  unsigned* icc_len, unsigned char** exif, unsigned* exif_len,
                  char* err, size_t err_len) {
  glue_reader r = {data, size, 0, err, err_len};
  *icc = NULL;
  *icc_len = 0;
  *exif = NULL;
  *exif_len = 0;
  png_structp png = glue_create(&r, chunk_max);
  if (png == NULL) return PM_GLUE_TOO_LARGE;
  png_infop info = png_create_info_struct(png);
  if (info == NULL) {
    png_destroy_read_struct(&png, NULL, NULL);
    return PM_GLUE_TOO_LARGE;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, NULL);
    free(*icc);
    free(*exif);
    *icc = NULL;
    *exif = NULL;
    *icc_len = 0;
    *exif_len = 0;
    return PM_GLUE_FAILED;
  }
  png_read_info(png, info);
  if (png_get_image_width(png, info) != width || png_get_image_height(png, info) != height) {
    png_destroy_read_struct(&png, &info, NULL);
    if (err_len > 0) snprintf(err, err_len, "size differs from the header");
    return PM_GLUE_FAILED;
  }
  {
    png_charp name = NULL;
    int compression = 0;
    png_bytep profile = NULL;
    png_uint_32 len = 0;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &len) && profile != NULL) {
      *icc = glue_copy(profile, len);
      *icc_len = *icc != NULL ? len : 0;
    }
  }
#ifdef PNG_eXIf_SUPPORTED
  {
    png_bytep ex = NULL;
    png_uint_32 len = 0;
    if (png_get_eXIf_1(png, info, &len, &ex) && ex != NULL) {
      *exif = glue_copy(ex, len);
      *exif_len = *exif != NULL ? len : 0;
    }
  }
#endif
  const int color = png_get_color_type(png, info);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8)
    png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  /* PNG stores 16-bit samples high byte first, while Image holds them little-endian. */
  if (png_get_bit_depth(png, info) == 16) png_set_swap(png);
  /* Has to come before the update below; png_read_image then runs all passes of an interlaced file
     itself. */
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  /* The update made these getters report the converted layout. A width of 100 with 4 channels of
     16 bits must give 800 bytes a row; any other layout would not fit the caller's rows. */
  if ((int)png_get_channels(png, info) != out_channels ||
      (int)png_get_bit_depth(png, info) != out_depth ||
      png_get_rowbytes(png, info) != (size_t)width * (size_t)out_channels * (size_t)(out_depth / 8)) {
    png_destroy_read_struct(&png, &info, NULL);
    free(*icc);
    free(*exif);
    *icc = NULL;
    *exif = NULL;
    *icc_len = 0;
    *exif_len = 0;
    if (err_len > 0) snprintf(err, err_len, "unexpected sample layout");
    return PM_GLUE_FAILED;
  }
  png_read_image(png, rows);
  png_destroy_read_struct(&png, &info, NULL);
  return PM_GLUE_OK;
}
