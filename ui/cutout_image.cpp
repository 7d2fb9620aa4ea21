#include "ui/cutout_image.h"

#include <fitsio.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace pelorn {

std::optional<std::string_view> cutout_stamp_bytes(const Value& payload) {
    if (payload.is_bytes()) return payload.as_bytes();
    if (const Value* stamp = payload.find("stampData"); stamp && stamp->is_bytes()) return stamp->as_bytes();
    return std::nullopt;
}

std::optional<std::string> inflate_gzip(std::string_view data, std::size_t max_bytes) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 32) != Z_OK) return std::nullopt;  // 15 + 32: gzip or zlib header
    std::string out;
    std::size_t fed = 0;
    bool ok = false;
    for (;;) {
        if (zs.avail_in == 0 && fed < data.size()) {
            const std::size_t n = std::min<std::size_t>(data.size() - fed, 1u << 30);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + fed));
            zs.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        const std::size_t have = out.size();
        if (have >= max_bytes) break;  // more than a stamp may unpack to
        const std::size_t grow = std::min<std::size_t>(std::max<std::size_t>(have, 64u << 10), max_bytes - have);
        out.resize(have + grow);
        zs.next_out = reinterpret_cast<Bytef*>(out.data() + have);
        zs.avail_out = static_cast<uInt>(grow);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        out.resize(have + (grow - zs.avail_out));
        if (rc == Z_STREAM_END) {
            ok = true;
            break;
        }
        if (rc == Z_OK) continue;
        // No progress: fine only when the output was what ran out.
        if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;
        break;  // corrupt data, or the input ended before the stream did
    }
    inflateEnd(&zs);
    if (!ok) return std::nullopt;
    return out;
}

namespace {

constexpr std::size_t kFitsBlock = 2880;

// A CFITSIO file open on a memory buffer, closed on every way out.
struct MemFits {
    fitsfile* fp = nullptr;
    ~MemFits() {
        int status = 0;
        if (fp) fits_close_file(fp, &status);
    }
};

}  // namespace

std::optional<FitsImage> read_fits_image(std::string_view fits) {
    if (fits.size() < kFitsBlock) return std::nullopt;
    // The buffer CFITSIO reads: the bytes padded with zeros to whole FITS blocks, then a
    // block of slack, so that whatever the driver reads ahead stays inside our memory.
    const std::size_t declared = (fits.size() + kFitsBlock - 1) / kFitsBlock * kFitsBlock;
    std::vector<char> buffer(declared + kFitsBlock, 0);
    std::memcpy(buffer.data(), fits.data(), fits.size());
    void* mem = buffer.data();
    std::size_t mem_size = declared;

    MemFits f;
    int status = 0;
    if (fits_open_memfile(&f.fp, "cutout", READONLY, &mem, &mem_size, 0, nullptr, &status) != 0) {
        f.fp = nullptr;
        return std::nullopt;
    }
    int bitpix = 0, naxis = 0;
    long naxes[3] = {0, 0, 0};
    if (fits_get_img_param(f.fp, 3, &bitpix, &naxis, naxes, &status) != 0) return std::nullopt;
    if (naxis != 2 || naxes[0] < 1 || naxes[1] < 1) return std::nullopt;
    const auto width = static_cast<std::uint64_t>(naxes[0]), height = static_cast<std::uint64_t>(naxes[1]);
    if (width > CUTOUT_MAX_PIXELS || height > CUTOUT_MAX_PIXELS || width * height > CUTOUT_MAX_PIXELS)
        return std::nullopt;
    const std::uint64_t count = width * height;

    // The data must lie inside the bytes we were given, not in the padding.
    LONGLONG head = 0, data_start = 0, data_end = 0;
    if (fits_get_hduaddrll(f.fp, &head, &data_start, &data_end, &status) != 0 || data_start < 0) return std::nullopt;
    const std::uint64_t data_bytes = count * static_cast<std::uint64_t>(std::abs(bitpix) / 8);
    if (data_bytes == 0 || static_cast<std::uint64_t>(data_start) + data_bytes > fits.size()) return std::nullopt;

    FitsImage image;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.pixels.resize(count);
    double blank = std::numeric_limits<double>::quiet_NaN();
    int any_blank = 0;
    if (fits_read_img(f.fp, TDOUBLE, 1, static_cast<LONGLONG>(count), &blank, image.pixels.data(), &any_blank,
                      &status) != 0)
        return std::nullopt;
    return image;
}

