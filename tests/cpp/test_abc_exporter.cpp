/*
 * Checks that AlembicExporter::open refuses lists of mismatched lengths. Each case passes one name
 * and four positions with corner and id lists of differing sizes. It captures std::cout by
 * swapping its stream buffer, then expects a false return, the logged message and no file at the
 * path.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "io/AlembicExporter.h"

// Native callers are not behind the Python adapter's length check: lists of
// different lengths are a logged failure that touches nothing.
TEST(AbcExporter, ListsOfDifferentLengthsFailBeforeAnyFile) {
    const std::string path = testing::TempDir() + "velor_abc_lengths.abc";
    // Removes any file left from an earlier run so the exists check below reflects only this call.
    std::filesystem::remove(path);
    const std::vector<Velor::Vector3d> positions(4, Velor::Vector3d::Zero());
    struct Case {
        std::vector<std::vector<int>> corners;
        std::vector<std::vector<int>> ids;
    };
    // Three mismatches against one name: one corner list with no id lists, one id list with no
    // corner lists, and two corner lists with one id list.
    const Case cases[] = {{{{0, 1, 2}}, {}}, {{}, {{0, 1, 2}}}, {{{0}, {1}}, {{0}}}};
    for (const Case& c : cases) {
        Velor::AlembicExporter exporter;
        std::ostringstream out;
        // Output goes to out only while open runs; the old buffer is restored before any EXPECT so
        // failure messages reach the console again.
        std::streambuf* old = std::cout.rdbuf(out.rdbuf());
        const bool ok = exporter.open(path, {"a"}, positions, c.corners, c.ids);
        std::cout.rdbuf(old);
        EXPECT_FALSE(ok);
        EXPECT_NE(out.str().find("Alembic Exception: names, global_indices_list, and particle_indices_list"),
                  std::string::npos)
            << out.str();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}
