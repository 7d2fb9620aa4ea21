#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include <cstdlib>

#include "app/app_paths.h"
#include "ui/pelorn_gui.h"

namespace pelorn {
namespace {

TEST(PelornGUI, OpensWithTitleSizeAndIcon) {
    AppPaths paths = compute_app_paths(PELORN_SOURCE_DIR "/assets/..", "/nonexistent");
    paths.APP_ICON_PNG = std::filesystem::path(PELORN_SOURCE_DIR) / "assets" / "fink-logo.png";
    paths.APP_ICON_ICO = std::filesystem::path(PELORN_SOURCE_DIR) / "assets" / "fink-logo.ico";
    PelornGUI window(paths);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(window.windowTitle(), "Pelorn (ZTF + LSST)");
    EXPECT_EQ(window.size(), QSize(1240, 720));
    EXPECT_FALSE(window.windowIcon().isNull());
}

}  // namespace
}  // namespace pelorn

int main(int argc, char** argv) {
    // Headless unless a display is asked for explicitly (test discovery runs this too).
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
