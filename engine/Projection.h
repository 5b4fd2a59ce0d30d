#pragma once

// The XPBD projections of the constraint kinds, written once and shared by
// the constraints' own solve functions and the solver's compact frame loop.
// Each is one step applied at once:
//   deltaLambda = (-C - alphaTilde * lambda) / (sum_i w_i |grad_i C|^2 + alphaTilde)
//   lambda     += deltaLambda,  x_i += w_i * deltaLambda * grad_i C
// with alphaTilde = compliance / dt^2, which the caller computes (the solver
// once per record and substep length, the constraints on every call: the same
// value either way). The templates take a particle access (ParticleAccess.h).

#include "engine/Particle.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace Velor {

// Thresholds below which a projection leaves its particles alone.
namespace Epsilon {
constexpr double kLength = 1e-6;          // a shorter distance, hinge or step has no direction
constexpr double kDenominator = 1e-12;    // pin, attachment and contact denominators
constexpr double kBendingArea = 1e-8;     // squared twice-area of a wing
constexpr double kBendingDenominator = 1e-8;
constexpr double kAngle = 1e-6;           // bending error too small to act on
constexpr double kSquaredDistance = 1e-12; // contact of coincident particles
constexpr double kTangential = 1e-12;     // friction: no tangential motion
} // namespace Epsilon

inline double alphaTildeOf(double compliance, double dt) { return compliance / (dt * dt); }

// The projections are inlined into the loops that run them by the thousand.
#define VELOR_PROJECTION inline __attribute__((always_inline))

// Distance (and stitch, rest length 0): C = L - rest, grad_a C = n,
// grad_b C = -n with n the unit vector from b to a. a is written before b.
template <class Access>
VELOR_PROJECTION void projectPair(const Access& p, int a, int b, double restLength, double alphaTilde, double& lambda) {
    const Vector3d d = p.position(a) - p.position(b);
    const double length = d.norm();
    if (length < Epsilon::kLength) return;
    const double wa = p.inverseMass(a);
    const double wb = p.inverseMass(b);
    if (wa + wb == 0.0) return;
    const Vector3d n = d / length;
    const double c = length - restLength;
    const double deltaLambda = (-c - alphaTilde * lambda) / (wa + wb + alphaTilde);
    lambda += deltaLambda;
    p.setPosition(a, p.position(a) + n * (wa * deltaLambda));
    p.setPosition(b, p.position(b) - n * (wb * deltaLambda));
}

// Pin (rest length 0) and attachment: C = L - rest with L the distance of the
// particle from a fixed target, grad C = n.
template <class Access>
VELOR_PROJECTION void projectToPoint(const Access& p, int i, const Vector3d& target, double restLength, double alphaTilde,
                           double& lambda) {
    const Vector3d d = p.position(i) - target;
    const double length = d.norm();
    if (length < Epsilon::kLength) return;
    const double w = p.inverseMass(i);
    if (w + alphaTilde < Epsilon::kDenominator) return;
    const Vector3d n = d / length;
    const double c = length - restLength;
    const double deltaLambda = (-c - alphaTilde * lambda) / (w + alphaTilde);
    lambda += deltaLambda;
    p.setPosition(i, p.position(i) + n * (w * deltaLambda));
}

// theta = atan2(s, -k) with
//   s = e . (Nc x Nd) / (|e| m),  k = Nc . Nd / m,  m = sqrt(|Nc|^2 |Nd|^2),
// where e is the hinge and Nc, Nd the unnormalised normals of the two wings.
inline double dihedralAngle(const Vector3d& e, double eLength, const Vector3d& nc, const Vector3d& nd, double nc2,
                            double nd2) {
    const double m = std::sqrt(nc2 * nd2);
    const double s = e.dot(nc.cross(nd)) / (eLength * m);
    const double k = nc.dot(nd) / m;
    return std::atan2(s, -k);
}

