// Pins what a scan stores for a set of photos covering each decode path
// (every DCT scale, grey, 4:4:4, progressive, enlarged, rotated, PNG of
// several depths, float TIFF, truncated, trailing data, rich EXIF): the
// metadata columns, decode_ok, phash, signature and pixel digest, each
// photo's fields hashed into one value. Any change to a resampling step, a
// decoder call or the metadata reader that alters one stored byte fails
// here. A libjpeg, libpng or libtiff upgrade changes the decoded pixels and
// with them these values: regenerate them then (the test prints the new
// ones), never for a change of our own code.
#include <tiffio.h>
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/budget.hpp"
#include "core/hash/hash.hpp"
#include "core/image/encode.hpp"
#include "core/scan/fingerprint_step.hpp"
#include "core/media/metadata.hpp"
#include "core/image/verdict.hpp"
#include "tests/support/images.hpp"
#include "tests/support/media_bytes.hpp"
#include "tests/support/temp.hpp"

namespace pm::read {
namespace {

using scan::FileKind;
using scan::ScannedFile;
using test::Bytes;

Bytes tj_encode(const image::Image& img, int subsamp, bool progressive, int quality = 88) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long len = 0;
  const int flags = progressive ? TJFLAG_PROGRESSIVE : 0;
  const int pf = img.type == image::ColorType::kGrey8 ? TJPF_GRAY : TJPF_RGB;
  const int rc = tjCompress2(tj, img.data.get(), static_cast<int>(img.width), 0, static_cast<int>(img.height), pf,
                             &out, &len, subsamp, quality, flags);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(tj);
  Bytes b(out, out + len);
  tjFree(out);
  tjDestroy(tj);
  return b;
}

image::Image grey_of(const image::Image& rgb) {
  image::Image g = image::Image::make(image::ColorType::kGrey8, rgb.width, rgb.height);
  for (std::size_t i = 0; i < std::size_t{rgb.width} * rgb.height; ++i) g.data[i] = rgb.data[3 * i + 1];
  return g;
}

// A 32-bit float RGB TIFF of `img` (samples / 255), which ImageMagick
// cannot write without an error.
Bytes float_tiff(const std::filesystem::path& path, const image::Image& img) {
  TIFF* t = TIFFOpen(path.c_str(), "w");
  EXPECT_NE(t, nullptr);
  if (t == nullptr) return {};
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.height);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16);
  std::vector<float> row(std::size_t{img.width} * 3);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = static_cast<float>(img.row(y)[i]) / 255.0f;
    EXPECT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
  }
  TIFFClose(t);
  return test::read_bytes(path);
}

// A JPEG with an APP1 EXIF segment holding `tiff` right after its SOI.
Bytes with_exif(const Bytes& jpeg, const std::string& tiff) {
  const std::string app1 = test::jpeg_segment(0xE1, std::string("Exif\0\0", 6) + tiff);
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// A JPEG with an XMP packet (motion photo, burst) in an APP1 segment.
Bytes with_xmp(const Bytes& jpeg) {
  const std::string xmp = std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
                          "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:Description GCamera:MotionPhoto=\"1\" "
                          "apple:BurstUUID=\"B-1\"/></x:xmpmeta>";
  const std::string app1 = test::jpeg_segment(0xE1, xmp);
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), app1.begin(), app1.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

std::string rich_exif() {
  using test::Ifd;
  test::TiffBuilder t;
  t.ascii(Ifd::tiff, 271, "Canon").ascii(Ifd::tiff, 272, "EOS 5D").short_(Ifd::tiff, 274, 8);
  t.ascii(Ifd::exif, 36867, "2019:05:04 12:34:56").ascii(Ifd::exif, 36868, "2019:05:04 12:35:00");
  t.ascii(Ifd::exif, 36881, "+02:00").ascii(Ifd::exif, 42033, "SN123");
  t.rational(Ifd::exif, 33434, {{1, 125}}).rational(Ifd::exif, 37386, {{50, 1}});
  t.long_(Ifd::exif, 40962, 900).long_(Ifd::exif, 40963, 600);
  t.undefined(Ifd::exif, 37510, std::string("ASCII\0\0\0a comment", 17));
  t.ascii(Ifd::exif, 37521, "42").ascii(Ifd::exif, 42016, "0123456789abcdef0123456789abcdef");
  t.ascii(Ifd::gps, 1, "S").rational(Ifd::gps, 2, {{48, 1}, {51, 1}, {2400, 100}});
  t.ascii(Ifd::gps, 3, "W").rational(Ifd::gps, 4, {{2, 1}, {21, 1}, {0, 1}});
  t.raw(Ifd::gps, 5, 1, 1, std::string("\1\0\0\0", 4)).rational(Ifd::gps, 6, {{355, 10}});
  return t.build();
}

template <typename T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "-";
  if constexpr (std::is_same_v<T, bool>) return *v ? "1" : "0";
  else if constexpr (std::is_same_v<T, Bytes>) return hash::blake3_hex(*v).substr(0, 24);
  else return fmt::format("{}", *v);
}

