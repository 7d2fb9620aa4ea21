#pragma once
// The raw data window: one alert as indented JSON, read-only, with a copy to the
// clipboard. Modal: the program's other windows take no input while it is open.

#include <QDialog>
#include <QString>

#include <functional>
#include <string>

#include "model/value.h"

class QPlainTextEdit;
class QPushButton;

namespace pelorn {

// The window's text: the alert as JSON indented by 2, or why it could not be written.
std::string raw_data_payload_text(const Value& alert);

class RawDataWindow : public QDialog {
    Q_OBJECT
public:
    // `log` receives the copy's log line.
    RawDataWindow(const Value& alert, std::function<void(const std::string&)> log, QWidget* parent = nullptr);

    const QString& payload() const { return payload_; }
    QPlainTextEdit* text_area() const { return text_; }
    QPushButton* copy_button() const { return copy_; }
    QPushButton* close_button() const { return close_; }

    // Empties the clipboard and puts the payload text in it; logs how that went.
    void copy_payload();

private:
    QString payload_;
    std::function<void(const std::string&)> log_;
    QPlainTextEdit* text_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* close_ = nullptr;
};

}  // namespace pelorn
