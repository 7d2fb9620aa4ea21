#pragma once
// The program's folders, fixed once at start.
//
// A binary that sits in a CMake build tree (its folder holds CMakeCache.txt) is a
// development run: the source checkout is then both the project folder and the
// resource folder. Any other binary is a packaged one: the project folder is the
// binary's folder, or, when that folder sits in a folder named "dist" (dist/pelorn/), the
// folder above "dist"; the resources (assets/) sit beside the binary. Tests run a copy of
// the binary laid out as dist/pelorn/pelorn in a temporary folder to get a project folder
// of their own.

#include <filesystem>

namespace pelorn {

struct AppPaths {
    std::filesystem::path EXE_DIR;
    std::filesystem::path PROJECT_ROOT;
    std::filesystem::path RESOURCE_ROOT;
    std::filesystem::path SETTINGS_FILE;
    std::filesystem::path APP_LOG_FILE;
    std::filesystem::path APP_ICON_ICO;
    std::filesystem::path APP_ICON_PNG;
    bool development_run = false;
};

// Works out the folders for a binary in `exe_dir` (symbolic links already resolved).
AppPaths compute_app_paths(const std::filesystem::path& exe_dir,
                           const std::filesystem::path& source_root = PELORN_SOURCE_DIR);

// Fixes the process's folders from /proc/self/exe; call once before anything else.
const AppPaths& init_app_paths();
// The folders fixed by init_app_paths (or computed on first use).
const AppPaths& app_paths();

}  // namespace pelorn
