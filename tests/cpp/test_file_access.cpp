#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/MessageText.h"
#include "io/FileAccess.h"
#include "io/FloatNarrowing.h"
#include "io/StateSerializer.h"

using namespace Velor;
using FileAccess::ReadStatus;

TEST(FileAccess, ReadsRegularFilesOnly) {
    const std::string dir = ::testing::TempDir();
    const std::string regular = dir + "file_access_regular.bin";
    const std::string fifo = dir + "file_access_fifo";
    const std::string sock = dir + "file_access_socket";
    std::ofstream(regular, std::ios::binary) << std::string("a\0b", 3);
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::remove(sock.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, sock.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    const struct {
        std::string path;
        ReadStatus status;
    } cases[] = {
        {regular, ReadStatus::Read},
        {dir + "file_access_missing.bin", ReadStatus::CannotOpen},
        {dir, ReadStatus::NotRegular},
        {"/dev/zero", ReadStatus::NotRegular},
        {"/dev/null", ReadStatus::NotRegular},
        {fifo, ReadStatus::NotRegular}, // no writer: must not block
        {sock, ReadStatus::NotRegular},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string text = "old";
        std::vector<std::uint8_t> bytes{7};
        EXPECT_EQ(FileAccess::readRegularFile(c.path, text), c.status);
        EXPECT_EQ(FileAccess::readRegularFile(c.path, bytes), c.status);
        const bool read = c.status == ReadStatus::Read;
        EXPECT_EQ(text, read ? std::string("a\0b", 3) : std::string());
        EXPECT_EQ(bytes, (read ? std::vector<std::uint8_t>{'a', 0, 'b'} : std::vector<std::uint8_t>()));
        // Snapshots: a path that is no regular file is a file not found.
        EXPECT_FALSE(StateSerializer::validate(c.path));
    }
    close(listener);
    for (const std::string& p : {regular, fifo, sock}) std::remove(p.c_str());
}

TEST(FileAccess, PathsWithANulByteAreRefused) {
    const std::string path = ::testing::TempDir() + std::string("file_access.json\0.bak", 21);
    std::string text;
    try {
        FileAccess::readRegularFile(path, text);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Path has an embedded NUL byte: " + ::testing::TempDir() + "file_access.json\\x00.bak");
    }
    EXPECT_THROW(FileAccess::requireNoNul(std::string(1, '\0')), std::invalid_argument);
    EXPECT_NO_THROW(FileAccess::requireNoNul("plain/path"));
    EXPECT_FALSE(StateSerializer::validate(path)); // never throws
    EXPECT_EQ(printable(std::string("a\0b\0", 4)), "a\\x00b\\x00");
}

TEST(FloatNarrowing, RoundsToNearestBeyondTheFloatRange) {
    constexpr float largest = std::numeric_limits<float>::max();
    constexpr float inf = std::numeric_limits<float>::infinity();
    const double halfway = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);
    const struct {
        double in;
        float out;
    } cases[] = {
        {1e39, inf},
        {-1e39, -inf},
        {1e308, inf},
        {halfway, inf}, // the tie goes to the even 2^128
        {-halfway, -inf},
        {std::nextafter(halfway, 0.0), largest},
        {std::nextafter(static_cast<double>(largest), 1e39), largest},
        {static_cast<double>(largest), largest},
        {-static_cast<double>(largest), -largest},
        {0.1, 0.1f},
        {1e-50, 0.0f},
        {std::numeric_limits<double>::infinity(), inf},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(narrowToFloat(c.in), c.out) << c.in;
    }
    EXPECT_TRUE(std::isnan(narrowToFloat(std::nan(""))));
}
