// Fuzz harness: any request body the callback server may receive goes through the same
// decoding; it may be refused, never crash.
//   cmake -DPELORN_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ ... && build/tests/samp_call_fuzz tests/fuzz/samp_call_corpus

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
