/*
 * Turns one alert into captioned grey pictures and a one-line summary, and shows both in a dialog.
 * The free functions read the alert's value tree; the window never sees the alert, only their
 * finished results and a callback for the raw data. An alert without usable cutouts therefore
 * still gives a window, with just the summary and buttons.
 */
#include "ui/alert_preview_window.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>

#include "model/alert_row.h"
#include "model/data_transfer_row.h"

namespace pelorn {

std::optional<QImage> _cutout_to_photo(const Value& payload, int size) {
    const std::optional<std::string_view> bytes = cutout_stamp_bytes(payload);
    if (!bytes) return std::nullopt;
    const std::optional<GreyImage> grey = cutout_to_grey(*bytes, size);
    if (!grey) return std::nullopt;
    // Rows of the picture are 32-bit aligned: copy line by line (odd widths would skew).
    QImage image(grey->width, grey->height, QImage::Format_Grayscale8);
    // QImage is null when its buffer can't be allocated or the size is invalid; scanLine would
    // then give no memory to copy into.
    if (image.isNull()) return std::nullopt;
    // With a width of 63, source row 2 starts at byte 126, but the image's row 2 starts at byte
    // 128.
    for (int y = 0; y < grey->height; ++y)
        std::memcpy(image.scanLine(y), grey->pixels.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(grey->width),
                    static_cast<std::size_t>(grey->width));
    return image;
}

std::vector<CutoutPicture> alert_cutout_pictures(const Value& alert) {
    std::vector<CutoutPicture> out;
    // A cutout that gives no picture is skipped with its caption, so the result can be shorter
    // than CUTOUT_KEYS, or empty.
    for (const CutoutKey& k : CUTOUT_KEYS)
        if (std::optional<QImage> picture = _cutout_to_photo(alert.get(k.key)))
            out.push_back({QString::fromUtf8(k.caption), std::move(*picture)});
    return out;
}

QString alert_preview_summary(const Value& alert) {
    // ZTF alerts keep their values under `candidate`, which the stream row reads.
    const AlertRow row = alert.get("candidate").is_map() ? extract_alert_row(alert, "", "ztf")
                                                         : extract_data_transfer_row(alert, "Data-Transfer");
    auto cell = [&](const char* key) { return QString::fromUtf8(row.get(key).data(), static_cast<qsizetype>(row.get(key).size())); };
    // One arg() call with all five texts fills the places in a single pass, so a "%2" inside an
    // objectId stays as it is.
    return QStringLiteral("%1 | observed: %2 | RA %3 | Dec %4 | mag %5")
        .arg(cell("objectId"), cell("observed_utc"), cell("ra"), cell("dec"), cell("mag"));
}

AlertPreviewWindow::AlertPreviewWindow(const QString& title, std::vector<CutoutPicture> pictures, const QString& summary,
                                       std::function<void()> show_raw, QWidget* parent)
    : QDialog(parent), pictures_(std::move(pictures)) {
    // Closing deletes the window, so it must be created with new, and pointers to it or its labels
    // and buttons end there.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    setWindowTitle(title);
    resize(780, 420);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 8);
    outer->setSpacing(0);

    auto* panels = new QHBoxLayout();
    panels->setSpacing(0);
    // Read the member here: the `pictures` parameter has been moved from.
    for (const CutoutPicture& p : pictures_) {
        auto* panel = new QVBoxLayout();
        panel->setContentsMargins(4, 4, 4, 4);
        panel->setSpacing(4);
        panel->addWidget(new QLabel(p.caption, this), 0, Qt::AlignHCenter);
        auto* picture = new QLabel(this);
        picture->setPixmap(QPixmap::fromImage(p.picture));
        picture->setFixedSize(p.picture.size());
        panel->addWidget(picture, 0, Qt::AlignHCenter);
        panel->addStretch(1);
        panels->addLayout(panel, 1);
    }
    outer->addLayout(panels, 1);

    outer->addSpacing(6);
    summary_ = new QLabel(summary, this);
    summary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Qt's default would guess the format and could render alert values as markup.
    summary_->setTextFormat(Qt::PlainText);
    outer->addWidget(summary_, 0, Qt::AlignLeft);

    outer->addSpacing(8);
    auto* buttons = new QHBoxLayout();
    raw_ = new QPushButton(QStringLiteral("Show raw data"), this);
    close_ = new QPushButton(QStringLiteral("Close"), this);
    // Buttons in a QDialog are auto-default, so Enter could otherwise press one.
    raw_->setAutoDefault(false);
    close_->setAutoDefault(false);
    buttons->addWidget(raw_);
    buttons->addStretch(1);
    buttons->addWidget(close_);
    outer->addLayout(buttons);
    // The connection owns the callback. An empty one is skipped, as calling it would throw
    // std::bad_function_call.
    connect(raw_, &QPushButton::clicked, this, [show_raw = std::move(show_raw)] {
        if (show_raw) show_raw();
    });
    connect(close_, &QPushButton::clicked, this, &QDialog::close);
}

}  // namespace pelorn
