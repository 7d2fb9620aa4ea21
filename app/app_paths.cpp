/*
 * Derives the program's folders from where its binary lies and keeps one process-wide copy in
 * stored(), which init_app_paths fills and app_paths returns, filling it first if it is still
 * empty.
 */
#include "app/app_paths.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace pelorn {

namespace fs = std::filesystem;

AppPaths compute_app_paths(const fs::path& exe_dir, const fs::path& source_root) {
    AppPaths p;
    p.EXE_DIR = exe_dir;
    p.development_run = fs::exists(exe_dir / "CMakeCache.txt") && fs::is_directory(source_root);
    if (p.development_run) {
        p.PROJECT_ROOT = source_root;
        p.RESOURCE_ROOT = source_root;
    } else {
        // A packaged program sits in its own folder inside "dist" (dist/pelorn/pelorn).
        const fs::path parent = exe_dir.parent_path();
        // The comparison ignores case, so /opt/Dist/pelorn also gives /opt as the project folder;
        // a binary folder without such a parent is its own project folder.
        std::string parent_name = parent.filename().string();
        std::transform(parent_name.begin(), parent_name.end(), parent_name.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        p.PROJECT_ROOT = parent_name == "dist" ? parent.parent_path() : exe_dir;
        p.RESOURCE_ROOT = exe_dir;
    }
    p.SETTINGS_FILE = p.PROJECT_ROOT / "settings" / "pelorn_settings.json";
    p.APP_LOG_FILE = p.PROJECT_ROOT / "logs" / "pelorn.log";
    p.APP_ICON_ICO = p.RESOURCE_ROOT / "assets" / "fink-logo.ico";
    p.APP_ICON_PNG = p.RESOURCE_ROOT / "assets" / "fink-logo.png";
    return p;
}

namespace {
std::optional<AppPaths>& stored() {
    static std::optional<AppPaths> paths;
    return paths;
}
}  // namespace

const AppPaths& init_app_paths() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    // When the link cannot be resolved, the working directory stands in for the binary's folder.
    fs::path dir = ec ? fs::current_path() : exe.parent_path();
    // A repeat call overwrites the stored object, so references handed out earlier show the new
    // paths.
    stored() = compute_app_paths(dir);
    return *stored();
}

const AppPaths& app_paths() {
    if (!stored()) return init_app_paths();
    return *stored();
}

}  // namespace pelorn
