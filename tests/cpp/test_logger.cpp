/*
 * Checks the exact bytes each Logger level writes to standard output: a colour escape, the
 * [Velor][LEVEL] prefix, the message unchanged, a reset escape and a newline.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "io/Logger.h"

namespace {

std::string captureStdout(void (*fn)(const std::string&), const std::string& msg) {
    std::ostringstream buffer;
    std::streambuf* old = std::cout.rdbuf(buffer.rdbuf());
    fn(msg);
    std::cout.rdbuf(old);
    return buffer.str();
}

} // namespace

TEST(Logger, ExactBytesPerLevel) {
    EXPECT_EQ(captureStdout(&Velor::Logger::info, "hello"), "\x1b[32m[Velor][INFO] hello\x1b[0m\n");
    EXPECT_EQ(captureStdout(&Velor::Logger::warn, ""), "\x1b[33m[Velor][WARN] \x1b[0m\n");
    // An embedded newline is written as is, under one prefix.
    EXPECT_EQ(captureStdout(&Velor::Logger::error, "a\nb"), "\x1b[31m[Velor][ERROR] a\nb\x1b[0m\n");
}
