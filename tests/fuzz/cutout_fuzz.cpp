// Cutout stamps: any bytes, gzipped or plain FITS, become a grey picture or none; the
// picture always has the size asked for.
#include "tests/fuzz/fuzz_support.h"
#include "ui/cutout_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto picture = pelorn::cutout_to_grey(pelorn::fuzz::input(data, size));
    if (picture && (picture->width != pelorn::CUTOUT_PICTURE_SIZE || picture->height != pelorn::CUTOUT_PICTURE_SIZE ||
                    picture->pixels.size() != static_cast<std::size_t>(picture->width) * picture->height))
        __builtin_trap();
    return 0;
}
