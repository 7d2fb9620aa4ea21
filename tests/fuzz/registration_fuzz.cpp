// The broker's registration file (~/.finkclient/<survey>_credentials.yml).
#include "stream/connection_settings.h"
#include "stream/fink_client.h"
#include "stream/fink_credentials.h"
#include "tests/fuzz/fuzz_support.h"

// Parses the bytes as a registration, then normalises it with a fallback server. FinkClientError
// is the accepted way to refuse input; another exception escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelorn;
    try {
        Value creds = parse_fink_credentials(std::string(fuzz::input(data, size)), "ztf_credentials.yml");
        fuzz::touch(normalize_credentials(creds, "fallback:9092"));
    } catch (const FinkClientError&) {
    }
    return 0;
}
