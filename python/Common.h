#pragma once

// Helpers shared by the binding files: the Python-side particle object (a
// value of its own or a live view into a solver), the readers of list
// arguments, argument types that refuse None for shared ownership, the guard
// against objects whose __init__ never ran, and the rotation conversion.

#include <pybind11/eigen.h>
#include <pybind11/pybind11.h>

#include <Eigen/Geometry>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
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

// Raises TypeError for an object of a module class that was made without
// running __init__ (`Class.__new__(Class)`, or a subclass whose __init__ skips
// the base's), which holds no engine object: pybind11 would otherwise hand the
// binding fresh uninitialised memory as its value.
[[noreturn]] void refuseUninitialised(const char* typeName);
[[noreturn]] void refuseUninitialised(py::handle object);

// Walks the first `count` elements of a sequence argument in order, each
// fetched by index and held while `visit` converts it, so an element that the
// sequence makes afresh on every access lives as long as it is read. The
// caller asks __len__ once for `count`; nothing is reserved from it, so a
// sequence that claims more elements than it has ends with its own error for
// the missing one, and one whose length changes while it is read is read to
// the first length. Errors of the sequence propagate; false as soon as
// `visit` refuses an element.
template <typename Visit>
bool visitElements(const py::sequence& seq, std::size_t count, Visit&& visit) {
    for (std::size_t i = 0; i < count; ++i) {
        py::object item = seq[i];
        if (!visit(item))
            return false;
    }
    return true;
}

// A list argument accepts any sequence but str and bytes.
inline bool isListArgument(py::handle src) {
    return py::isinstance<py::sequence>(src) && !py::isinstance<py::bytes>(src) &&
           !py::isinstance<py::str>(src);
}

// A list argument whose elements `Caster` converts into a new engine list.
template <typename T, typename Caster = py::detail::make_caster<T>>
struct List {
    std::vector<T> items;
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

// A sequence of exactly N elements (the fixed triple of mesh triangles).
template <typename T, std::size_t N>
struct fixed_size_caster {
    using Array = std::array<T, N>;
    PYBIND11_TYPE_CASTER(Array, const_name("Annotated[list[") + make_caster<T>::name +
                                    const_name("], FixedSize(") + const_name<N>() + const_name(")]"));

    bool load(handle src, bool convert) {
        if (!isinstance<sequence>(src))
            return false;
        auto seq = reinterpret_borrow<sequence>(src);
        if (seq.size() != N)
            return false;
        std::size_t filled = 0;
        return Velor::Bindings::visitElements(seq, N, [&](const object& item) {
            make_caster<T> element;
            if (!element.load(item, convert))
                return false;
            value[filled++] = cast_op<T&&>(std::move(element));
            return true;
        });
    }
};

template <typename T, typename Caster>
struct type_caster<Velor::Bindings::List<T, Caster>> {
    using List = Velor::Bindings::List<T, Caster>;
    PYBIND11_TYPE_CASTER(List, const_name("list[") + Caster::name + const_name("]"));

    bool load(handle src, bool convert) {
        if (!Velor::Bindings::isListArgument(src))
            return false;
        auto seq = reinterpret_borrow<sequence>(src);
        std::vector<T> items;
        if (!Velor::Bindings::visitElements(seq, seq.size(), [&](const object& item) {
                Caster element;
                if (!element.load(item, convert))
                    return false;
                // As cast_op does for the default casters.
                using Result = typename Caster::template cast_op_type<T&&>;
                items.push_back(std::move(element).operator Result());
                return true;
            }))
            return false;
        value.items = std::move(items);
        return true;
    }
};

template <typename T>
struct type_caster<Velor::Bindings::Shared<T>> {
    using Holder = std::shared_ptr<T>;
    static constexpr auto name = make_caster<T>::name;

    bool load(handle src, bool convert) {
        if (src.is_none())
            return false;
        try {
            if (!m_inner.load(src, convert))
                return false;
        } catch (const cast_error&) {
            // The one cast error of a holder load: an instance without a holder.
            Velor::Bindings::refuseUninitialised(src);
        }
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

    // Same acceptance as a list argument of a registered class: every element
    // an instance (None refuses the whole argument). The elements are held
    // until they are copied, after all of them were accepted; a stale view
    // raises IndexError.
    bool load(handle src, bool convert) {
        using Velor::Bindings::ParticleHandle;
        if (!Velor::Bindings::isListArgument(src))
            return false;
        auto seq = reinterpret_borrow<sequence>(src);
        std::vector<std::pair<object, ParticleHandle*>> elements;
        if (!Velor::Bindings::visitElements(seq, seq.size(), [&](const object& item) {
                make_caster<ParticleHandle> element;
                if (item.is_none() || !element.load(item, convert))
                    return false;
                elements.emplace_back(item, cast_op<ParticleHandle*>(element));
                return true;
            }))
            return false;
        value.particles.clear();
        value.particles.reserve(elements.size());
        for (const auto& element : elements)
            value.particles.push_back(element.second->get());
        return true;
    }

    static handle cast(const Velor::Bindings::ParticleList&, return_value_policy, handle) {
        return none().release();
    }
};

} // namespace pybind11::detail
