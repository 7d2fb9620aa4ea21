/*
 * Turns a stream of table rows into a Snappy-compressed Parquet file that takes its target's place
 * only at the end. The sink gathers cells in one Arrow builder per column, and each full batch
 * becomes a table handed to the Parquet writer, whose bytes pass through a small stream adapter to
 * the atomic file writer. Calls must come as begin(), then row() for each entry, then finish().
 * Arrow reports errors as statuses, which are turned into exceptions here.
 */
#include "report/parquet_table_writer.h"

#include <arrow/api.h>
#include <arrow/io/interfaces.h>
#include <parquet/arrow/writer.h>

#include <stdexcept>

#include "model/atomic_file.h"

namespace pelorn {

namespace {

// Arrow's output stream onto the atomic writer; Arrow buffers its pages itself.
class AtomicOutputStream final : public arrow::io::OutputStream {
public:
    explicit AtomicOutputStream(const std::filesystem::path& target) : file_(target) {}

    // Exceptions must not travel through Arrow's code, so a failed write becomes an IOError
    // status, which check() later turns back into an exception with the same message inside.
    arrow::Status Write(const void* data, int64_t nbytes) override {
        try {
            file_.write(std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(nbytes)));
        } catch (const std::exception& e) {
            return arrow::Status::IOError(e.what());
        }
        // Advances only after a successful write: Parquet takes the offsets it stores in the file
        // from Tell(), so this must match the bytes handed on.
        position_ += nbytes;
        return arrow::Status::OK();
    }
    // Closing only sets the flag; the file is put in place by commit() alone.
    arrow::Status Close() override {
        closed_ = true;
        return arrow::Status::OK();
    }
    arrow::Result<int64_t> Tell() const override { return position_; }
    bool closed() const override { return closed_; }

    void commit() { file_.commit(); }

private:
    AtomicFileWriter file_;
    int64_t position_ = 0;
    bool closed_ = false;
};

void check(const arrow::Status& status, const char* what) {
    if (!status.ok()) throw std::runtime_error(std::string(what) + ": " + status.ToString());
}

class ParquetTableWriter final : public TableExportSink {
public:
    explicit ParquetTableWriter(const std::filesystem::path& target)
        : stream_(std::make_shared<AtomicOutputStream>(target)) {}

    void begin(const std::vector<ExportColumn>& columns, std::size_t) override {
        columns_ = columns;
        arrow::FieldVector fields;
        for (const ExportColumn& c : columns) {
            // Keys and values are pushed in pairs because Arrow needs both lists to be equally
            // long.
            std::vector<std::string> keys{"description"}, values{c.description};
            if (!c.ucd.empty()) keys.push_back("ucd"), values.push_back(c.ucd);
            if (!c.unit.empty()) keys.push_back("unit"), values.push_back(c.unit);
            if (c.timestamp) keys.push_back("format"), values.push_back("ISO 8601 UTC");
            std::shared_ptr<arrow::DataType> type = c.type == ExportType::integer ? arrow::int64()
                                                    : c.type == ExportType::real  ? arrow::float64()
                                                                                  : arrow::utf8();
            // The third argument makes the field nullable, which row() relies on for its
            // AppendNull() calls.
            fields.push_back(arrow::field(c.key, type, true, arrow::key_value_metadata(keys, values)));
            // The builder chosen here must match the column's type, since row() casts builders_[i]
            // by columns_[i].type without a check.
            if (c.type == ExportType::integer)
                builders_.push_back(std::make_unique<arrow::Int64Builder>());
            else if (c.type == ExportType::real)
                builders_.push_back(std::make_unique<arrow::DoubleBuilder>());
            else
                builders_.push_back(std::make_unique<arrow::StringBuilder>());
        }
        schema_ = arrow::schema(fields);
        auto props = parquet::WriterProperties::Builder().compression(parquet::Compression::SNAPPY)->build();
        // The Arrow schema travels in the file: it carries the fields' metadata.
        auto arrow_props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
        auto opened =
            parquet::arrow::FileWriter::Open(*schema_, arrow::default_memory_pool(), stream_, props, arrow_props);
        // Has to come before ValueUnsafe(), which does not look at the status itself.
        check(opened.status(), "Cannot start the Parquet file");
        writer_ = std::move(opened).ValueUnsafe();
    }

    // Every builder gets exactly one value or null per row, so the columns stay equally long;
    // cells beyond the last column are ignored.
    void row(const std::vector<ExportCell>& cells) override {
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            const ExportCell& cell = i < cells.size() ? cells[i] : kNull;
            arrow::Status st;
            switch (columns_[i].type) {
            case ExportType::integer: {
                auto& b = static_cast<arrow::Int64Builder&>(*builders_[i]);
                // A real number in an integer column becomes null rather than being rounded.
                st = cell.kind == ExportCell::Kind::integer ? b.Append(cell.integer) : b.AppendNull();
                break;
            }
            case ExportType::real: {
                auto& b = static_cast<arrow::DoubleBuilder&>(*builders_[i]);
                if (cell.kind == ExportCell::Kind::real) st = b.Append(cell.real);
                else if (cell.kind == ExportCell::Kind::integer) st = b.Append(static_cast<double>(cell.integer));
                else st = b.AppendNull();
                break;
            }
            case ExportType::text: {
                auto& b = static_cast<arrow::StringBuilder&>(*builders_[i]);
                st = cell.kind == ExportCell::Kind::null ? b.AppendNull() : b.Append(cell.text);
                break;
            }
            }
            check(st, "Cannot add a row to the Parquet file");
        }
        // With groups of 16384, 40000 rows go out as 16384, 16384 and, from finish(), 7232.
        if (++pending_ >= PARQUET_EXPORT_ROW_GROUP) flush();
    }

    // The order matters: the last rows, then the Parquet footer written by Close(), then the
    // commit, which an exception in either earlier step prevents.
    void finish() override {
        flush();
        check(writer_->Close(), "Cannot finish the Parquet file");
        stream_->commit();
    }

private:
    void flush() {
        // An export without rows still writes one empty table, while a row count that is an exact
        // multiple of the group size adds no empty group at the end.
        if (!pending_ && wrote_group_) return;
        arrow::ArrayVector arrays;
        for (auto& b : builders_) {
            std::shared_ptr<arrow::Array> a;
            // Finish() also resets the builder, so it can take the next group's rows.
            check(b->Finish(&a), "Cannot build a Parquet column");
            arrays.push_back(std::move(a));
        }
        auto table = arrow::Table::Make(schema_, arrays, static_cast<int64_t>(pending_));
        check(writer_->WriteTable(*table, static_cast<int64_t>(PARQUET_EXPORT_ROW_GROUP)),
              "Cannot write the Parquet file");
        pending_ = 0;
        wrote_group_ = true;
    }

    static inline const ExportCell kNull{};
    std::shared_ptr<AtomicOutputStream> stream_;
    std::vector<ExportColumn> columns_;
    std::shared_ptr<arrow::Schema> schema_;
    std::vector<std::unique_ptr<arrow::ArrayBuilder>> builders_;
    std::unique_ptr<parquet::arrow::FileWriter> writer_;
    std::size_t pending_ = 0;
    bool wrote_group_ = false;
};

}  // namespace

std::unique_ptr<TableExportSink> make_parquet_table_writer(const std::filesystem::path& target) {
    return std::make_unique<ParquetTableWriter>(target);
}

}  // namespace pelorn
