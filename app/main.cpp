// Program entry: fix the folders, parse the command line, then either run the
// command-line mode or open the main window.

#include <cstdlib>
#include <exception>
#include <iostream>

#include "app/app_paths.h"
#include "app/cli_mode.h"
#include "app/cli_options.h"
#include "app/program_exit.h"
#include "report/votable/votable_writer.h"
#include "stream/connection_settings.h"
#include "ui/gui_application.h"
#include "ui/pelorn_gui.h"

int main(int argc, char** argv) {
    const pelorn::AppPaths& paths = pelorn::init_app_paths();
    pelorn::CliOptions options;
    if (auto status = pelorn::parse_cli_or_exit_status(argc, argv, options)) return *status;

    // The broker client needs HOME; settle it here, before any worker thread reads it.
    pelorn::ensure_home_for_fink_client();

    if (options.save) {
        try {
            return pelorn::run_cli(options, {pelorn::make_votable_table_writer});
        } catch (const std::exception& e) {
            std::cerr << "pelorn: " << e.what() << "\n";
            return 1;
        } catch (...) {
            std::cerr << "pelorn: unknown failure\n";
            return 1;
        }
    }

    pelorn::GuiApplication app(argc, argv);
    auto* window = new pelorn::PelornGUI(paths);
    pelorn::_setup_window_icon(*window, paths);
    window->show();
    const int status = app.exec();
    // The window has saved on closing; its workers may still run and are not waited for.
    pelorn::end_program(status);
}
