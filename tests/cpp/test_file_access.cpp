/*
 * Checks the io layer's file readers. readRegularFile, for both text and byte buffers, InputFile
 * and snapshot validation accept only regular files and refuse any path holding a NUL byte.
 * JsonFile::read must give exactly what a one-shot nlohmann parse of the same text gives, down to
 * the error's kind and message. These readers must also run on a 64 KiB thread stack, and
 * narrowToFloat must round doubles to nearest beyond the float range. Each test writes its own
 * files under the gtest temporary directory and removes them at the end.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/MessageText.h"
#include "engine/Solver.h"
#include "engine/World.h"
#include "io/ConfigLoader.h"
#include "io/FileAccess.h"
#include "io/FloatNarrowing.h"
#include "io/StateSerializer.h"

using namespace Velor;
using FileAccess::ReadStatus;

// Builds one path of each kind: a regular file holding the bytes a, NUL, b; a missing path; the
// temp directory itself; two character devices; a FIFO with no writer; and a bound Unix socket.
// Every reader must give the same status for each.
TEST(FileAccess, ReadsRegularFilesOnly) {
    const std::string dir = ::testing::TempDir();
    const std::string regular = dir + "file_access_regular.bin";
    const std::string fifo = dir + "file_access_fifo";
    const std::string sock = dir + "file_access_socket";
    // The explicit length 3 keeps the embedded NUL, so the test also shows that reads are not cut
    // short at a zero byte.
    std::ofstream(regular, std::ios::binary) << std::string("a\0b", 3);
    // An earlier run may leave the node behind, and mkfifo and bind fail on an existing path, so
    // it is removed first.
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::remove(sock.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path holds; the zero-initialised address keeps the
    // last byte as the terminator.
    std::strncpy(address.sun_path, sock.c_str(), sizeof address.sun_path - 1);
    // bind creates the socket node in the filesystem, which gives the readers a socket path to
    // refuse; no listen is needed.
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
        // Both outputs start non-empty, so a refused read is seen to clear them rather than leave
        // them as they were.
        std::string text = "old";
        std::vector<std::uint8_t> bytes{7};
        EXPECT_EQ(FileAccess::readRegularFile(c.path, text), c.status);
        EXPECT_EQ(FileAccess::readRegularFile(c.path, bytes), c.status);
        const bool read = c.status == ReadStatus::Read;
        EXPECT_EQ(text, read ? std::string("a\0b", 3) : std::string());
        EXPECT_EQ(bytes, (read ? std::vector<std::uint8_t>{'a', 0, 'b'} : std::vector<std::uint8_t>()));
        FileAccess::InputFile file(c.path);
        EXPECT_EQ(file.status(), c.status);
        // The InputFile stream must yield the same bytes as readRegularFile, and nothing at all
        // for a refused path.
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file.stream()), {}), text);
        EXPECT_FALSE(file.readFailed());
        // Snapshots: a path that is no regular file is a file not found.
        EXPECT_FALSE(StateSerializer::validate(c.path));
    }
    close(listener);
    for (const std::string& p : {regular, fifo, sock}) std::remove(p.c_str());
}

TEST(FileAccess, PathsWithANulByteAreRefused) {
    // The length 21 keeps the NUL and the .bak suffix inside the string, so a C-level open would
    // see only the part before the NUL.
    const std::string path = ::testing::TempDir() + std::string("file_access.json\0.bak", 21);
    std::string text;
    try {
        FileAccess::readRegularFile(path, text);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        // The message shows the NUL as the four characters \x00 (doubled backslash in the
        // literal), the same form printable gives below.
        EXPECT_EQ(std::string(e.what()),
                  "Path has an embedded NUL byte: " + ::testing::TempDir() + "file_access.json\\x00.bak");
    }
    EXPECT_THROW(FileAccess::InputFile{path}, std::invalid_argument);
    EXPECT_THROW(FileAccess::requireNoNul(std::string(1, '\0')), std::invalid_argument);
    EXPECT_NO_THROW(FileAccess::requireNoNul("plain/path"));
    EXPECT_FALSE(StateSerializer::validate(path)); // never throws
    EXPECT_EQ(printable(std::string("a\0b\0", 4)), "a\\x00b\\x00");
}

// What a JSON file reads as: the document dumped, or the error's kind and text.
std::string outcome(const std::function<nlohmann::json()>& read) {
    // Errors are sorted into runtime_error and other, so the comparison also fails when a reader
    // throws a different type from the reference.
    try {
        return "document " + read().dump();
    } catch (const std::runtime_error& e) {
        return std::string("runtime_error ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other error ") + e.what();
    }
}

// A document is parsed from the file as it is read; every text gives what
// parsing the whole text at once gives, on either side of the read buffer.
TEST(JsonFile, ReadsAsAParseOfTheWholeTextDoes) {
    const std::string path = ::testing::TempDir() + "json_file_read.json";
    // 1 << 16 = 65536 spaces. Per the case comments below, this ends exactly at the first buffer
    // edge, so the cases can put an error or a split character there.
    const std::string chunk(1 << 16, ' ');
    std::string numbers = "[";
    // Forty thousand numbers such as 0.5, 1.5, … make a text many buffers long.
    for (int i = 0; i < 40000; ++i) numbers += std::to_string(i) + ".5, ";
    numbers += "1]";
    const std::string texts[] = {
        " \n{\"b\": [1, 2.5, \"x\", true, null], \"a\": {}}\t\r\n",
        "\xEF\xBB\xBF{}", // byte order mark
        "\xEF\xBB{}",
        "",
        " \n\t",
        "{} x",
        "{}{}",
        "1 2",
        "[1]]",
        "{\"a\": [1, 2",
        "\"abc",
        "tru",
        "1e",
        "{} // comment",
        "/* comment */ {}",
        std::string("{}\0", 3),
        std::string("\0{}", 3),
        "\"\xff\"",
        "1e400",
        "-0",
        numbers,                            // many refills of the buffer
        chunk + "x",                        // an error just past the first buffer
        chunk.substr(1) + "\"\xC3\xA9\"",   // a character split between two buffers
        chunk + "\n" + chunk + "{\"a\": 1", // truncated two buffers in, on line 2
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(printable(text.substr(0, 40)));
        // trunc makes each text fully replace the previous, possibly longer, one.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        const std::string whole = outcome([&] {
            try {
                // Reference parse of the whole text, with no callback, exceptions on and
                // ignore_comments off, so the comment texts must fail. Its parse_error is
                // rewrapped in the message JsonFile::read is expected to give.
                return nlohmann::json::parse(text.data(), text.data() + text.size(), nullptr, true, false);
            } catch (const nlohmann::json::parse_error& e) {
                throw std::runtime_error("Invalid JSON in " + path + ": " + e.what());
            }
        });
        EXPECT_EQ(outcome([&] { return JsonFile::read(path); }), whole);
    }
    std::remove(path.c_str());
}

