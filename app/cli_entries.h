#pragma once
// The entries of one command-line survey result, kept out of memory. The result file
// lists every entry twice and the report walks them twice, so each source gives entry i
// again whenever asked: stream entries are spooled to a temporary file as they arrive
// and read back; Data Transfer entries pair the row built at load with the record
// decoded again from its file's Parquet bytes.

#include <cstddef>
#include <memory>
#include <string>

#include "model/value.h"
#include "model/value_spool.h"
#include "report/report_entry.h"
#include "transfer/data_transfer_folder.h"

namespace pelorn {

// An entry as the result file writes it: "row", "raw_alert", "survey".
Value cli_entry_value(const ReportEntry& entry);

class SpooledEntries final : public ReportEntrySource {
public:
    explicit SpooledEntries(std::string survey) : survey_(std::move(survey)) {}
    // Throws std::filesystem::filesystem_error when the temporary file cannot be made or
    // written.
    void append(const AlertRow& row, const RawAlert& raw_alert);
    std::size_t size() const override { return spool_ ? spool_->size() : 0; }
    ReportEntry entry(std::size_t index) const override;

private:
    std::string survey_;
    std::unique_ptr<ValueSpool> spool_;  // made with the first entry
};

class DataTransferEntries final : public ReportEntrySource {
public:
    explicit DataTransferEntries(DataTransferFolder folder) : folder_(std::move(folder)) {}
    std::size_t size() const override { return folder_.rows.size(); }
    // Throws std::runtime_error when the record cannot be decoded.
    ReportEntry entry(std::size_t index) const override;

private:
    DataTransferFolder folder_;
};

}  // namespace pelorn
