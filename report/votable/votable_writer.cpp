/*
 * Streams typed table rows into a VOTable document through Qt's XML writer, and from there into an
 * atomic file writer. The XML writer's output collects in a memory buffer; the table writer checks
 * for errors at set points and passes the buffer on once it is large enough. The header with its
 * fields is written by begin(), each row by row(), and finish() closes the elements and commits
 * the file. Texts are checked on the way so that characters XML cannot hold are replaced before
 * they reach the XML writer.
 */
#include "report/votable/votable_writer.h"

#include <QIODevice>
#include <QString>
#include <QXmlStreamWriter>

#include <stdexcept>
#include <string>

#include "model/atomic_file.h"
#include "model/json.h"

namespace pelorn {

namespace {

constexpr std::size_t kPieceBytes = 1u << 20;

// The XML writer's device: gathers its small writes and hands them to the atomic writer
// a megabyte at a time.
class AtomicFileDevice final : public QIODevice {
public:
    explicit AtomicFileDevice(const std::filesystem::path& target) : file_(target) {
        open(QIODevice::WriteOnly);
        buffer_.reserve(kPieceBytes + 4096);
    }

    // Output only ever goes forward, so the device offers no seeking.
    bool isSequential() const override { return true; }

    // Hands on a full piece; throws what the atomic writer throws.
    void pass_on() {
        if (buffer_.size() < kPieceBytes) return;
        file_.write(buffer_);
        buffer_.clear();
    }
    // Writes the remainder that never filled a piece; without this step the end of the document
    // would be missing from the committed file.
    void commit() {
        if (!buffer_.empty()) file_.write(buffer_);
        buffer_.clear();
        file_.commit();
    }

protected:
    qint64 readData(char*, qint64) override { return -1; }
    // Only gathers bytes and reports them as written. The file is touched in pass_on() and
    // commit(), so an exception from the file writer is thrown to our own code and doesn't have to
    // travel through Qt's.
    qint64 writeData(const char* data, qint64 size) override {
        buffer_.append(data, static_cast<std::size_t>(size));
        return size;
    }

private:
    AtomicFileWriter file_;
    std::string buffer_;
};

// Printable ASCII needs no checking (most cells, and every number).
bool plain_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) return false;
    return true;
}

// Valid UTF-8 with every character XML 1.0 forbids replaced by U+FFFD.
QString xml_text(std::string_view text) {
    std::string clean = sanitize_utf8(text);
    QString s = QString::fromUtf8(clean.data(), static_cast<qsizetype>(clean.size()));
    // Goes over UTF-16 units. Characters above U+FFFF are stored as surrogate pairs, which none of
    // the conditions match, so they pass unchanged. "a", 0x01, "b" becomes "a", U+FFFD, "b".
    for (QChar& c : s) {
        char16_t u = c.unicode();
        if ((u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0D) || u == 0xFFFE || u == 0xFFFF) c = QChar(0xFFFD);
    }
    return s;
}

// VOTable 1.4's char holds ASCII only; texts beyond it go in unicodeChar.
const char* datatype(const ExportColumn& c) {
    switch (c.type) {
    case ExportType::integer: return "long";
    case ExportType::real: return "double";
    case ExportType::text: return c.ascii ? "char" : "unicodeChar";
    }
    return "char";
}

class VotableTableWriter final : public TableExportSink {
public:
    explicit VotableTableWriter(const std::filesystem::path& target) : device_(target), xml_(&device_) {}