// Runs `body` on a thread with a 64 KiB stack (or the least the system
// allows, when that is more).
void onSmallStack(const std::function<void()>& body) {
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // sysconf returns -1 when the minimum is indeterminate; that is mapped to 0 so the 64 KiB size
    // wins.
    const long least = sysconf(_SC_THREAD_STACK_MIN);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, std::max<std::size_t>(64 * 1024, least > 0 ? least : 0)), 0);
    pthread_t thread;
    // A captureless lambda converts to the plain function pointer pthread_create needs; the
    // std::function travels through the void* argument.
    auto run = [](void* call) -> void* {
        (*static_cast<const std::function<void()>*>(call))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)), 0);
    // Joining before returning keeps body, held by reference, alive for the whole run.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// The readers that Python does not reach, on a small stack (a crash ends the
// test's process).
TEST(FileAccess, ReadersRunOnASmallStack) {
    const std::string dir = ::testing::TempDir();
    const std::string snapshot = dir + "small_stack.bin";
    const std::string document = dir + "small_stack.json";
    Solver solver;
    World world;
    // Saving a default solver and world gives a real snapshot for validate and the byte reader to
    // work on.
    ASSERT_TRUE(StateSerializer::save(snapshot, solver, world));
    std::ofstream(document, std::ios::binary | std::ios::trunc) << "{\"a\": [1, 2]}";

    bool valid = false;
    std::size_t size = 0;
    std::string text;
    onSmallStack([&] {
        valid = StateSerializer::validate(snapshot);
        std::vector<std::uint8_t> bytes;
        FileAccess::readRegularFile(snapshot, bytes);
        size = bytes.size();
        text = JsonFile::read(document).dump();
    });
    EXPECT_TRUE(valid);
    EXPECT_EQ(size, 104u);
    EXPECT_EQ(text, "{\"a\":[1,2]}");
    for (const std::string& p : {snapshot, document}) std::remove(p.c_str());
}

TEST(FloatNarrowing, RoundsToNearestBeyondTheFloatRange) {
    constexpr float largest = std::numeric_limits<float>::max();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // halfway is 2^128 − 2^103, midway between the largest float (2^128 − 2^104) and 2^128. The
    // tie goes to even 2^128, which is out of range and becomes infinity; one double step below it
    // rounds down to the largest float.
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
    // NaN never compares equal, so it is checked with isnan rather than listed in the table.
    EXPECT_TRUE(std::isnan(narrowToFloat(std::nan(""))));
}
