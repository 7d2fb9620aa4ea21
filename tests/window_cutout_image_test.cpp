// Alert cutouts to grey pictures: the real stamps of the broker's samples, the scaling
// rules, nearest-neighbour resizing, and damaged or hostile bytes (which must give no
// picture, never a crash; this program also runs under the sanitizer build).

#include <gtest/gtest.h>

#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "model/avro_decoder.h"
#include "tests/support/test_support.h"
#include "ui/cutout_image.h"

namespace pelorn {
namespace {

// ---- Small FITS files written here -------------------------------------------------------

std::string card(const std::string& text) {
    std::string c = text;
    // Header cards are 80 characters with no line break between them; a longer text is cut.
    c.resize(80, ' ');
    return c;
}

std::string pad_block(std::string s, char fill) {
    // Rounds up to whole FITS blocks of 2880 bytes: 1 becomes 2880, 2880 stays, and an empty
    // string stays empty.
    s.resize((s.size() + 2879) / 2880 * 2880, fill);
    return s;
}

// A FITS header with these cards (values already formatted), END and padding.
std::string fits_header(const std::vector<std::string>& cards) {
    std::string h;
    for (const auto& c : cards) h += card(c);
    // The reader finds the end of the header by this card. Six cards are 480 characters, padded
    // with blanks to one block, so the data of the small files starts at byte 2880.
    h += card("END");
    return pad_block(h, ' ');
}

std::string kw(const char* key, const std::string& value) {
    char buf[81];
    // Key in 8 columns, "= ", then the value right-aligned up to column 30. `card` adds the blanks
    // up to 80.
    std::snprintf(buf, sizeof buf, "%-8s= %20s", key, value.c_str());
    return buf;
}

// A BITPIX -64 image, row 0 first, big-endian as FITS stores it.
std::string fits_image(int width, int height, const std::vector<double>& values) {
    // The caller must pass width x height values; nothing here checks it.
    std::string out = fits_header({kw("SIMPLE", "T"), kw("BITPIX", "-64"), kw("NAXIS", "2"),
                                   kw("NAXIS1", std::to_string(width)), kw("NAXIS2", std::to_string(height))});
    std::string data;
    for (double v : values) {
        std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
        // Shifts the most significant byte out first, which gives big-endian data whatever the
        // machine's own byte order.
        for (int i = 7; i >= 0; --i) data.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    }
    return out + pad_block(data, '\0');
}

std::string gzip(const std::string& data) {
    z_stream zs{};
    // 15 is the largest window; adding 16 makes zlib write a gzip header and trailer instead of
    // its own format.
    deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // Room for the whole result, so that one `deflate` call with `Z_FINISH` reaches the end of the
    // stream.
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // The buffer was sized for the worst case; what counts is the number of bytes written.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

FitsImage image_of(int width, int height, std::vector<double> values) { return {width, height, std::move(values)}; }

// ---- The broker's stamps -----------------------------------------------------------------

std::set<int> grey_levels(const GreyImage& g) { return {g.pixels.begin(), g.pixels.end()}; }

TEST(CutoutImage, RealZtfAndLsstStampsGivePicturesOfTheirImages) {
    PELORN_REQUIRE_FIXTURES();
    struct Source {
        const char* file;
        bool gzipped;
        int width;  // of the stored stamps
    };
    // The width 0 of the LSST entry switches the width check off.
    for (const Source& src : {Source{"ztf-transfer-avro/part-3-305711.avro", true, 63},
                              Source{"lsst-transfer-avro/part-2-918301.avro", false, 0}}) {
        SCOPED_TRACE(src.file);
        const auto records = read_avro_file(test::fixtures_dir() / src.file).records;
        ASSERT_FALSE(records.empty());
        int pictures = 0;
        for (const Value& alert : records) {
            for (const CutoutKey& k : CUTOUT_KEYS) {
                const auto bytes = cutout_stamp_bytes(alert.get(k.key));
                // Asserted rather than expected, because the lines below dereference it.
                ASSERT_TRUE(bytes) << k.key;
                EXPECT_EQ(bytes->size() > 2 && static_cast<unsigned char>((*bytes)[0]) == 0x1f, src.gzipped);
                // Inflated by hand to look at the stored image. `cutout_to_grey` below gets the
                // bytes as they came and has to recognise gzip itself.
                const std::string plain = src.gzipped ? inflate_gzip(*bytes).value_or("") : std::string(*bytes);
                const auto fits = read_fits_image(plain);
                ASSERT_TRUE(fits) << k.key;
                if (src.width) {
                    EXPECT_EQ(fits->width, src.width);
                }
                const auto grey = cutout_to_grey(*bytes);
                ASSERT_TRUE(grey) << k.key;
                EXPECT_EQ(grey->width, CUTOUT_PICTURE_SIZE);
                EXPECT_EQ(grey->height, CUTOUT_PICTURE_SIZE);
                // The plain number pins the picture size, which a comparison with the constant
                // alone would not.
                EXPECT_EQ(grey->pixels.size(), 220u * 220u);
                // A sky image spreads over the grey range: black and white both occur.
                const std::set<int> levels = grey_levels(*grey);
                // A constant image would give a single level, so this shows that the scaling found
                // a range.
                EXPECT_GT(levels.size(), 20u) << k.key;
                ++pictures;
            }
        }
        // Three stamps for each alert: a key added to or dropped from the list fails here.
        EXPECT_EQ(pictures, static_cast<int>(records.size() * 3));
    }
}

TEST(CutoutImage, StampBytesAreBlobsOrZtfRecordsOnly) {
    const Value blob = Value::bytes("abc");
    // A missing result turns into an empty string, which can't equal "abc".
    EXPECT_EQ(cutout_stamp_bytes(blob).value_or(""), "abc");
    EXPECT_EQ(cutout_stamp_bytes(make_map({{"fileName", Value::text("x.fits.gz")}, {"stampData", blob}})).value_or(""),
              "abc");
    EXPECT_FALSE(cutout_stamp_bytes(Value::text("abc")));
    EXPECT_FALSE(cutout_stamp_bytes(Value()));
    // The type decides, not the key: text under `stampData` is refused, and so, in the next check,
    // is a blob one level deeper.
    EXPECT_FALSE(cutout_stamp_bytes(make_map({{"stampData", Value::text("abc")}})));
    EXPECT_FALSE(cutout_stamp_bytes(make_map({{"nested", make_map({{"stampData", blob}})}})));
}

// ---- Scaling -----------------------------------------------------------------------------

TEST(CutoutImage, PercentilesInterpolateBetweenClosestRanks) {
    // 0..99: the 2nd percentile is 1.98 and the 98th 97.02.
    std::vector<double> values(100);
    // Value v lies at index 99 - v, and `grey_of` looks it up there.
    for (int i = 0; i < 100; ++i) values[static_cast<std::size_t>(99 - i)] = i;  // order does not matter
    const auto g = scale_to_grey(image_of(10, 10, values));
    ASSERT_TRUE(g);
    auto grey_of = [&](double v) { return g->pixels[static_cast<std::size_t>(99 - static_cast<int>(v))]; };
    EXPECT_EQ(grey_of(0), 0);
    EXPECT_EQ(grey_of(1), 0);
    // 48.02 / 95.04 x 255 = 128.8, cut to 128. Likewise 97 gives 254.9 and so 254, while 1 lies
    // below the lower limit and 98 above the upper one.
    EXPECT_EQ(grey_of(50), static_cast<int>((50 - 1.98) / (97.02 - 1.98) * 255));
    EXPECT_EQ(grey_of(97), 254);
    EXPECT_EQ(grey_of(98), 255);
    EXPECT_EQ(grey_of(99), 255);
}

TEST(CutoutImage, EqualPercentilesFallBackToMinimumAndMaximumAndAConstantImageIsBlack) {
    // Sorted, this is one 0, 98 fives and one 10. Both percentiles fall on a five, so the limits
    // become 0 and 10.
    std::vector<double> values(100, 5.0);
    values[3] = 0;
    values[77] = 10;
    const auto g = scale_to_grey(image_of(10, 10, values));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->pixels[3], 0);
    EXPECT_EQ(g->pixels[77], 255);
    EXPECT_EQ(g->pixels[0], 127);  // 0.5 x 255, cut to its integer part

    // Here minimum and maximum are equal too, which leaves no range to divide by.
    const auto flat = scale_to_grey(image_of(3, 5, std::vector<double>(15, 42.0)));
    ASSERT_TRUE(flat);
    EXPECT_EQ(grey_levels(*flat), std::set<int>{0});
}

TEST(CutoutImage, InfinitiesAreWhiteAndBlackAndNotANumberIsBlack) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    // The limits come from the finite values 0, 1 and 2 alone: 0.04 and 1.96. So 1 gives 0.96 /
    // 1.92 x 255 = 127.5, cut to 127.
    const auto g = scale_to_grey(image_of(6, 1, {inf, -inf, nan, 0, 1, 2}));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->pixels, (std::vector<std::uint8_t>{255, 0, 0, 0, 127, 255}));
    // Only non-finite pixels: no picture.
    EXPECT_FALSE(scale_to_grey(image_of(3, 1, {inf, -inf, nan})));
    // Values so far apart that their difference overflows still scale into 0..255.
    const auto wide = scale_to_grey(image_of(3, 1, {-1.7e308, 0, 1.7e308}));
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->pixels.front(), 0);
}

