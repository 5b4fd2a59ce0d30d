#pragma once

// Registration steps of the module body, one per group of rows of the type
// table, called by defineModule in table order.

#include <pybind11/pybind11.h>

namespace Velor::Bindings {

namespace py = pybind11;

void bindRecords(py::module_& m);          // Triangle, PinMode, Pin, ClothMaterial, AeroFace
void bindFileSummaries(py::module_& m);    // FabricInfo, ColliderInfo, SceneHeader, StateInfo
void bindForces(py::module_& m);           // Force, GravityForce, AerodynamicForce
void bindParticle(py::module_& m);         // Particle
void bindConstraints(py::module_& m);      // Constraint, DistanceConstraint, BendingConstraint, AttachmentConstraint
void bindColliders(py::module_& m);        // Collider, PlaneCollider, SphereCollider, CapsuleCollider, MeshCollider, SpatialHash
void bindWorld(py::module_& m);            // World
void bindSolver(py::module_& m);           // Solver
void bindCloth(py::module_& m);            // ClothMesh, Cloth
void bindOBJLoader(py::module_& m);        // OBJLoader
void bindPresetsAndScenes(py::module_& m); // ConfigLoader, SceneLoader, SceneExporter
void bindStateSerializer(py::module_& m);  // StateSerializer
void bindLogger(py::module_& m);           // Logger
void bindAlembicExporter(py::module_& m);  // AlembicExporter
void bindOBJExporter(py::module_& m);      // OBJExporter

// Run after the last step: every class of `m` then refuses, with TypeError,
// objects made without running __init__ (python/Common.cpp).
void guardUninitialisedValues(py::module_& m);

} // namespace Velor::Bindings
