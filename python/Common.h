#pragma once

// Helpers shared by the binding files: the Python-side particle object (a
// value of its own or a live view into a solver), argument types that refuse
// None for shared ownership, and the rotation conversion.

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include <Eigen/Geometry>

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "engine/Particle.h"

namespace Velor {
class Solver;
}

namespace Velor::Bindings {

namespace py = pybind11;

using Vector4d = Eigen::Matrix<double, 4, 1>;

// Rotation as it crosses the boundary: coefficients x, y, z, w, never normalised.
inline Eigen::Quaterniond toQuaternion(const Vector4d& xyzw) {
    Eigen::Quaterniond q;
    q.coeffs() = xyzw;
    return q;
}

inline Vector4d fromQuaternion(const Eigen::Quaterniond& q) { return q.coeffs(); }

// What a Python `Particle` object holds: either its own particle, or a view
// of one element of a solver's particle array. A view keeps the solver's
// Python object alive and addresses its particle by index on every access,
// so growing the array never leaves it pointing into released memory; once
// the solver no longer has that index, access raises IndexError.
class ParticleHandle {
public:
    explicit ParticleHandle(const Particle& particle) : m_owned(particle) {}
    ParticleHandle(const ParticleHandle&) = delete;
    ParticleHandle& operator=(const ParticleHandle&) = delete;
    ~ParticleHandle();

    // The referenced particle; throws std::out_of_range for a stale view.
    Particle& get();

    // The Python view of particle `index` of the solver held by `solverObject`:
    // the live one if there is one, otherwise a new one.
    static py::object view(const py::object& solverObject, Solver& solver, std::size_t index);

private:
    ParticleHandle(py::object solverObject, Solver& solver, std::size_t index);

    std::optional<Particle> m_owned;
    py::object m_solverObject;
    Solver* m_solver = nullptr;
    std::size_t m_index = 0;
};

// Parameter taken by shared ownership; None does not convert.
template <typename T>
struct Shared {
    std::shared_ptr<T> ptr;
};

// A sequence of Particle objects (values or views), copied into a new engine list.
struct ParticleList {
    std::vector<Particle> particles;
};

} // namespace Velor::Bindings

namespace pybind11::detail {

template <typename T>
struct type_caster<Velor::Bindings::Shared<T>> {
    using Holder = std::shared_ptr<T>;
    static constexpr auto name = make_caster<T>::name;

    bool load(handle src, bool convert) {
        if (src.is_none())
            return false;
        if (!m_inner.load(src, convert))
            return false;
        m_value.ptr = static_cast<Holder&>(m_inner);
        return static_cast<bool>(m_value.ptr);
    }

    static handle cast(const Velor::Bindings::Shared<T>& src, return_value_policy policy,
                       handle parent) {
        return copyable_holder_caster<T, Holder>::cast(src.ptr, policy, parent);
    }

    template <typename>
    using cast_op_type = Velor::Bindings::Shared<T>&;
    explicit operator Velor::Bindings::Shared<T>&() { return m_value; }

private:
    copyable_holder_caster<T, Holder> m_inner;
    Velor::Bindings::Shared<T> m_value;
};

template <>
struct type_caster<Velor::Bindings::ParticleList> {
    PYBIND11_TYPE_CASTER(Velor::Bindings::ParticleList,
                         const_name("list[") + make_caster<Velor::Bindings::ParticleHandle>::name +
                             const_name("]"));

    // Same acceptance as a list argument of a registered class: any sequence
    // but str and bytes, every element an instance (None refuses the whole
    // argument). Elements are copied; a stale view raises IndexError.
    bool load(handle src, bool convert) {
        if (!isinstance<sequence>(src) || isinstance<bytes>(src) || isinstance<str>(src))
            return false;
        auto seq = reinterpret_borrow<sequence>(src);
        std::vector<Velor::Bindings::ParticleHandle*> handles;
        handles.reserve(seq.size());
        for (const auto& item : seq) {
            make_caster<Velor::Bindings::ParticleHandle> element;
            if (item.is_none() || !element.load(item, convert))
                return false;
            handles.push_back(cast_op<Velor::Bindings::ParticleHandle*>(element));
        }
        value.particles.clear();
        value.particles.reserve(handles.size());
        for (auto* handle : handles)
            value.particles.push_back(handle->get());
        return true;
    }

    static handle cast(const Velor::Bindings::ParticleList&, return_value_policy, handle) {
        return none().release();
    }
};

} // namespace pybind11::detail
