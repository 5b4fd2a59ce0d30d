/*
 * Tests OBJExporter::exportOBJ through a fixture holding a solver, a cloth named sheet and an
 * output path under the gtest temporary directory. Each test puts particles in the solver, lists
 * some of their ids in the cloth, then compares the file byte for byte or reads it back with
 * OBJLoader. Cases cover vertex order, face index mapping, number format, empty output, unwritable
 * paths and ids outside the solver.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/Cloth.h"
#include "engine/Solver.h"
#include "io/OBJExporter.h"
#include "io/OBJLoader.h"

using namespace Velor;

namespace {

class OBJExporterTest : public ::testing::Test {
protected:
    OBJExporterTest() : cloth("sheet", std::make_shared<ClothMaterial>(ClothMaterial{1.0, 0.0, 0.0, 0.0})) {}

    void SetUp() override {
        // The path carries the test's name so no two tests share a file, and any file left by an
        // earlier run is removed first.
        path = ::testing::TempDir() + "objexporter_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".obj";
        std::remove(path.c_str());
    }
    void TearDown() override { std::remove(path.c_str()); }

    // Particles 0 .. n-1 at (i, 10 i, 100 i).
    void addParticles(int n) {
        // The coordinates encode the index, so each vertex line shows its particle: particle 7
        // writes v 7 70 700.
        for (int i = 0; i < n; ++i) solver.addParticle(Particle(Vector3d(i, 10.0 * i, 100.0 * i)));
    }
    std::string exported() {
        OBJExporter::exportOBJ(path, cloth, solver);
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    Solver solver;
    Cloth cloth;
    std::string path;
};

} // namespace

TEST_F(OBJExporterTest, VertexLinesFollowTheClothAndFacesReferToThem) {
    addParticles(10);
    for (int id : {7, 3, 9}) cloth.addParticleId(id);
    cloth.addTriangle({9, 7, 3});
    EXPECT_EQ(exported(), "v 7 70 700\nv 3 30 300\nv 9 90 900\nf 3 1 2\n");
}

TEST_F(OBJExporterTest, FaceCornersUseTheFirstLineOfTheirParticle) {
    addParticles(6);
    for (int id : {4, 2, 4, 5}) cloth.addParticleId(id);
    cloth.addTriangle({5, 4, 2});
    cloth.addTriangle({0, -3, 4});  // ids not in the cloth's list are written as 1
    cloth.addTriangle({2, 99, 5});
    EXPECT_EQ(exported(), "v 4 40 400\nv 2 20 200\nv 4 40 400\nv 5 50 500\nf 4 1 2\nf 1 1 1\nf 2 1 4\n");
}

TEST_F(OBJExporterTest, CoordinatesUseTheStreamDefaultFormat) {
    solver.addParticle(Particle(Vector3d(0.1, 1.5e6, 0.00001)));
    solver.addParticle(Particle(Vector3d(2.0 / 3.0, -0.0001234567, 123456.0)));
    solver.addParticle(Particle(Vector3d(1234567.0, 0.0, -1e-300)));
    for (int id : {0, 1, 2}) cloth.addParticleId(id);
    // The default stream format keeps six significant digits, so 2/3 prints as 0.666667 and
    // 1234567 as 1.23457e+06.
    EXPECT_EQ(exported(), "v 0.1 1.5e+06 1e-05\nv 0.666667 -0.000123457 123456\nv 1.23457e+06 0 -1e-300\n");
}

TEST_F(OBJExporterTest, EmptyClothTruncatesToAnEmptyFile) {
    std::ofstream(path) << "old content\n";
    addParticles(3);
    // With no ids listed nothing is written, yet the old content is gone.
    EXPECT_EQ(exported(), "");
}

TEST_F(OBJExporterTest, ReadsBackThroughTheLoader) {
    addParticles(5);
    for (int id : {4, 0, 2, 1}) cloth.addParticleId(id);
    cloth.addTriangle({4, 0, 2});
    cloth.addTriangle({2, 1, 4});
    OBJExporter::exportOBJ(path, cloth, solver);
    std::vector<Vector3d> vertices;
    std::vector<int> indices;
    ASSERT_TRUE(OBJLoader::load(path, vertices, indices));
    ASSERT_EQ(vertices.size(), 4u);
    EXPECT_EQ(vertices[0], Vector3d(4, 40, 400));
    EXPECT_EQ(vertices[3], Vector3d(1, 10, 100));
    EXPECT_EQ(indices, (std::vector<int>{0, 1, 2, 2, 3, 0}));
}

TEST_F(OBJExporterTest, PathsThatCannotBeWritten) {
    addParticles(3);
    cloth.addParticleId(0);
    const std::string missingDir = ::testing::TempDir() + "objexporter_no_such_dir/out.obj";
    // A path in a missing directory and a directory itself both fail to open; every case must give
    // the same message.
    std::vector<std::string> paths = {missingDir, ::testing::TempDir()};
    if (std::filesystem::exists("/dev/full")) paths.push_back("/dev/full");  // opens, but every write fails
    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        try {
            OBJExporter::exportOBJ(p, cloth, solver);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Could not open file: " + p);
        }
    }
    // The exporter must not create the missing directory.
    EXPECT_FALSE(std::filesystem::exists(missingDir));
}

TEST_F(OBJExporterTest, ParticleIdsOutsideTheSolverAreRefusedBeforeWriting) {
    addParticles(3);
    std::ofstream(path) << "kept\n";
    for (int bad : {3, -1}) {
        SCOPED_TRACE(bad);
        cloth.clear();
        for (int id : {0, bad, 1}) cloth.addParticleId(id);
        // The bad id sits between two valid ones. The file must still start with kept, so the
        // refusal comes before the file is truncated.
        EXPECT_THROW(OBJExporter::exportOBJ(path, cloth, solver), std::out_of_range);
        std::ifstream in(path);
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, "kept");
    }
}
