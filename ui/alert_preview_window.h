#pragma once
// The preview window of one alert: its image cutouts side by side, a summary line, and a
// way on to the raw data. Not modal; several can be open at once.

#include <QDialog>
#include <QImage>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "model/value.h"
#include "ui/cutout_image.h"

class QLabel;
class QPushButton;

namespace pelorn {

// A stamp (blob, or ZTF record holding one) as a `size` x `size` 8-bit grey picture;
// nothing when it gives none.
std::optional<QImage> _cutout_to_photo(const Value& payload, int size = CUTOUT_PICTURE_SIZE);

struct CutoutPicture {
    QString caption;
    QImage picture;
};
// The pictures the alert's cutouts give, in their order (Science, Difference, Template).
std::vector<CutoutPicture> alert_cutout_pictures(const Value& alert);

// "{objectId} | observed: {observed_utc} | RA {ra} | Dec {dec} | mag {mag}".
QString alert_preview_summary(const Value& alert);

class AlertPreviewWindow : public QDialog {
    Q_OBJECT
public:
    // `show_raw` opens the raw data window of the same alert.
    AlertPreviewWindow(const QString& title, std::vector<CutoutPicture> pictures, const QString& summary,
                       std::function<void()> show_raw, QWidget* parent = nullptr);

    const std::vector<CutoutPicture>& pictures() const { return pictures_; }
    QLabel* summary_label() const { return summary_; }
    QPushButton* raw_button() const { return raw_; }
    QPushButton* close_button() const { return close_; }

private:
    std::vector<CutoutPicture> pictures_;
    QLabel* summary_ = nullptr;
    QPushButton* raw_ = nullptr;
    QPushButton* close_ = nullptr;
};

}  // namespace pelorn
