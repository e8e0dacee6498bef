/*
 * Decodes a whole JPEG from memory through libjpeg into pixels the caller has allocated, as grey
 * or RGB, and turns four-component pictures into RGB row by row. A fatal error or too many scans
 * sets a result code and jumps back to one cleanup point in the decode function, since libjpeg's
 * error callback must not return. The caller passes the size and component count it allocated for,
 * and a stream that would give others is refused before a pixel is written.
 */
#include <setjmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <jpeglib.h>
#include <jerror.h>

#include "core/image/codec_glue.h"

/* libjpeg hands the callbacks only a pointer to pub, so pub must stay the first member for the
   cast back to the whole struct to hold. The same goes for glue_progress. */
typedef struct glue_error {
  struct jpeg_error_mgr pub;
  jmp_buf jump;
  int code;
} glue_error;

typedef struct glue_progress {
  struct jpeg_progress_mgr pub;
  int scan_limit;
} glue_progress;

static void glue_error_exit(j_common_ptr cinfo) {
  glue_error* e = (glue_error*)cinfo->err;
  const int m = e->pub.msg_code;
  e->code = (m == JERR_OUT_OF_MEMORY || m == JERR_NO_BACKING_STORE ||
             m == JERR_WIDTH_OVERFLOW)
                ? PM_GLUE_TOO_LARGE
                : PM_GLUE_FAILED;
  longjmp(e->jump, 1);
}

/* Corrupt-data warnings are not failures: a damaged stream still yields
 * pixels, and the end-marker check judges completeness. */
static void glue_emit_message(j_common_ptr cinfo, int level) {
  (void)cinfo;
  (void)level;
}

/* libjpeg calls this as it works through the data. With a scan_limit of 100, reaching scan 101
   ends the decode as unsupported rather than as damaged, which bounds the work a file of many
   scans can cause. */
static void glue_progress_monitor(j_common_ptr cinfo) {
  glue_progress* p = (glue_progress*)cinfo->progress;
  if (cinfo->is_decompressor &&
      ((j_decompress_ptr)cinfo)->input_scan_number > p->scan_limit) {
    glue_error* e = (glue_error*)cinfo->err;
    e->code = PM_GLUE_UNSUPPORTED;
    e->pub.msg_code = 0;
    longjmp(e->jump, 1);
  }
}

/* Multiplies two bytes as fractions of 255, rounded to nearest. The largest case, (255 * 255 +
   127) / 255, is 255, so the result fits a byte. */
static unsigned char clamp_mul(unsigned a, unsigned b) {
  return (unsigned char)((a * b + 127) / 255);
}

