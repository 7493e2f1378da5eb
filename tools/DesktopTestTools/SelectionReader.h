#pragma once

// Reads an X selection as any other program on the display would, on a connection of its own:
// each target's bytes with the type and unit its owner gave (fetched in pieces where the owner
// sends it so), and the targets the owner lists.
#include <QByteArray>

#include <xcb/xcb.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace ParlandioTest {

struct SelectionTarget {
    QByteArray bytes;
    std::string type;
    int unit = 0;
    bool operator==(const SelectionTarget&) const = default;
};
std::ostream& operator<<(std::ostream& out, const SelectionTarget& target);

class SelectionReader {
public:
    SelectionReader();
    ~SelectionReader();
    SelectionReader(const SelectionReader&) = delete;
    SelectionReader& operator=(const SelectionReader&) = delete;

    // Nothing when the owner refuses the target or does not answer within 20 s.
    std::optional<SelectionTarget> read(const char* selection, const std::string& target);
    std::vector<std::string> targets(const char* selection);

private:
    xcb_generic_event_t* waitFor(int kind, bool newValue = false);
    std::optional<SelectionTarget> take();
    std::string nameOf(xcb_atom_t atom);

    xcb_connection_t* c_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t property_ = XCB_ATOM_NONE;
};

} // namespace ParlandioTest
