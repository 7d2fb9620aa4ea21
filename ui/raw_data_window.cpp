/*
 * Shows one alert as text and copies it to the clipboard on request. The text is made once, while
 * the window is constructed, and kept in payload_, which feeds both the text area and the
 * clipboard; a later change to the alert does not show. If the alert cannot be serialized, the
 * window still opens and the reason stands in place of the JSON, also for copying.
 */
#include "ui/raw_data_window.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

#include "model/json.h"

namespace pelorn {

// Runs in the window's initialiser list, so an exception not derived from std::exception would
// leave the constructor.
std::string raw_data_payload_text(const Value& alert) {
    try {
        return to_raw_data_json(alert);
    } catch (const std::exception& e) {
        return std::string("Raw data could not be serialized: ") + e.what();
    }
}

RawDataWindow::RawDataWindow(const Value& alert, std::function<void(const std::string&)> log, QWidget* parent)
    : QDialog(parent), payload_(QString::fromStdString(raw_data_payload_text(alert))), log_(std::move(log)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Raw data (JSON)"));
    setWindowModality(Qt::ApplicationModal);
    resize(900, 620);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 0);
    outer->addWidget(new QLabel(QStringLiteral("Original alert payload:"), this), 0, Qt::AlignLeft);
    text_ = new QPlainTextEdit(this);
    text_->setReadOnly(true);
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Room for about 28 lines: a line spacing of 16 and a frame of 1 give 28 * 16 + 2 = 450
    // pixels.
    text_->setMinimumHeight(text_->fontMetrics().lineSpacing() * 28 + 2 * text_->frameWidth());
    text_->setPlainText(payload_);
    outer->addWidget(text_, 1);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 4, 0, 4);  // with the outer margins: 8 sideways, 4 vertically
    copy_ = new QPushButton(QStringLiteral("Copy to clipboard"), this);
    close_ = new QPushButton(QStringLiteral("Close"), this);
    // Buttons in a QDialog are auto-default, which would let Enter press one of them; both are
    // switched off.
    copy_->setAutoDefault(false);
    close_->setAutoDefault(false);
    buttons->addWidget(copy_);
    buttons->addStretch(1);
    buttons->addWidget(close_);
    outer->addLayout(buttons);
    connect(copy_, &QPushButton::clicked, this, [this] { copy_payload(); });
    connect(close_, &QPushButton::clicked, this, &QDialog::close);
}

void RawDataWindow::copy_payload() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    bool ok = clipboard != nullptr;
    if (ok) {
        clipboard->clear();
        clipboard->setText(payload_);
        // setText reports no result, so the text is read back and compared to learn whether the
        // copy worked.
        ok = clipboard->text() == payload_;
    }
    if (log_) log_(ok ? "Raw data copied to the clipboard." : "Could not copy raw data to the clipboard.");
}

}  // namespace pelorn
