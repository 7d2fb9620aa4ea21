// An Avro object container file, as a Data Transfer extract in Avro holds them.
#include "model/avro_decoder.h"
#include "model/data_transfer_row.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelorn;
    try {
        AvroContainer file = read_avro_container(fuzz::input(data, size));
        for (const Value& record : file.records) {
            extract_data_transfer_row(record, "ftransfer_lsst_fuzz");
            fuzz::touch(record);
        }
    } catch (const AvroDecodeError&) {
    }
    return 0;
}
