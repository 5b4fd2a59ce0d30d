#pragma once

#include <string>

namespace Velor {

// Coloured one-line console messages on standard output.
class Logger {
public:
    static void log(const std::string& level, const std::string& color, const std::string& message);
    static void info(const std::string& message);
    static void warn(const std::string& message);
    static void error(const std::string& message);
};

} // namespace Velor