namespace {

// The k-th smallest value (0-based) of `values`, which it reorders.
double kth(std::vector<double>& values, std::size_t k) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

// The p-th percentile, interpolating linearly between the two closest ranks.
double percentile(std::vector<double>& values, double p) {
    const double pos = p / 100 * static_cast<double>(values.size() - 1);
    const auto below = static_cast<std::size_t>(std::floor(pos));
    const double frac = pos - static_cast<double>(below);
    const double a = kth(values, below);
    if (frac == 0 || below + 1 >= values.size()) return a;
    // After nth_element everything past `below` is at least `a`; the next rank is their minimum.
    const double b = *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(below) + 1, values.end());
    return a + (b - a) * frac;
}

}  // namespace

std::optional<GreyImage> scale_to_grey(const FitsImage& image) {
    std::vector<double> finite;
    finite.reserve(image.pixels.size());
    for (double v : image.pixels)
        if (std::isfinite(v)) finite.push_back(v);
    if (finite.empty()) return std::nullopt;

    double low = percentile(finite, 2), high = percentile(finite, 98);
    if (high <= low) {
        const auto [mn, mx] = std::minmax_element(finite.begin(), finite.end());
        low = *mn;
        high = *mx;
    }
    if (high <= low) high = low + 1;  // a constant image: all black

    GreyImage out;
    out.width = image.width;
    out.height = image.height;
    out.pixels.resize(image.pixels.size());
    const double range = high - low;
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        const double px = image.pixels[i];
        double v = (px - low) / range;
        if (px == std::numeric_limits<double>::infinity()) v = 1;
        if (!(v > 0)) v = 0;  // below the range, -inf, and NaN (blank pixels) are black
        if (v > 1) v = 1;
        out.pixels[i] = static_cast<std::uint8_t>(v * 255);
    }
    return out;
}

GreyImage resize_nearest(const GreyImage& image, int width, int height) {
    GreyImage out;
    if (width < 1 || height < 1 || image.width < 1 || image.height < 1) return out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // Each target pixel takes the source pixel under its centre.
    std::vector<std::size_t> column(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x)
        column[static_cast<std::size_t>(x)] =
            static_cast<std::size_t>((2 * static_cast<std::int64_t>(x) + 1) * image.width / (2 * static_cast<std::int64_t>(width)));
    for (int y = 0; y < height; ++y) {
        const auto sy = static_cast<std::size_t>((2 * static_cast<std::int64_t>(y) + 1) * image.height /
                                                 (2 * static_cast<std::int64_t>(height)));
        const std::uint8_t* src = image.pixels.data() + sy * static_cast<std::size_t>(image.width);
        std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        for (int x = 0; x < width; ++x) dst[x] = src[column[static_cast<std::size_t>(x)]];
    }
    return out;
}

std::optional<GreyImage> cutout_to_grey(std::string_view bytes, int size) {
    std::optional<std::string> inflated;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f && static_cast<unsigned char>(bytes[1]) == 0x8b) {
        inflated = inflate_gzip(bytes);
        if (!inflated) return std::nullopt;
        bytes = *inflated;
    }
    std::optional<FitsImage> image = read_fits_image(bytes);
    if (!image) return std::nullopt;
    std::optional<GreyImage> grey = scale_to_grey(*image);
    if (!grey) return std::nullopt;
    return resize_nearest(*grey, size, size);
}

}  // namespace pelorn
