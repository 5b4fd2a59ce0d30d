/*
 * Tests the Alembic archive writer. Archives written through the same calls as the cloth exporter
 * must match reference files byte for byte. Object names must be unique among siblings, non-empty
 * and free of '/'. Opening an unwritable path throws, and a failure while completing the archive
 * reaches the onCompletionError callback instead of escaping.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/abc/Archive.h"
#include "io/abc/Geom.h"

namespace Abc = Velor::Abc;

namespace {

// Written as the archive's version string, so the output can match the reference files exactly.
const std::string kReferenceVersion = "Alembic 1.8.12 (built Dec 15 2026 17:52:14)";

std::string referencePath(const std::string& name) {
    // Reference archives live in the source tree under tests/data/alembic.
    return std::string(VELOR_SOURCE_DIR) + "/tests/data/alembic/" + name;
}

// Test files go to the gtest temp directory with a velor_abc_ prefix.
std::string tempPath(const std::string& name) { return testing::TempDir() + "velor_abc_" + name; }

std::vector<char> readFile(const std::string& path) {
    // A missing or unreadable file yields an empty vector rather than an error, which the caller
    // checks.
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes cloths the way the cloth exporter does: per name a transform with a
// mesh under it on a 1/60 s sampling; cloth c is the unit square at z = c
// with two triangles, and frame k lowers it by 0.01f k^2.
void writeCloths(const std::string& path, const std::vector<std::string>& names, int frames) {
    Abc::ArchiveOptions options;
    options.versionString = kReferenceVersion;
    Abc::OArchive archive(path, options);
    const std::uint32_t sampling = archive.addTimeSampling(Abc::TimeSampling::uniform(1.0 / 60.0));
    // Adding an equal sampling again must return the same index instead of making a second entry.
    ASSERT_EQ(archive.addTimeSampling(Abc::TimeSampling::uniform(1.0 / 60.0)), sampling);

    std::vector<Abc::OXform> xforms;
    std::vector<Abc::OPolyMesh> meshes;
    for (const std::string& name : names) {
        xforms.emplace_back(archive.getTop(), name + "_xform", sampling);
        // Each mesh is a child of its own xform, so names flag and cape give flag_xform/flag_mesh
        // and cape_xform/cape_mesh.
        meshes.emplace_back(xforms.back(), name + "_mesh", sampling);
    }
    // The quad 0, 1, 2, 3 split into triangles 0, 1, 2 and 2, 3, 0.
    const std::vector<std::int32_t> faceIndices = {0, 1, 2, 2, 3, 0};
    const std::vector<std::int32_t> faceCounts = {3, 3};
    for (int k = 0; k < frames; ++k) {
        for (std::size_t c = 0; c < meshes.size(); ++c) {
            // The drop grows with the square of the frame: k = 3 gives 0.09, so the points sit at
            // y = -0.09 and y = 0.91.
            const float drop = 0.01f * static_cast<float>(k * k);
            const auto z = static_cast<float>(c);
            const std::vector<Imath::V3f> points = {
                {0.0f, 0.0f - drop, z}, {1.0f, 0.0f - drop, z}, {1.0f, 1.0f - drop, z}, {0.0f, 1.0f - drop, z}};
            Abc::PolyMeshSample sample;
            sample.positions = &points;
            // Topology is set only on the first sample; later samples carry positions only.
            if (k == 0) {
                sample.faceIndices = &faceIndices;
                sample.faceCounts = &faceCounts;
            }
            meshes[c].getSchema().set(sample);
        }
    }
}

} // namespace

// The library's own files for the same calls, byte for byte.
TEST(AbcArchive, ReproducesReferenceArchives) {
    struct Case {
        const char* reference;
        std::vector<std::string> names;
        int frames;
    };
    // The empty case writes one frame with no objects, as the loops over meshes do nothing.
    const Case cases[] = {
        {"ref_cloths.abc", {"flag", "cape"}, 4},
        {"ref_empty.abc", {}, 1},
    };
    for (const Case& c : cases) {
        const std::string path = tempPath(c.reference);
        writeCloths(path, c.names, c.frames);
        const std::vector<char> expected = readFile(referencePath(c.reference));
        const std::vector<char> written = readFile(path);
        ASSERT_FALSE(expected.empty()) << c.reference;
        // The four-iterator mismatch stops at the end of the shorter range, so files of different
        // lengths never compare equal.
        const auto diff = std::mismatch(written.begin(), written.end(), expected.begin(), expected.end());
        EXPECT_TRUE(diff.first == written.end() && diff.second == expected.end())
            << c.reference << ": " << written.size() << " bytes written, " << expected.size()
            << " expected, first difference at offset " << (diff.first - written.begin()) << " (kept " << path
            << ")";
        // The written file is kept when anything failed, for inspection.
        if (!HasFailure()) std::filesystem::remove(path);
    }
}

TEST(AbcArchive, RejectsBadObjectNames) {
    const std::string path = tempPath("names.abc");
    {
        Abc::OArchive archive(path);
        const Abc::OObject top = archive.getTop();
        Abc::OXform first(top, "flag_xform");
        // A duplicate sibling name, an empty name and a name with a slash are each rejected.
        for (const char* name : {"flag_xform", "", "a/b"})
            EXPECT_THROW(Abc::OXform(top, name), std::runtime_error) << "'" << name << "'";
        // The rejected names add no child.
        EXPECT_EQ(top.getNumChildren(), 1u);
        // The same name is fine under another parent.
        EXPECT_NO_THROW(Abc::OPolyMesh(first, "flag_xform"));
        // Full names are paths from the root: first sits directly under the top.
        EXPECT_EQ(first.getFullName(), "/flag_xform");
    }
    std::filesystem::remove(path);
}

TEST(AbcArchive, CreationFailureThrows) {
    // Creating fails when the parent directory does not exist.
    EXPECT_THROW(Abc::OArchive(tempPath("missing_dir/x.abc")), std::runtime_error);
}

// Completing happens when the last handle goes, in a destructor: a failure
// there is handed to the callback instead of escaping.
TEST(AbcArchive, CompletionFailureGoesToCallback) {
    // Opening /dev/full succeeds but writes to it fail, so only completion can fail.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    std::vector<std::string> messages;
    {
        Abc::ArchiveOptions options;
        options.onCompletionError = [&messages](const std::string& m) { messages.push_back(m); };
        Abc::OArchive archive("/dev/full", options);
        Abc::OXform xform(archive.getTop(), "a_xform");
    }
    // Exactly one message, and it names the failing path.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("/dev/full"), std::string::npos) << messages[0];
}
