// One Parquet file of a Data Transfer folder: read with the fields the row builder asks
// for, then every record in full, as the raw-data view and extra columns read them.
#include <stdexcept>

#include "model/data_transfer_row.h"
#include "tests/fuzz/fuzz_support.h"
#include "transfer/parquet_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelorn;
    static const std::vector<std::string> fields{"diaSourceId", "diaSource.ra", "diaSource.dec",
                                                 "diaSource.midpointMjdTai", "ssSource.designation", "pred"};
    try {
        auto file = ParquetRecordFile::from_bytes(std::string(fuzz::input(data, size)), nullptr, &fields,
                                                  [](const RawAlert& partial) {
                                                      extract_data_transfer_row(partial, "ftransfer_lsst_fuzz");
                                                  });
        // As the window's folder load reads it: with each row's class text, settled from
        // the statistics and the definition levels where they can.
        RowPass pass;
        pass.fields = &fields;
        pass.class_text = true;
        std::size_t classes = 0;
        pass.each_row = [&classes](const RawAlert& partial, ObjectClassText* text) {
            fuzz::touch(partial);
            if (text)
                for (bool found : text->keyword_classes()) classes += found;
        };
        ParquetRecordFile::from_bytes(std::string(fuzz::input(data, size)), nullptr, pass);
        if (classes > 5 * file.num_rows()) __builtin_trap();  // five keyword classes a row at most
        for (std::size_t r = 0; r < file.num_rows() && r < 64; ++r) {
            fuzz::touch(file.record(r, RecordDetail::for_rows));
            fuzz::touch(file.record(r));
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
