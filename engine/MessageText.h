#pragma once

#include <sstream>
#include <string>

namespace Velor {

// `text` as it may stand in an exception message: each NUL byte written as
// the four characters \x00, since a message ends at its first NUL.
inline std::string printable(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (const char c : text) {
        if (c == '\0') {
            shown += "\\x00";
        } else {
            shown += c;
        }
    }
    return shown;
}

// A number as a message shows it (the stream's default form, e.g. 1e+10).
inline std::string numberText(double v) {
    std::ostringstream out;
    out << v;
    return out.str();
}

} // namespace Velor