int pm_jpeg_decode(const unsigned char* data, size_t size, int scale_denom,
                   unsigned long max_memory, int scan_limit, int out_components,
                   unsigned char* out, size_t out_stride, unsigned out_width,
                   unsigned out_height, unsigned char** icc, unsigned* icc_len,
                   char* err, size_t err_len) {
  struct jpeg_decompress_struct cinfo;
  glue_error jerr;
  glue_progress progress;
  /* Assigned after setjmp and read after a longjmp: without volatile its value would be
     indeterminate there and the free below could get a stale pointer. */
  unsigned char* volatile cmyk_row = NULL;
  /* The error path destroys cinfo even if its creation failed, which works only because a zeroed
     struct has a null memory manager. */
  memset(&cinfo, 0, sizeof cinfo);
  memset(&jerr, 0, sizeof jerr);
  memset(&progress, 0, sizeof progress);
  if (icc != NULL) {
    *icc = NULL;
    *icc_len = 0;
  }
  cinfo.err = jpeg_std_error(&jerr.pub);
  jerr.pub.error_exit = glue_error_exit;
  jerr.pub.emit_message = glue_emit_message;
  if (setjmp(jerr.jump)) {
    if (err_len > 0) {
      if (jerr.code == PM_GLUE_UNSUPPORTED)
        snprintf(err, err_len, "more than %d scans", scan_limit);
      else
        (*jerr.pub.format_message)((j_common_ptr)&cinfo, err);
    }
    free(cmyk_row);
    jpeg_destroy_decompress(&cinfo);
    if (icc != NULL && *icc != NULL) {
      free(*icc);
      *icc = NULL;
      *icc_len = 0;
    }
    return jerr.code ? jerr.code : PM_GLUE_FAILED;
  }
  jpeg_create_decompress(&cinfo);
  /* Creation clears the struct except for its error and client pointers, so the memory limit and
     the progress hook have to be set after it. */
  cinfo.mem->max_memory_to_use = (long)(max_memory > 0x7fffffffffffffffUL ? 0x7fffffffffffffffUL : max_memory);
  progress.pub.progress_monitor = glue_progress_monitor;
  progress.scan_limit = scan_limit;
  cinfo.progress = &progress.pub;
  jpeg_mem_src(&cinfo, data, (unsigned long)size);
  /* Markers are kept only if asked for before the header is read. */
  if (icc != NULL) jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);

  const int comps = cinfo.num_components;
  if (out_components == 1 && comps == 1) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  } else if (out_components == 3 && comps == 3) {
    cinfo.out_color_space = JCS_RGB;
  } else if (out_components == 3 && comps == 4) {
    cinfo.out_color_space = JCS_CMYK;
  } else {
    if (err_len > 0) snprintf(err, err_len, "unexpected component count %d", comps);
    jpeg_destroy_decompress(&cinfo);
    return PM_GLUE_FAILED;
  }
  cinfo.scale_num = 1;
  cinfo.scale_denom = (unsigned)scale_denom;
  jpeg_calc_output_dimensions(&cinfo);
  /* The caller sized out from these numbers, so a mismatch would write past its rows. A side of
     1001 at 1/8 is 126 on both sides, as both round up. */
  if (cinfo.output_width != out_width || cinfo.output_height != out_height) {
    if (err_len > 0) snprintf(err, err_len, "scaled size differs from the frame header");
    jpeg_destroy_decompress(&cinfo);
    return PM_GLUE_FAILED;
  }
  if (icc != NULL) {
    JOCTET* profile = NULL;
    unsigned int len = 0;
    /* The profile is a malloc block that passes to the caller on success; the failure paths from
       here on free it. */
    if (jpeg_read_icc_profile(&cinfo, &profile, &len) && profile != NULL) {
      *icc = profile;
      *icc_len = len;
    }
  }
  jpeg_start_decompress(&cinfo);
  if (comps == 4) {
    cmyk_row = (unsigned char*)malloc((size_t)out_width * 4);
    if (cmyk_row == NULL) {
      /* Raised as a libjpeg error so that the cleanup after setjmp runs and the result is the
         too-large code. */
      jerr.pub.msg_code = JERR_OUT_OF_MEMORY;
      glue_error_exit((j_common_ptr)&cinfo);
    }
  }
  /* Adobe's CMYK is stored inverted (0 = full ink). */
  const int inverted = cinfo.saw_Adobe_marker;
  while (cinfo.output_scanline < cinfo.output_height) {
    unsigned char* row = out + (size_t)cinfo.output_scanline * out_stride;
    if (comps == 4) {
      JSAMPROW rp = cmyk_row;
      if (jpeg_read_scanlines(&cinfo, &rp, 1) != 1) break;
      for (unsigned x = 0; x < out_width; ++x) {
        unsigned c = cmyk_row[4 * x], m = cmyk_row[4 * x + 1], y = cmyk_row[4 * x + 2],
                 k = cmyk_row[4 * x + 3];
        /* The product below needs 255 to mean no ink. Plain CMYK without ink is 0, 0, 0, 0 and
           flips to 255 everywhere, which gives white. */
        if (!inverted) {
          c = 255 - c;
          m = 255 - m;
          y = 255 - y;
          k = 255 - k;
        }
        row[3 * x] = clamp_mul(c, k);
        row[3 * x + 1] = clamp_mul(m, k);
        row[3 * x + 2] = clamp_mul(y, k);
      }
    } else {
      JSAMPROW rows[16];
      unsigned n = cinfo.output_height - cinfo.output_scanline;
      if (n > 16) n = 16;
      for (unsigned i = 0; i < n; ++i) rows[i] = row + i * out_stride;
      if (jpeg_read_scanlines(&cinfo, rows, n) == 0) break;
    }
  }
  const int complete = cinfo.output_scanline == cinfo.output_height;
  free(cmyk_row);
  cmyk_row = NULL;
  jpeg_destroy_decompress(&cinfo);
  if (!complete) {
    if (icc != NULL && *icc != NULL) {
      free(*icc);
      *icc = NULL;
      *icc_len = 0;
    }
    if (err_len > 0) snprintf(err, err_len, "decoder stopped early");
    return PM_GLUE_FAILED;
  }
  return PM_GLUE_OK;
}
