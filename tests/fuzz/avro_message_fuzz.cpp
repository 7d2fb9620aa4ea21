// One message of the live stream: the writer schema (the message key), a NUL byte, and
// the schemaless datum (the message value). The decoded alert becomes a table row.
#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelorn;
    std::string_view in = fuzz::input(data, size);
    std::size_t cut = in.find('\0');
    if (cut == std::string_view::npos) return 0;
    try {
        Value alert = decode_avro_message(in.substr(0, cut), in.substr(cut + 1));
        AlertRow row = extract_alert_row(alert, "fink_sso_ztf_candidates_ztf", "ztf");
        is_asteroid_like(alert, "fink_sso_ztf_candidates_ztf");
        extract_alert_row(alert, "fink_sso_lsst", "lsst");
        fuzz::touch(alert);
    } catch (const AvroDecodeError&) {
    }
    return 0;
}
