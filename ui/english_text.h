#pragma once
// Log texts in English: a few legacy German phrases (some with umlauts lost to "?")
// still reach the log, and every log line passes through one translation before it is
// time-stamped. Plain C++, so the translation can be tested and fuzzed alone.

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

namespace pelorn {

using TextReplacement = std::pair<std::string_view, std::string_view>;

// Repairs of damaged characters, applied first, in order.
inline constexpr std::array<TextReplacement, 4> MOJIBAKE_REPLACEMENTS{{
    {"??", "?"},
    {"Pr??fung", "Pr?fung"},
    {"zus??tzlicher", "zus?tzlicher"},
    {"f??r", "f?r"},
}};

// German phrase -> English phrase, in order; sentences come before the words they contain.
inline constexpr std::array<TextReplacement, 35> ENGLISH_REPLACEMENTS{{
    {"Bereit", "Ready"},
    {"Hinweis", "Note"},
    {"Logdatei", "Log file"},
    {"Alle Spalten wurden eingeblendet.", "All columns are visible."},
    {"Spalte eingeblendet", "Column shown"},
    {"Spalte ausgeblendet", "Column hidden"},
    {"Dubletten ausgeblendet", "Duplicates hidden"},
    {"Trefferliste sichtbar gestellt; das Log bleibt darunter verschiebbar.",
     "Result list is visible; the log remains movable below it."},
    {"Automatisches Laden des neuesten Data-Transfers", "Automatically loading the latest Data Transfer"},
    {"Data-Transfer laden", "Loading Data Transfer"},
    {"Data-Transfer geladen", "Data Transfer loaded"},
    {"Data-Transfer-Ordner", "Data Transfer folder"},
    {"Parquet-Dateien", "Parquet files"},
    {"Nicht gelesene Dateien", "Unread files"},
    {"Data-Transfer l?uft bereits.", "Data Transfer is already running."},
    {"Data-Transfer-Job wird erzeugt", "Creating Data Transfer job"},
    {"Data-Transfer fehlgeschlagen", "Data Transfer failed"},
    {"Stop-Signal gesendet.", "Stop signal sent."},
    {"LSST-Data-Transfer l?uft bereits; ich warte auf dessen Ergebnis.",
     "LSST Data Transfer is already running; waiting for its result."},
    {"l?uft", "running"},
    {"Treffer", "hits"},
    {"Fertig", "Done"},
    {"Grenzhelligkeit", "Magnitude limit"},
    {"Zeitraum", "Time range"},
    {"alle Objektklassen", "all object classes"},
    {"keine", "none"},
    {"?ber Spalte", "using column"},
    {"Unbehandelter GUI-Fehler", "Unhandled GUI error"},
    {"Fehler beim Laden vorhandener Daten", "Error while loading existing data"},
    {"Lade vorhandenen Data-Transfer", "Loading existing Data Transfer"},
    {"Lade Data-Transfer", "Loading Data Transfer"},
    {"Kafka-Pollintervall ?berschritten; Abfrage bitte erneut starten. Intervall wurde erh?ht.",
     "Kafka poll interval exceeded; please start the query again. The interval has been increased."},
    {"MAX_POLL_EXCEEDED wird k?nftig durch ein h?heres max.poll.interval.ms entsch?rft.",
     "MAX_POLL_EXCEEDED is mitigated by a higher max.poll.interval.ms value."},
    // Still sent in German by the stream worker's limit status and the Data Transfer hint.
    {"Limit erreicht bei", "Limit reached for"},
    {"Lokaler LSST-Data-Transfer vorhanden", "Local LSST Data Transfer available"},
}};

// `text` with every repair and then every translation applied: each pair replaces all
// occurrences left to right without overlaps, case-sensitive, also inside longer words.
std::string english_text(std::string_view text);

// One log entry: "%Y-%m-%d %H:%M:%S" in UTC, two blanks, the translated text, a line end.
// Line breaks inside the text give further lines without a time stamp.
std::string log_line(std::string_view text, std::chrono::system_clock::time_point when);

// The UTC time as "%Y-%m-%d %H:%M:%S" (log lines) and "... UTC" (recorded times).
std::string utc_timestamp(std::chrono::system_clock::time_point when);
std::string utc_timestamp_with_zone(std::chrono::system_clock::time_point when);

}  // namespace pelorn
