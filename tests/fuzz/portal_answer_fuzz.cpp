// An answer of the broker's LSST portal: decoded, then searched for the batch id, the
// topic name and the texts of the batch log.
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "tests/fuzz/fuzz_support.h"
#include "transfer/data_transfer_job.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelorn;
    nlohmann::ordered_json answer;
    try {
        answer = decode_portal_json(std::string(fuzz::input(data, size)));
    } catch (const std::runtime_error&) {
        return 0;
    }
    _find_batch_id(answer);
    _find_first_string(answer, "ftransfer_");
    _collect_strings(answer);
    return 0;
}
