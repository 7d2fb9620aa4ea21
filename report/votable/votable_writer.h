#pragma once
// The table export as a VOTable 1.4 document (TABLEDATA), written with Qt's
// QXmlStreamWriter. This is the one writer that needs Qt (Core only), so it sits in a
// small library of its own beside the core: the window links it, and the program hands
// it to the command-line mode.
//
// Texts from alerts can hold anything; what XML 1.0 cannot carry (control characters
// other than tab, line feed and carriage return; invalid UTF-8) becomes U+FFFD, so every
// export parses.

#include <filesystem>
#include <memory>

#include "report/table_export.h"

namespace pelorn {

std::unique_ptr<TableExportSink> make_votable_table_writer(const std::filesystem::path& target);

}  // namespace pelorn
