#pragma once
// Alert cutouts (small FITS stamps inside an alert) to 8-bit grey pictures, without any
// widget: the window turns the result into a picture, tests and fuzzing call it alone.
//
// The bytes are outside input. A gzipped stamp is inflated with zlib up to a cap; the FITS
// file is read by CFITSIO from memory after checking that the primary image's data lies
// inside the buffer (CFITSIO's memory driver reads past the end of a truncated buffer
// without an error) and that the image is of a sane size. Every failure gives no picture.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/value.h"

namespace pelorn {

// Limits on what a stamp may unpack to; real stamps are a few hundred pixels a side.
inline constexpr std::size_t CUTOUT_MAX_INFLATED_BYTES = 64u << 20;
inline constexpr std::uint64_t CUTOUT_MAX_PIXELS = 4096u * 4096u;
inline constexpr int CUTOUT_PICTURE_SIZE = 220;

// The cutouts of an alert in the order they are shown, with their captions.
struct CutoutKey {
    const char* key;
    const char* caption;
};
inline constexpr std::array<CutoutKey, 3> CUTOUT_KEYS{
    {{"cutoutScience", "Science"}, {"cutoutDifference", "Difference"}, {"cutoutTemplate", "Template"}}};

// The stamp bytes of the value stored under a cutout key: a byte blob (LSST), or the
// `stampData` blob of a record (ZTF: {fileName, stampData}). Nothing otherwise.
std::optional<std::string_view> cutout_stamp_bytes(const Value& payload);

// Row-major 8-bit grey pixels, row 0 at the top.
struct GreyImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
};

// A two-dimensional FITS image as doubles (BSCALE/BZERO applied, blank pixels NaN),
// row 0 being the first row stored in the file.
struct FitsImage {
    int width = 0;
    int height = 0;
    std::vector<double> pixels;
};

// The gzip stream inflated, or nothing when it is corrupt, truncated or would exceed
// `max_bytes`.
std::optional<std::string> inflate_gzip(std::string_view data, std::size_t max_bytes = CUTOUT_MAX_INFLATED_BYTES);
// The primary image of a FITS file held in memory (plain, not compressed); nothing when
// it has no two-dimensional data, is larger than CUTOUT_MAX_PIXELS or is cut short.
std::optional<FitsImage> read_fits_image(std::string_view fits);

// Grey levels between the 2nd and 98th percentiles of the finite pixels (linear
// interpolation between closest ranks); the minimum and maximum when those two meet; a
// constant image is black. +inf is white, -inf and NaN black. Nothing without finite pixels.
std::optional<GreyImage> scale_to_grey(const FitsImage& image);
// Nearest-neighbour resampling to `width` x `height` (aspect ratio not kept).
GreyImage resize_nearest(const GreyImage& image, int width, int height);

// The whole road from stamp bytes (gzipped or plain FITS) to a `size` x `size` picture.
std::optional<GreyImage> cutout_to_grey(std::string_view bytes, int size = CUTOUT_PICTURE_SIZE);

}  // namespace pelorn
