#pragma once
// The main window.

#include <QMainWindow>

#include "app/app_paths.h"

namespace pelorn {

class PelornGUI : public QMainWindow {
    Q_OBJECT
public:
    explicit PelornGUI(const AppPaths& paths, QWidget* parent = nullptr);

private:
    void _setup_window_icon();
    AppPaths paths_;
};

}  // namespace pelorn