// ---- Resizing ----------------------------------------------------------------------------

TEST(CutoutImage, NearestNeighbourResizeRepeatsPixelsWithoutSmoothing) {
    struct Case {
        int width, height;
    };
    // Enlarging by an uneven factor, different factors for the two sides, shrinking one side while
    // stretching the other, and a single pixel.
    for (const Case& c : {Case{63, 63}, Case{50, 100}, Case{300, 7}, Case{1, 1}}) {
        GreyImage src;
        src.width = c.width;
        src.height = c.height;
        // Neighbours differ by 7 across and 13 down, so a result shifted by one pixel is noticed.
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) src.pixels.push_back(static_cast<std::uint8_t>((x * 7 + y * 13) % 256));
        const GreyImage out = resize_nearest(src, 220, 220);
        ASSERT_EQ(out.pixels.size(), 220u * 220u);
        for (int y = 0; y < 220; ++y)
            for (int x = 0; x < 220; ++x) {
                // The source pixel under the target pixel's centre.
                const int sx = static_cast<int>((x + 0.5) * c.width / 220), sy = static_cast<int>((y + 0.5) * c.height / 220);
                // For a width of 63, x = 219 gives 219.5 x 63 / 220 = 62.9 and so column 62, the
                // last one: the index stays inside the source.
                ASSERT_EQ(out.pixels[static_cast<std::size_t>(y * 220 + x)],
                          src.pixels[static_cast<std::size_t>(sy * c.width + sx)])
                    << c.width << "x" << c.height << " at " << x << "," << y;
            }
    }
    // 63 -> 220: every source pixel becomes a block of 3 or 4 repeats, corners included.
    GreyImage src{63, 63, std::vector<std::uint8_t>(63 * 63, 0)};
    src.pixels[0] = 255;
    const GreyImage out = resize_nearest(src, 220, 220);
    EXPECT_EQ(out.pixels[0], 255);
    // 2.5 x 63 / 220 = 0.7 is still source pixel 0; for 4 below, 4.5 x 63 / 220 = 1.3 is already
    // pixel 1.
    EXPECT_EQ(out.pixels[2 * 220 + 2], 255);
    EXPECT_EQ(out.pixels[4 * 220 + 4], 0);
}