// Every field the metadata step and the fingerprint job fill, as one text.
std::string stored_fields(const ScannedFile& r) {
  std::string gps = "-";
  if (r.gps) gps = fmt::format("{:.9f},{:.9f},{}", r.gps->lat, r.gps->lon, opt(r.gps->alt));
  return fmt::format(
      "size {}x{} o{} ok{} eoi{} payload {} exif{} exposure{} scan{} dto {} dig {} tz {} make {} model {} "
      "serial {} gps {} burst {} live {} comment {} capture {} phash {} signature {} digest {}",
      opt(r.width), opt(r.height), opt(r.orientation), opt(r.decode_ok), opt(r.ends_with_eoi),
      opt(r.embedded_payload), opt(r.has_exif), opt(r.camera_exposure), r.is_scan, opt(r.exif_dto),
      opt(r.exif_digitized), opt(r.exif_tz_min), opt(r.make), opt(r.model), opt(r.serial), gps, opt(r.burst_id),
      opt(r.live_photo_id), opt(r.user_comment), opt(r.capture_id), opt(r.phash), opt(r.signature),
      opt(r.pixel_digest));
}

// What the fingerprint job stores for a photo held whole, with the full
// decode check wanted.
ScannedFile scanned(const Bytes& bytes, std::string_view ext) {
  DecodeBudget budget(1ull << 30);
  ScannedFile rec;
  read_media(test::whole_read(std::string(bytes.begin(), bytes.end())), ext, FileKind::photo, &budget, rec,
             fingerprint_step);
  DecodeVerdict v = decode_verdict(bytes, budget, 256ull << 20);
  if (auto* pic = std::get_if<DecodedPicture>(&v)) rec.pixel_digest = encode_pixel_digest(*pic);
  return rec;
}

TEST(FingerprintPins, StoredFieldsStayTheSame) {
  test::TempDir dir;
  const image::Image photo = test::photo_like(1100, 800, 3);
  test::write_pnm(dir / "p.ppm", test::photo_like(1200, 900, 4));
  auto converted = [&](const std::vector<std::string>& args, const char* name, std::string prefix = "") {
    std::vector<std::string> argv{"convert", (dir / "p.ppm").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(prefix + (dir / name).string());
    EXPECT_TRUE(test::run_tool(argv)) << name;
    return test::read_bytes(dir / name);
  };
  const Bytes base = tj_encode(photo, TJSAMP_420, false);
  Bytes trailing = base;
  for (int i = 0; i < 40; ++i) trailing.push_back(static_cast<std::uint8_t>(i + 1));

  const struct {
    const char* name;
    Bytes bytes;
    const char* ext;
    const char* pin;
  } cases[] = {
      {"4:2:0 at 1/4", base, "jpg", "4ad81b179609b051"},
      {"4:4:4 at 1/8", tj_encode(test::photo_like(2100, 300, 5), TJSAMP_444, false), "jpg", "2c9edf05eead35c7"},
      {"4:2:2 at 1/2", tj_encode(test::photo_like(600, 400, 6), TJSAMP_422, false), "jpeg", "d3e7246e43dc7491"},
      {"full size", tj_encode(test::photo_like(500, 500, 7), TJSAMP_420, false), "jpg", "38911009480c9512"},
      {"enlarged", tj_encode(test::photo_like(100, 50, 8), TJSAMP_420, false), "jpg", "a0c76078e937edf1"},
      {"grey", tj_encode(grey_of(test::photo_like(700, 500, 9)), TJSAMP_GRAY, false), "jpg", "bb717ffc0fa3a8a5"},
      {"progressive", tj_encode(test::photo_like(900, 700, 10), TJSAMP_420, true), "jpg", "66dee1daef624439"},
      {"orientation 6", test::with_exif_orientation(base, 6), "jpg", "ccaa5e0eb5185486"},
      {"orientation 3", test::with_exif_orientation(base, 3), "jpg", "6729f377f89ea17c"},
      {"rich exif", with_exif(base, rich_exif()), "jpg", "c8d70b3bb4c19cf6"},
      {"xmp", with_xmp(base), "jpg", "ee924cedd5e9ba7f"},
      {"truncated", Bytes(base.begin(), base.begin() + base.size() / 2), "jpg", "893f6677fa0c2694"},
      {"trailing data", trailing, "jpg", "0e6655e1cb462481"},
      {"png rgb 8", converted({}, "rgb8.png"), "png", "b388497599d79174"},
      {"png rgb 16", converted({}, "rgb16.png", "PNG48:"), "png", "e09e3d560e9107e9"},
      {"png grey 16",
       converted({"-colorspace", "Gray", "-depth", "16", "-define", "png:bit-depth=16", "-define", "png:color-type=0"},
                 "grey16.png"),
       "png", "b28ac868410b8fa1"},
      {"png rgba", converted({"-alpha", "set", "-channel", "A", "-evaluate", "set", "60%"}, "rgba.png"), "png",
       "65dec31d4bec344b"},
      {"tiff float", float_tiff(dir / "f.tif", test::photo_like(1200, 900, 4)), "tif", "fae27c4f3a2cc50a"},
  };
  for (const auto& c : cases) {
    const std::string text = stored_fields(scanned(c.bytes, c.ext));
    const std::string got = hash::blake3_hex(text).substr(0, 16);
    EXPECT_EQ(got, c.pin) << c.name << ": " << text;
  }
}

}  // namespace
}  // namespace pm::read
