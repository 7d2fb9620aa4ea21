#pragma once
// The broker's sample alerts as row messages for the window's event pump, shared by the
// pump and soak benchmarks: each copy with a source identifier of its own, so that the
// table's duplicate check keeps it.

#include <QString>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/alert_copies.h"
#include "model/alert_row.h"
#include "model/avro_decoder.h"
#include "model/value.h"
#include "ui/dialogs.h"

namespace pelorn::bench {

struct Sample {
    std::string survey;
    AlertRow row;
    Value alert;
    std::vector<std::string> id_path;  // where its source identifier lives
};

inline std::vector<std::string> id_path_of(const Value& alert) {
    if (alert.get("diaSourceId").is_int()) return {"diaSourceId"};
    if (alert.get("diaSource").get("diaSourceId").is_int()) return {"diaSource", "diaSourceId"};
    if (alert.get("candid").is_int()) return {"candid"};
    return {"candidate", "candid"};
}

inline Value fresh_alert(const Sample& s, std::int64_t id) {
    return with_member(s.alert, s.id_path, 0, Value::integer(id));
}

inline std::vector<Sample> samples_from(const std::filesystem::path& folder) {
    const std::pair<const char*, const char*> sources[] = {{"ztf-transfer-avro/part-3-305711.avro", "ztf"},
                                                           {"lsst-transfer-avro/part-2-918301.avro", "lsst"}};
    std::vector<Sample> out;
    for (const auto& [file, survey] : sources)
        for (const Value& alert : read_avro_file(folder / file).records)
            out.push_back({survey, extract_alert_row(alert, "bench", survey), alert, id_path_of(alert)});
    return out;
}

// Boxes would stop the pump; the benchmarks have none to answer.
class NoDialogs : public Dialogs {
public:
    void show_error(QWidget*, const QString&, const QString&) override {}
    void show_info(QWidget*, const QString&, const QString&) override {}
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
};

}  // namespace pelorn::bench