    void begin(const std::vector<ExportColumn>& columns, std::size_t rows) override {
        columns_ = columns;
        xml_.setAutoFormatting(true);
        xml_.setAutoFormattingIndent(1);
        xml_.writeStartDocument();
        // Attributes and namespaces belong to the element just started, so they must be written
        // before any text or child element.
        xml_.writeStartElement("VOTABLE");
        xml_.writeAttribute("version", "1.4");
        xml_.writeDefaultNamespace("http://www.ivoa.net/xml/VOTable/v1.3");
        // Declared ahead of schemaLocation, which then uses the prefix "xsi"; otherwise Qt would
        // make up a prefix of its own.
        xml_.writeNamespace("http://www.w3.org/2001/XMLSchema-instance", "xsi");
        xml_.writeAttribute("http://www.w3.org/2001/XMLSchema-instance", "schemaLocation",
                            "http://www.ivoa.net/xml/VOTable/v1.3 http://www.ivoa.net/xml/VOTable/v1.4");
        xml_.writeStartElement("RESOURCE");
        xml_.writeAttribute("type", "results");
        xml_.writeStartElement("TABLE");
        xml_.writeAttribute("name", "pelorn_results");
        // Stands in front of the rows, so the count must be known before the first one is written.
        xml_.writeAttribute("nrows", QString::number(static_cast<qulonglong>(rows)));
        xml_.writeTextElement("DESCRIPTION", "Pelorn results table");
        for (const ExportColumn& c : columns_) {
            xml_.writeStartElement("FIELD");
            xml_.writeAttribute("name", xml_text(c.key));
            xml_.writeAttribute("datatype", datatype(c));
            // Text fields hold strings of varying length; numbers are single values and get no
            // array size.
            if (c.type == ExportType::text) xml_.writeAttribute("arraysize", "*");
            if (!c.ucd.empty()) xml_.writeAttribute("ucd", xml_text(c.ucd));
            if (!c.unit.empty()) xml_.writeAttribute("unit", xml_text(c.unit));
            if (c.timestamp) xml_.writeAttribute("xtype", "timestamp");
            xml_.writeTextElement("DESCRIPTION", xml_text(c.description));
            xml_.writeEndElement();
        }
        xml_.writeStartElement("DATA");
        xml_.writeStartElement("TABLEDATA");
        // Rows one a line, without indentation: a million of them.
        xml_.setAutoFormatting(false);
        check();
    }

    // Cells are matched to the columns by position: a row that is too short is filled up with
    // nulls, and cells beyond the last column are ignored. A null gives an empty TD.
    void row(const std::vector<ExportCell>& cells) override {
        xml_.writeCharacters("\n");
        xml_.writeStartElement("TR");
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            const ExportCell& cell = i < cells.size() ? cells[i] : kNull;
            xml_.writeStartElement("TD");
            switch (cell.kind) {
            case ExportCell::Kind::null: break;
            case ExportCell::Kind::integer:
                if (columns_[i].type == ExportType::real)
                    xml_.writeCharacters(QString::number(static_cast<double>(cell.integer), 'g', 17));
                else
                    xml_.writeCharacters(QString::number(cell.integer));
                break;
            case ExportCell::Kind::real:
            case ExportCell::Kind::text:
                // Reals are written from their text as well, so "1.50" stays "1.50". The plain
                // case skips sanitizing and conversion; the XML writer still escapes characters
                // such as "<" and "&".
                if (plain_ascii(cell.text))
                    xml_.writeCharacters(QLatin1String(cell.text.data(), static_cast<qsizetype>(cell.text.size())));
                else
                    xml_.writeCharacters(xml_text(cell.text));
                break;
            }
            xml_.writeEndElement();
        }
        xml_.writeEndElement();
        // Checking once in 256 rows keeps the cost per row low; in between, the buffer may grow
        // past the size reserved for it.
        if (++since_check_ >= 256) {
            since_check_ = 0;
            check();
        }
    }

    void finish() override {
        xml_.writeCharacters("\n");
        // Formatting was off for the rows; turning it on again puts the closing tags on lines of
        // their own.
        xml_.setAutoFormatting(true);
        xml_.writeEndElement();  // TABLEDATA
        xml_.writeEndElement();  // DATA
        xml_.writeEndElement();  // TABLE
        xml_.writeEndElement();  // RESOURCE
        xml_.writeEndDocument();
        // Must come before the commit: if the XML writer has failed, this throws and the target is
        // not replaced.
        check();
        device_.commit();
    }

private:
    // Passes the gathered bytes on; a failure to write throws here.
    void check() {
        if (xml_.hasError()) throw std::runtime_error("Cannot write the VOTable: the XML writer failed");
        device_.pass_on();
    }

    static inline const ExportCell kNull{};
    // Declared before `xml_`, which holds a pointer to it: the device is built first and destroyed
    // last.
    AtomicFileDevice device_;
    QXmlStreamWriter xml_;
    std::vector<ExportColumn> columns_;
    std::size_t since_check_ = 0;
};

}  // namespace

std::unique_ptr<TableExportSink> make_votable_table_writer(const std::filesystem::path& target) {
    return std::make_unique<VotableTableWriter>(target);
}

}  // namespace pelorn
