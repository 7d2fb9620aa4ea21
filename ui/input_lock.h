#pragma once
// Keeps the user's hands off a window while it loads: clicks, keys, context menus and
// drops aimed at it (or at its pop-up menus) are swallowed, while painting, scrolling
// and the widgets let through (a Cancel button) keep working.

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <vector>

namespace pelorn {

class InputLock : public QObject {
public:
    // Locks `window` from now until destruction.
    explicit InputLock(QWidget* window);
    ~InputLock() override;
    InputLock(const InputLock&) = delete;
    InputLock& operator=(const InputLock&) = delete;

    // Widgets (with their children) that still take input.
    void let_through(QWidget* widget) { allowed_.emplace_back(widget); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> window_;
    std::vector<QPointer<QWidget>> allowed_;
};

}  // namespace pelorn
