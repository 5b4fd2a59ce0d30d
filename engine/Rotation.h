#pragma once

#include <Eigen/Geometry>

namespace Velor {

// A rotation: Eigen's quaternion of doubles, coefficients stored x, y, z, w.
// The engine turns vectors with rotateVector (Collider.h) and normalises no
// rotation.
using Quaterniond = Eigen::Quaterniond;

} // namespace Velor
