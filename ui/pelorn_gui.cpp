#include "ui/pelorn_gui.h"

#include <QIcon>

namespace pelorn {

PelornGUI::PelornGUI(const AppPaths& paths, QWidget* parent) : QMainWindow(parent), paths_(paths) {
    setWindowTitle("Pelorn (ZTF + LSST)");
    resize(1240, 720);
    _setup_window_icon();
}

void PelornGUI::_setup_window_icon() {
    QIcon icon;
    for (const auto& file : {paths_.APP_ICON_PNG, paths_.APP_ICON_ICO})
        if (std::filesystem::exists(file)) icon.addFile(QString::fromStdString(file.string()));
    if (!icon.isNull()) setWindowIcon(icon);
}

}  // namespace pelorn
