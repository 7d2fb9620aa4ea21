// Fuzz harness: any request body the callback server may receive goes through the same
// decoding; it may be refused, never crash.
//   scripts/fuzz samp_call_fuzz

#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/samp/samp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        pelorn::decode_samp_call_xml(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const pelorn::SampDecodeError&) {
    }
    return 0;
}
