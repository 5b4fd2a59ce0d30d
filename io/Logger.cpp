/*
 * Writes one coloured line per message to standard output; info, warn and error fix the level word
 * and ANSI colour, and log assembles colour, prefix, bracketed level, message and reset.
 */
#include "io/Logger.h"

#include <iostream>

namespace Velor {

namespace {
const std::string kGreen = "\x1b[32m";
const std::string kYellow = "\x1b[33m";
const std::string kRed = "\x1b[31m";
const std::string kReset = "\x1b[0m";
const std::string kPrefix = "[Velor]";
} // namespace

void Logger::log(const std::string& level, const std::string& color, const std::string& message) {
    // The trailing reset keeps the colour from carrying into later output, and endl flushes each
    // line.
    std::cout << color << kPrefix << std::string("[") << level << std::string("] ") << message
              << kReset << std::endl;
}

void Logger::info(const std::string& message) { log("INFO", kGreen, message); }
void Logger::warn(const std::string& message) { log("WARN", kYellow, message); }
void Logger::error(const std::string& message) { log("ERROR", kRed, message); }

} // namespace Velor
