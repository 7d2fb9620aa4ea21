/*
 * Shows where a written report lies, previews its beginning and offers to open or save it. The
 * window does neither itself: menu entries and buttons call hooks supplied by its creator and pass
 * the window along, so that a hook can ask it for the report path and use it as a dialog's parent.
 * The constructor builds the widgets and then fills the preview from the file. Closing deletes the
 * window, so pointers to it need a check before later use.
 */
#include "ui/report_window.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/report_export.h"

namespace pelorn {

ReportWindow::ReportWindow(std::filesystem::path report_path, Hooks hooks, QWidget* parent)
    : QMainWindow(parent, Qt::Window), report_path_(std::move(report_path)), hooks_(std::move(hooks)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("HTML report");
    resize(820, 520);

    // Makes a slot from a hook. The slot keeps its own copy, so changing hooks_ later would not
    // affect controls already connected, and an empty hook makes its control do nothing.
    auto call = [this](const std::function<void(ReportWindow*)>& hook) {
        return [this, hook] {
            if (hook) hook(this);
        };
    };
    QMenu* file = menuBar()->addMenu("File");
    file->addAction("Open in browser", this, call(hooks_.open_in_browser));
    file->addAction("Save as...", this, call(hooks_.save_as));
    file->addSeparator();
    file->addAction("Close", this, &QWidget::close);
    QMenu* help = menuBar()->addMenu("Help");
    help->addAction("Info", this, call(hooks_.info));

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(0);

    auto* heading = new QLabel("The report has been generated as a local HTML web page.", central);
    QFont bold = heading->font();
    bold.setPointSize(10);
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);
    layout->addSpacing(4);
    path_label = new QLabel(QString::fromStdString(report_path_.string()), central);
    // The path can be marked and copied with the mouse; wrapping lets a long one use several
    // lines.
    path_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    path_label->setWordWrap(true);
    layout->addWidget(path_label);
    layout->addSpacing(10);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(6);
    open_button = new QPushButton("Open in browser", central);
    save_as_button = new QPushButton("Save as...", central);
    close_button = new QPushButton("Close", central);
    connect(open_button, &QPushButton::clicked, this, call(hooks_.open_in_browser));
    connect(save_as_button, &QPushButton::clicked, this, call(hooks_.save_as));
    connect(close_button, &QPushButton::clicked, this, &QWidget::close);
    buttons->addWidget(open_button);
    buttons->addWidget(save_as_button);
    buttons->addStretch(1);
    buttons->addWidget(close_button);
    layout->addLayout(buttons);
    layout->addSpacing(10);

    auto* frame = new QGroupBox("HTML file preview", central);
    auto* frame_layout = new QVBoxLayout(frame);
    preview = new QPlainTextEdit(frame);
    preview->setReadOnly(true);
    // Lines stay as they are in the file, so long ones are reached with the horizontal scroll bar.
    preview->setLineWrapMode(QPlainTextEdit::NoWrap);
    preview->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    preview->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // About six lines at least, 96 pixels at a line spacing of 16; the frame's stretch of 1 gives
    // the preview the height left over.
    preview->setMinimumHeight(preview->fontMetrics().lineSpacing() * 6);
    frame_layout->addWidget(preview);
    layout->addWidget(frame, 1);
    setCentralWidget(central);

    // Comes last because it writes into `preview`, which must exist by then.
    load_preview();
}

void ReportWindow::load_preview() {
    try {
        const ReportPreview p = read_report_preview(report_path_);
        // The length is passed along, so a zero byte in the file does not end the text early.
        QString text = QString::fromUtf8(p.text.data(), static_cast<qsizetype>(p.text.size()));
        // The note is added to the displayed text, not to the file. Its second figure is the size
        // really kept, which for valid UTF-8 can be up to 3 bytes below the limit: 1048575 instead
        // of 1048576 when a two-byte character straddles the cut.
        if (p.cut)
            text += QString("\n\n[Preview cut: the report has %1 bytes; only its first %2 bytes are shown. "
                            "Open it in the browser to see all of it.]")
                        .arg(p.file_size)
                        .arg(p.text.size());
        preview->setPlainText(text);
    } catch (const std::exception& e) {
        // A file that cannot be read leaves the window usable, with the reason in place of the
        // preview.
        preview->setPlainText(QString("Report preview could not be read: ") + QString::fromUtf8(e.what()));
    }
}

}  // namespace pelorn
