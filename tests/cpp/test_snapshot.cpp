// Native-only parts of the snapshot file: the checksum, validate (not bound
// to Python) and save failures that Python cannot provoke.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Collider.h"
#include "engine/Solver.h"
#include "engine/World.h"
#include "io/StateSerializer.h"

using namespace Velor;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Checksums the string's characters reinterpreted as bytes, with no terminator included.
uint32_t crcOf(const std::string& s) {
    return StateSerializer::computeCRC32(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Reads the whole file as raw bytes; if the stream fails to open, the iterators start at end and
// the vector comes back empty.
Bytes readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates first, so the file then holds exactly these bytes even if it was longer before.
void writeFile(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Stores the checksum of the bytes (its own field zeroed) at offset 24.
void resealCrc(Bytes& b) {
    // The stored checksum is taken over the file with this field zero, so the old value is cleared
    // before summing; otherwise it would feed into the new sum.
    std::memset(&b[24], 0, 4);
    const uint32_t crc = StateSerializer::computeCRC32(b.data(), b.size());
    // Stores the checksum least significant byte first: 0xCBF43926 would land as 26 39 F4 CB in
    // bytes 24 to 27.
    for (int k = 0; k < 4; ++k) b[24 + k] = static_cast<uint8_t>(crc >> (8 * k));
}

// A collider of none of the four kinds the file knows.
class OddCollider : public Collider {
public:
    // Only the collider's type matters to these tests, as save rejects it by kind.
    OddCollider() : Collider(0.1, Vector3d::Zero()) {}
    // Does nothing, since no test steps this collider.
    void resolve(std::vector<Particle>&, double, double) override {}
};

class SnapshotFile : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets its own directory named after it, so tests never share files.
        dir = fs::temp_directory_path() /
              ("velor_snapshot_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears anything an interrupted earlier run left behind.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // This set-up of one sphere, two particles and one distance constraint gives the 382-byte
        // file the validate test asserts.
        world.addSphereCollider(Vector3d(0, 1, 0), 0.5, 0.3, "s");
        solver.addParticle(Particle(Vector3d(0, 2, 0)));
        solver.addParticle(Particle(Vector3d(1, 2, 0)));
        solver.addDistanceConstraint(0, 1, 0.0);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    Solver solver;
    World world;
};

} // namespace

TEST(SnapshotCrc, StandardCheckValues) {
    // The second call checks that initialising again leaves the table correct.
    StateSerializer::initCrcTable(); // callable any number of times
    StateSerializer::initCrcTable();
    EXPECT_EQ(crcOf(""), 0u);
    EXPECT_EQ(crcOf("a"), 0xE8B7BE43u);
    EXPECT_EQ(crcOf("123456789"), 0xCBF43926u);
    EXPECT_EQ(crcOf("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
    // A null pointer with zero length is accepted and reads no byte.
    EXPECT_EQ(StateSerializer::computeCRC32(nullptr, 0), 0u);
}

TEST_F(SnapshotFile, ValidateAcceptsOnlyIntactFilesOfThisVersion) {
    const fs::path good = dir / "good.bin";
    ASSERT_TRUE(StateSerializer::save(good.string(), solver, world));
    const Bytes original = readFile(good);
    // The offsets used below (flags at 7, checksum at 24 to 27, a 32-byte header) assume this
    // layout; a size change means they need checking.
    ASSERT_EQ(original.size(), 382u);

    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        bool valid;
    };
    // Resealed cases change one field and pass the checksum, so only that field decides the
    // result. Flags set unsealed fail but pass once resealed, as do trailing bytes and a bare
    // 32-byte header; a changed magic or version fails even when resealed.
    const Case cases[] = {
        {"unchanged", [](Bytes&) {}, true},
        {"flags byte set, checksum resealed", [](Bytes& b) { b[7] = 0xFF; resealCrc(b); }, true},
        {"trailing bytes, checksum resealed", [](Bytes& b) { b.push_back(1); b.push_back(2); resealCrc(b); }, true},
        {"header only, checksum resealed", [](Bytes& b) { b.resize(32); resealCrc(b); }, true},
        {"31 bytes", [](Bytes& b) { b.resize(31); }, false},
        {"empty", [](Bytes& b) { b.clear(); }, false},
        {"magic letter changed, checksum resealed", [](Bytes& b) { b[0] = 'v'; resealCrc(b); }, false},
        {"magic zero byte changed, checksum resealed", [](Bytes& b) { b[5] = '!'; resealCrc(b); }, false},
        {"version 1, checksum resealed", [](Bytes& b) { b[6] = 1; resealCrc(b); }, false},
        {"flags byte set", [](Bytes& b) { b[7] = 1; }, false},
        {"checksum byte changed", [](Bytes& b) { b[25] ^= 0x40; }, false},
        {"reserve byte changed", [](Bytes& b) { b[30] = 7; }, false},
        {"last byte changed", [](Bytes& b) { b.back() ^= 1; }, false},
        {"one byte cut off", [](Bytes& b) { b.pop_back(); }, false},
    };
    for (const Case& c : cases) {
        // Each case edits a fresh copy of the intact file.
        Bytes b = original;
        c.change(b);
        const fs::path p = dir / "case.bin";
        writeFile(p, b);
        EXPECT_EQ(StateSerializer::validate(p.string()), c.valid) << c.what;
    }
}

TEST_F(SnapshotFile, PathsThatAreNoRegularFileCannotBeOpened) {
    // A missing file, a directory and a device file must all fail validate, load and getStateInfo,
    // the latter two with the same message.
    for (const fs::path& p : {dir / "missing.bin", dir, fs::path("/dev/null")}) {
        EXPECT_FALSE(StateSerializer::validate(p.string())) << p;
        try {
            StateSerializer::load(p.string(), solver, world);
            ADD_FAILURE() << "load did not throw for " << p;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "File not found.") << p;
        }
        try {
            StateSerializer::getStateInfo(p.string());
            ADD_FAILURE() << "getStateInfo did not throw for " << p;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "File not found.") << p;
        }
    }
}

TEST_F(SnapshotFile, SaveFailures) {
    // The directory itself and a path under a missing directory both throw instead of returning
    // false.
    for (const fs::path& p : {dir, dir / "no_such_dir" / "s.bin"}) {
        try {
            StateSerializer::save(p.string(), solver, world);
            ADD_FAILURE() << "save did not throw for " << p;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid directory.") << p;
        }
    }

    // The write is buffered: a full device reports its failure only when the
    // bytes are flushed.
    if (fs::exists("/dev/full")) {
        // Here save reports failure by returning false, not by throwing.
        EXPECT_FALSE(StateSerializer::save("/dev/full", solver, world));
    }

    // An unknown collider kind is refused before the file is touched.
    const fs::path kept = dir / "kept.bin";
    // Known bytes show whether save touched the file before refusing.
    writeFile(kept, Bytes{1, 2, 3});
    world.addCollider(std::make_shared<OddCollider>());
    EXPECT_THROW(StateSerializer::save(kept.string(), solver, world), std::runtime_error);
    // The three bytes survive, so the collider check ran before the file was opened for writing.
    EXPECT_EQ(readFile(kept), (Bytes{1, 2, 3}));
}