// Bending across the hinge a-b between the wings c and d. The caller skips a
// step shorter than Epsilon::kLength. The four positions are read first and
// written in the order a, b, c, d.
template <class Access>
inline void projectBending(const Access& p, int a, int b, int c, int d, double restAngle, double alphaTilde,
                           double& lambda) {
    const Vector3d xa = p.position(a);
    const Vector3d xb = p.position(b);
    const Vector3d xc = p.position(c);
    const Vector3d xd = p.position(d);

    const Vector3d e = xb - xa;
    const double eLength = e.norm();
    if (eLength < Epsilon::kLength) return;
    const Vector3d nc = e.cross(xc - xa);
    const Vector3d nd = e.cross(xd - xa);
    const double nc2 = nc.squaredNorm();
    const double nd2 = nd.squaredNorm();
    // |N| is twice the wing's area: skip degenerate wings.
    if (nc2 < Epsilon::kBendingArea || nd2 < Epsilon::kBendingArea) return;

    const double theta = dihedralAngle(e, eLength, nc, nd, nc2, nd2);
    // Not wrapped into (-pi, pi]: rest angles are measured in the same range.
    const double error = theta - restAngle;
    if (std::abs(error) < Epsilon::kAngle) return;

    // Gradients of theta. The wings turn about the hinge along their normals;
    // the hinge ends take the wings' gradients weighted by where each wing
    // vertex projects onto the hinge, so that the four sum to zero.
    const double l2 = eLength * eLength;
    const Vector3d gc = eLength * nc / nc2;
    const Vector3d gd = -eLength * nd / nd2;
    const Vector3d ga = (e.dot(xc - xb) / l2) * gc + (e.dot(xd - xb) / l2) * gd;
    const Vector3d gb = (e.dot(xa - xc) / l2) * gc + (e.dot(xa - xd) / l2) * gd;

    const double wa = p.inverseMass(a);
    const double wb = p.inverseMass(b);
    const double wc = p.inverseMass(c);
    const double wd = p.inverseMass(d);
    const double denominator =
        alphaTilde + wa * ga.squaredNorm() + wb * gb.squaredNorm() + wc * gc.squaredNorm() + wd * gd.squaredNorm();
    if (denominator < Epsilon::kBendingDenominator) return;

    const double deltaLambda = (-error - alphaTilde * lambda) / denominator;
    lambda += deltaLambda;
    p.setPosition(a, xa + ga * (wa * deltaLambda));
    p.setPosition(b, xb + gb * (wb * deltaLambda));
    p.setPosition(c, xc + gc * (wc * deltaLambda));
    p.setPosition(d, xd + gd * (wd * deltaLambda));
}

// Contact of a and b: pushed apart to the thickness along n (from b towards
// a), with static or kinetic friction on their relative tangential motion of
// this step. Each call is an independent projection: no multiplier.
template <class Access>
VELOR_PROJECTION void projectContact(const Access& p, int a, int b, double thickness, double alphaTilde,
                           double staticFriction, double kineticFriction, double dt) {
    const double wa = p.inverseMass(a);
    const double wb = p.inverseMass(b);
    const double wSum = wa + wb;
    const double denominator = wSum + alphaTilde;
    if (denominator < Epsilon::kDenominator) return;
    // Two fixed particles (reachable only with a positive compliance) are not
    // moved by the push, and the friction shares below would divide 0 by 0.
    if (wSum == 0.0) return;

    // Penetration: only pairs closer than the thickness (and not coincident)
    // are in contact.
    const Vector3d xa = p.position(a);
    const Vector3d xb = p.position(b);
    const Vector3d d = xa - xb;
    const double s = d.dot(d);
    if (!(Epsilon::kSquaredDistance <= s && s < thickness * thickness)) return;
    const double length = std::sqrt(s);
    const Vector3d n = d / length;
    const double deltaLambda = (thickness - length) / denominator;
    const Vector3d push = n * deltaLambda;

    // Friction on the relative tangential displacement of this step, taken
    // before any write.
    const Vector3d& oa = p.oldPosition(a);
    const Vector3d& ob = p.oldPosition(b);
    const Vector3d ma = xa - oa;
    const Vector3d mb = xb - ob;
    const Vector3d r = ma - mb;
    const Vector3d t = r - n * n.dot(r);
    const double tLength = t.norm();
    if (tLength > Epsilon::kTangential) {
        if (tLength < deltaLambda * staticFriction) {
            // Static: cancel the relative tangential displacement, shared by inverse mass.
            p.setPosition(a, xa - t * (wa / wSum));
            p.setPosition(b, xb + t * (wb / wSum));
        } else {
            // Kinetic: lower the relative tangential velocity by at most
            // deltaLambda * mu_k / dt through the old positions; since
            // v = (x - o) / dt, moving o by -u * share * dt adds u * share to v.
            const Vector3d v = ma / dt - mb / dt;
            const Vector3d vt = v - n * n.dot(v);
            const double vLength = vt.norm();
            if (vLength > Epsilon::kTangential) {
                const double cap = std::min(vLength, deltaLambda * kineticFriction / dt);
                const Vector3d u = -(vt / vLength) * cap;
                const Vector3d oaNew = oa - u * (wa / wSum) * dt;
                const Vector3d obNew = ob + u * (wb / wSum) * dt;
                p.setOldPosition(a, oaNew);
                p.setOldPosition(b, obNew);
            }
        }
    }

    // Push apart along n from the positions after friction.
    p.setPosition(a, p.position(a) + push * wa);
    p.setPosition(b, p.position(b) - push * wb);
}

} // namespace Velor
