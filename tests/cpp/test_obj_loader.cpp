/*
 * Tests OBJLoader::load through a fixture that writes scratch files, captures standard output and
 * error around each load and deletes every file and FIFO it made in TearDown. The tests cover
 * meshes that parse (quads fanned into triangles, objects sharing one vertex list, relative
 * indices), float coordinates widened to doubles, appending across loads and failures that leave
 * both output lists as they were. They also cover where warnings and errors are printed, and that
 * only regular files are read, as meshes or as material libraries.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <tiny_obj_loader.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "io/OBJLoader.h"

using namespace Velor;

namespace {

class OBJLoaderTest : public ::testing::Test {
protected:
    // The files a test makes carry the process id: ctest runs the tests as
    // processes side by side, and a path that one test expects to be absent
    // must not be one that another writes.
    static std::string scratch(const std::string& name) {
        return ::testing::TempDir() + "objloader_" + std::to_string(getpid()) + "_" + name;
    }
    // Each write is recorded for TearDown; writing the same name twice records the path twice, and
    // the second removal simply fails unnoticed.
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = scratch(name);
        // The temporary stream is destroyed at the end of this statement, so the text is flushed
        // and the file closed before any load opens it.
        std::ofstream(path, std::ios::binary) << text;
        m_files.push_back(path);
        return path;
    }
    void TearDown() override {
        for (const std::string& f : m_files) std::remove(f.c_str());
    }

    // Loads with standard output and error captured.
    bool load(const std::string& path) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The loader appends to the fixture's lists rather than replacing them, so tests that need
        // a clean start clear the lists first.
        const bool ok = OBJLoader::load(path, vertices, indices);
        out = ::testing::internal::GetCapturedStdout();
        err = ::testing::internal::GetCapturedStderr();
        return ok;
    }

    std::vector<Vector3d> vertices;
    std::vector<int> indices;
    std::string out;
    std::string err;

    // A FIFO that no process writes to, removed after the test.
    std::string fifo(const std::string& name) {
        const std::string path = scratch(name);
        // mkfifo fails on a path that already exists, so a leftover from an earlier run is removed
        // first.
        std::remove(path.c_str());
        if (mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path;
        m_files.push_back(path);
        return path;
    }

private:
    std::vector<std::string> m_files;
};

// A 2 by 1 rectangle in the z = 0 plane given as a single four-corner face.
const char* kQuad = "v 0 0 0\nv 2 0 0\nv 2 1 0\nv 0 1 0\nf 1 2 3 4\n";

} // namespace

TEST_F(OBJLoaderTest, ReadsMeshes) {
    const struct {
        const char* what;
        const char* text;
        std::size_t vertexCount;
        std::vector<int> indices;
    } cases[] = {
        {"one triangle", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", 3, {0, 1, 2}},
        // The reader fans the quad out from its first corner in its own way:
        // (1, 2, 4) and (2, 3, 4).
        {"a quad becomes two triangles", kQuad, 4, {0, 1, 3, 1, 2, 3}},
        {"two objects share the file's vertex list",
         "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 1\no A\nf 1 2 3\no B\nf 1 2 4\n", 4, {0, 1, 2, 0, 1, 3}},
        {"vertices only", "v 0 0 0\nv 1 0 0\n", 2, {}},
        {"relative indices and texture/normal indices",
         "v 0 0 0\nv 1 0 0\nv 0 1 0\nvt 0 0\nvn 0 0 1\nf -3/1/1 -2/1/1 -1/1/1\n", 3, {0, 1, 2}},
        {"empty file", "", 0, {}},
    };
    // Every case reuses the path "case.obj", overwriting the previous text, with the lists cleared
    // so the counts are per file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vertices.clear();
        indices.clear();
        ASSERT_TRUE(load(write("case.obj", c.text)));
        EXPECT_EQ(vertices.size(), c.vertexCount);
        EXPECT_EQ(indices, c.indices);
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
    }
}

TEST_F(OBJLoaderTest, CoordinatesAreReadAsFloatsAndWidened) {
    ASSERT_TRUE(load(write("coords.obj", "v 0.1 -2.5 1e3\nv 1 2 3\nv 4 5 6\nf 1 2 3\n")));
    ASSERT_EQ(vertices.size(), 3u);
    // 0.1 passes through float, so the expected value is double(0.1f) rather than 0.1; -2.5 and
    // 1000 are exact in both types.
    EXPECT_EQ(vertices[0], Vector3d(double(0.1f), -2.5, 1000.0));
    EXPECT_EQ(vertices[2], Vector3d(4, 5, 6));
}

TEST_F(OBJLoaderTest, AppendsWithoutShiftingIndices) {
    ASSERT_TRUE(load(write("first.obj", kQuad)));
    ASSERT_TRUE(load(write("second.obj", "v 5 5 5\nv 6 5 5\nv 5 6 5\nf 1 2 3\n")));
    ASSERT_EQ(vertices.size(), 7u);
    EXPECT_EQ(vertices[4], Vector3d(5, 5, 5));
    // The second file's triangle stays (0, 1, 2) rather than (4, 5, 6): indices count from the
    // start of their own file, not of the combined vertex list.
    EXPECT_EQ(indices, (std::vector<int>{0, 1, 3, 1, 2, 3, 0, 1, 2}));
}

TEST_F(OBJLoaderTest, FailuresLeaveTheListsUnchanged) {
    const struct {
        const char* what;
        std::string path;
        std::string errorStart;
    } cases[] = {
        {"missing file", ::testing::TempDir() + "objloader_missing.obj",
         "OBJ Error: Cannot open file [" + ::testing::TempDir() + "objloader_missing.obj]\n\n"},
        {"a directory", ::testing::TempDir(), "OBJ Error: Cannot open file [" + ::testing::TempDir()},
        {"face index past the vertices", write("past.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 4\n"),
         "OBJ Error: "},
        {"relative index before the first vertex", write("before.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 -4\n"),
         "OBJ Error: "},
        {"out of range in a later object",
         write("later.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\no A\nf 1 2 3\no B\nf 1 2 3 9\n"), "OBJ Error: "},
        {"relative index before the first vertex in a quad",
         write("before4.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3 -9\n"), "OBJ Error: "},
        {"zero index", write("zero.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n"), "OBJ Error: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Sentinel contents make any partial append or clear on failure visible.
        vertices = {Vector3d(9, 9, 9)};
        indices = {42};
        EXPECT_FALSE(load(c.path));
        EXPECT_EQ(vertices, std::vector<Vector3d>{Vector3d(9, 9, 9)});
        EXPECT_EQ(indices, std::vector<int>{42});
        // rfind with position 0 returning 0 is a prefix test: the error must start with the case's
        // text.
        EXPECT_EQ(err.rfind(c.errorStart, 0), 0u) << err;
        EXPECT_EQ(err.back(), '\n');
    }
}

TEST_F(OBJLoaderTest, ReaderWarningsGoToStandardOutput) {
    ASSERT_TRUE(load(write("warn.obj", "mtllib objloader_absent.mtl\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n")));
    // A material library that cannot be found is only a warning: the mesh still loads, and the
    // warning goes to standard output, not to standard error.
    EXPECT_EQ(out.rfind("OBJ Warning: ", 0), 0u) << out;
    EXPECT_EQ(out.back(), '\n');
    EXPECT_EQ(err, "");
    EXPECT_EQ(indices, (std::vector<int>{0, 1, 2}));
}

namespace {

// The warning text the parser itself gives when it reads `obj` from its path.
std::string parserWarning(const std::string& obj) {
    tinyobj::attrib_t attrib;
    std::vector<tinyobj::shape_t> shapes;
    std::vector<tinyobj::material_t> materials;
    std::string warn, err;
    // Reads the same file path with triangulation on, so the expected warning text matches what
    // the loader relays word for word.
    tinyobj::LoadObj(&attrib, &shapes, &materials, &warn, &err, obj.c_str(), nullptr, true, true);
    return warn;
}

// No parser warning means the loader must print nothing at all.
std::string warningLine(const std::string& warn) { return warn.empty() ? "" : "OBJ Warning: " + warn + "\n"; }

} // namespace

TEST_F(OBJLoaderTest, MaterialLibrariesReadAsByTheParserButOnlyFromRegularFiles) {
    const std::string triangles = "v 0 0 0\nv 1 0 0\nv 0 1 0\nusemtl red\nf 1 2 3\nusemtl blue\nf 1 2 3\n";
    // A regular library: the same warnings as the parser's own reading (the
    // material it defines is found, the other one is not).
    const std::string library = write("lib.mtl", "newmtl red\nKd 1 0 0\n");
    const std::string regular = write("lib.obj", "mtllib " + library + "\n" + triangles);
    ASSERT_TRUE(load(regular));
    EXPECT_EQ(out, warningLine(parserWarning(regular)));
    EXPECT_NE(out.find("material [ 'blue' ] not found"), std::string::npos) << out;
    EXPECT_EQ(out.find("'red'"), std::string::npos) << out;

    // Anything else is a library that is not there, with the parser's words
    // for a missing one.
    const std::string missing = ::testing::TempDir() + "objloader_absent.mtl";
    const std::string missingWarning = parserWarning(write("missing.obj", "mtllib " + missing + "\n" + triangles));
    // A character device, a directory and a FIFO with no writer: each must be treated as a library
    // that is not there.
    for (const std::string& other : {std::string("/dev/zero"), ::testing::TempDir(), fifo("fifo.mtl")}) {
        SCOPED_TRACE(other);
        vertices.clear();
        indices.clear();
        ASSERT_TRUE(load(write("other.obj", "mtllib " + other + "\n" + triangles)));
        std::string expected = missingWarning;
        // Expected text is the parser's wording for the missing library, with that library's path
        // swapped for this one.
        expected.replace(expected.find(missing), missing.size(), other);
        EXPECT_EQ(out, warningLine(expected));
        // Both faces still load, each as (0, 1, 2), whatever became of the materials.
        EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 0, 1, 2}));
    }
}

TEST_F(OBJLoaderTest, OnlyRegularFilesAreRead) {
    for (const std::string& other : {std::string("/dev/zero"), std::string("/dev/null"), fifo("fifo.obj")}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(load(other)); // a FIFO without a writer does not block
        EXPECT_EQ(err, "OBJ Error: Cannot open file [" + other + "]: not a regular file\n\n");
        EXPECT_TRUE(vertices.empty());
    }
    // A NUL inside the path must raise std::invalid_argument; the path is not cut short at the NUL
    // and opened.
    EXPECT_THROW(OBJLoader::load(write("nul.obj", "v 0 0 0\n") + std::string("\0x", 2), vertices, indices),
                 std::invalid_argument);
}