// ---- Whole road and hostile input ---------------------------------------------------------

TEST(CutoutImage, PlainAndGzippedFitsGiveTheSamePictureWithRowZeroOnTop) {
    std::vector<double> values(5 * 4, 0.0);
    // Five of the 20 values are 100, enough to put the 98th percentile at 100 and the 2nd at 0, so
    // the rows come out fully white and black.
    for (int x = 0; x < 5; ++x) values[static_cast<std::size_t>(x)] = 100;  // first stored row bright
    const std::string fits = fits_image(5, 4, values);
    const auto plain = cutout_to_grey(fits, 20);
    const auto zipped = cutout_to_grey(gzip(fits), 20);
    ASSERT_TRUE(plain && zipped);
    EXPECT_EQ(plain->pixels, zipped->pixels);
    // The first stored row stays on top; the picture isn't flipped.
    EXPECT_EQ(plain->pixels[0], 255);                 // top row
    EXPECT_EQ(plain->pixels[19 * 20 + 19], 0);        // bottom row
}

TEST(CutoutImage, DamagedOrHostileBytesGiveNoPicture) {
    // One header block and 48 x 8 = 384 bytes of data, padded to 5760 bytes in all.
    const std::string good = fits_image(8, 6, std::vector<double>(48, 1.5));
    // The cuts below start from this file, so they prove something only if it gives a picture when
    // whole.
    ASSERT_TRUE(cutout_to_grey(good));
    // Claims 10^10 pixels of 8 bytes with no data behind them. The count doesn't fit in 32 bits,
    // and memory must not be reserved on the header's word.
    const std::string header_only_huge = fits_header({kw("SIMPLE", "T"), kw("BITPIX", "-64"), kw("NAXIS", "2"),
                                                      kw("NAXIS1", "100000"), kw("NAXIS2", "100000")});
    const std::string one_side_huge = fits_header({kw("SIMPLE", "T"), kw("BITPIX", "8"), kw("NAXIS", "2"),
                                                   kw("NAXIS1", "20000000"), kw("NAXIS2", "1")});
    // All 4 x 4 x 2 = 32 bytes are there, so missing data can't be the reason for refusing it. The
    // negative axis and the unknown BITPIX below get a data block for the same reason.
    const std::string three_d = fits_header({kw("SIMPLE", "T"), kw("BITPIX", "8"), kw("NAXIS", "3"), kw("NAXIS1", "4"),
                                             kw("NAXIS2", "4"), kw("NAXIS3", "2")}) +
                                pad_block(std::string(32, '\1'), '\0');
    const std::string no_data = fits_header({kw("SIMPLE", "T"), kw("BITPIX", "8"), kw("NAXIS", "0")});
    const std::string negative = fits_header({kw("SIMPLE", "T"), kw("BITPIX", "8"), kw("NAXIS", "2"),
                                              kw("NAXIS1", "-4"), kw("NAXIS2", "4")}) +
                                 pad_block(std::string(16, '\1'), '\0');
    const std::string bad_bitpix = fits_header({kw("SIMPLE", "T"), kw("BITPIX", "12"), kw("NAXIS", "2"),
                                                kw("NAXIS1", "4"), kw("NAXIS2", "4")}) +
                                   pad_block(std::string(16, '\1'), '\0');
    // 36 cards fill one block exactly, leaving no blanks where an END could be looked for. The
    // first is then replaced by SIMPLE, so the file still begins as FITS.
    std::string no_end;
    for (int i = 0; i < 36; ++i) no_end += card(kw("COMMENT", "'x'"));
    no_end = card(kw("SIMPLE", "T")) + no_end.substr(80);

    // A valid image followed by zeros to 1 MiB past the cap: a reader that stopped at the cap and
    // used what it had would find a picture.
    std::string bomb_data(CUTOUT_MAX_INFLATED_BYTES + (1u << 20), '\0');
    std::memcpy(bomb_data.data(), good.data(), good.size());
    const std::string bomb = gzip(bomb_data);
    bomb_data = {};
    const std::string zipped = gzip(good);

    struct Case {
        const char* what;
        std::string bytes;
    };
    // Binary strings with a zero byte need their length given, or they would end at that byte. The
    // "one byte short" case cuts at 3263, one before the last data byte; the padding after the
    // data isn't touched.
    const std::vector<Case> cases{
        {"empty", ""},
        {"text", "hello, not a FITS file"},
        {"one block of blanks", std::string(2880, ' ')},
        {"header only, data missing", good.substr(0, 2880)},
        {"data cut short", good.substr(0, 2880 + 100)},
        {"one byte short", good.substr(0, 2880 + 48 * 8 - 1)},
        {"cut inside the header", good.substr(0, 1000)},
        {"header of a 100000 x 100000 image", header_only_huge},
        {"one side beyond the cap", one_side_huge},
        {"three axes", three_d},
        {"no data unit", no_data},
        {"negative axis", negative},
        {"unknown BITPIX", bad_bitpix},
        {"no END card", pad_block(no_end, ' ')},
        {"gzip magic only", std::string("\x1f\x8b", 2)},
        {"gzip truncated", zipped.substr(0, zipped.size() / 2)},
        {"gzip corrupted", std::string("\x1f\x8b\x08\x00", 4) + std::string(100, '\x55')},
        {"gzip bomb beyond the cap", bomb},
    };
    for (const Case& c : cases) EXPECT_FALSE(cutout_to_grey(c.bytes)) << c.what;

    // A real LSST stamp: a 30 x 30 primary image (header block, 3600 bytes of data) and
    // extensions after it. Cut anywhere before the primary's data ends: no picture; after
    // that, the primary image is whole.
    PELORN_REQUIRE_FIXTURES();
    // `at` throws on an empty file, which fails the test, instead of reading past the end.
    const auto records = read_avro_file(test::fixtures_dir() / "lsst-transfer-avro" / "part-2-918301.avro").records;
    const std::string stamp(cutout_stamp_bytes(records.at(0).get("cutoutScience")).value_or(""));
    ASSERT_EQ(stamp.size(), 34560u);
    // 2880 + 3600 = 6480, the end of the pixels without the padding up to 8640.
    const std::size_t primary_end = 2880 + 30 * 30 * 4;
    // 5760 is a block boundary inside the data, and the last cut lacks a single byte.
    for (std::size_t cut : {std::size_t{2880}, std::size_t{2881}, std::size_t{5760}, primary_end - 1})
        EXPECT_FALSE(cutout_to_grey(stamp.substr(0, cut))) << cut;
    // The first cut shows that the padding isn't needed, the last one ends among the extensions.
    for (std::size_t cut : {primary_end, std::size_t{8640}, std::size_t{20000}})
        EXPECT_TRUE(cutout_to_grey(stamp.substr(0, cut))) << cut;
    // The same for a gzipped ZTF stamp cut before its end.
    const auto ztf = read_avro_file(test::fixtures_dir() / "ztf-transfer-avro" / "part-3-305711.avro").records;
    const std::string zstamp(cutout_stamp_bytes(ztf.at(0).get("cutoutScience")).value_or(""));
    const std::string zfits = inflate_gzip(zstamp).value_or("");
    ASSERT_GT(zfits.size(), 2880u);
    // Compressed again after the cut, so the gzip layer is whole and the FITS data alone is short.
    // The cuts stay at least one block from the end, since a loss of padding alone would still
    // leave a picture.
    for (std::size_t cut = 2880; cut + 2880 <= zfits.size(); cut += 1440)
        EXPECT_FALSE(cutout_to_grey(gzip(zfits.substr(0, cut)))) << cut;
    // Now the compressed bytes are cut. A gzip trailer is 8 bytes, so taking off 9 also removes
    // the last byte of the compressed data.
    for (std::size_t cut : {zstamp.size() / 3, zstamp.size() - 9}) EXPECT_FALSE(cutout_to_grey(zstamp.substr(0, cut))) << cut;
}

TEST(CutoutImage, InflateRoundTripsAndStopsAtItsCap) {
    const std::string data(300000, 'x');
    EXPECT_EQ(inflate_gzip(gzip(data)).value_or(""), data);
    // One byte over the cap gives no result at all, not a shortened one; a size equal to the cap,
    // as in the next check, is allowed.
    EXPECT_FALSE(inflate_gzip(gzip(data), 299999));
    EXPECT_EQ(inflate_gzip(gzip(data), 300000).value_or(""), data);
    // The "?" tells a failure apart from an empty result, which is valid here.
    EXPECT_EQ(inflate_gzip(gzip("")).value_or("?"), "");
}

}  // namespace
}  // namespace pelorn
