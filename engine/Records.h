/*
 * Plain records for cloth setup: index triples for faces, a material's density and three
 * compliances, a pin's mode with its compliance and threshold, and the topology kind. Each
 * accessor reads or writes one field directly.
 */
#pragma once

#include <cstdint>

namespace Velor {

// Three particle indices (or vertex indices in a mesh builder's input).
struct Triangle {
    int a;
    int b;
    int c;
};

// The particles of one face that receives aerodynamic force.
struct AeroFace {
    int a;
    int b;
    int c;
};

// The setters store any value unchanged; nothing here keeps a field in a range.
struct ClothMaterial {
    double density;
    double structuralCompliance;
    double shearCompliance;
    double bendingCompliance;

    double getDensity() const { return density; }
    void setDensity(double v) { density = v; }
    double getStructuralCompliance() const { return structuralCompliance; }
    void setStructuralCompliance(double v) { structuralCompliance = v; }
    double getShearCompliance() const { return shearCompliance; }
    void setShearCompliance(double v) { shearCompliance = v; }
    double getBendingCompliance() const { return bendingCompliance; }
    void setBendingCompliance(double v) { bendingCompliance = v; }
};

// Unscoped with a fixed unsigned 32-bit base, so its names convert to integers implicitly.
enum PinMode : std::uint32_t {
    NONE = 0,
    TOP_CORNERS = 1,
    BY_HEIGHT = 2,
};

struct Pin {
    PinMode mode;
    double compliance;
    double threshold;

    // This overload returns a reference, so a caller can change the mode through it without
    // calling setMode.
    PinMode& getPinMode() { return mode; }
    const PinMode& getPinMode() const { return mode; }
    double getCompliance() const { return compliance; }
    double getThreshold() const { return threshold; }
    void setMode(const PinMode& m) { mode = m; }
    void setCompliance(double v) { compliance = v; }
    void setThreshold(double v) { threshold = v; }
};

// Scoped with a signed 32-bit base, so its values need a cast to become integers.
enum class ClothTopology : std::int32_t {
    GRID = 0,
    MESH = 1,
};

} // namespace Velor
