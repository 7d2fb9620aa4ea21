// The window's settings file: read leniently into the window's state and written back.
#include "tests/fuzz/fuzz_support.h"
#include "ui/gui_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelorn;
    Value document;
    try {
        document = parse_json(fuzz::input(data, size));
    } catch (const JsonError&) {
        return 0;
    }
    GuiSettings settings = read_gui_settings(document);
    std::string text = gui_settings_text(gui_settings_document(settings));
    // What the window writes, it reads back to the same state.
    if (gui_settings_text(gui_settings_document(read_gui_settings(parse_json(text)))) != text) __builtin_trap();
    return 0;
}
