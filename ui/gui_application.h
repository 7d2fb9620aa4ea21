#pragma once
// The application object with a backstop for failures: Qt has no hook for an exception
// that leaves an event handler, so `notify` catches it and hands it to the handler the
// main window installs. Without a handler the failure goes to stderr. Either way the
// event is dropped and the program goes on.

#include <QApplication>

#include <exception>
#include <functional>
#include <string>

namespace pelorn {

// Receives a failure that escaped a handler and a short description of where.
using FailureHandler = std::function<void(std::exception_ptr, const std::string& where)>;

class GuiApplication : public QApplication {
public:
    GuiApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;

    // The current handler (one process-wide; the main window sets and clears it).
    static void set_failure_handler(FailureHandler handler);
    // Runs the handler for the exception in flight; never throws.
    static void report_failure(std::exception_ptr failure, const std::string& where);
};

// A description of a failure: its kind, its message and where it was caught.
std::string describe_failure(std::exception_ptr failure, const std::string& where);

}  // namespace pelorn
