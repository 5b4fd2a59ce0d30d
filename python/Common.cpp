#include "python/Common.h"

#include <array>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "engine/Solver.h"

namespace Velor::Bindings {

namespace {

// The live view objects of each solver by particle index (borrowed
// references, removed by the view's destructor), so that every listing of a
// solver's particles hands out the same Python object for the same particle
// while one is alive. A solver is in the table only while it has live views,
// and those keep it alive, so its address cannot be reused meanwhile.
using ViewTable = std::unordered_map<const Solver*, std::unordered_map<std::size_t, PyObject*>>;

ViewTable& liveViews() {
    static ViewTable table;
    return table;
}

// Removes the entry of particle `index` of `solver`, and the solver's own
// entry once it holds none.
void forgetView(const Solver* solver, std::size_t index) {
    auto& table = liveViews();
    auto entry = table.find(solver);
    if (entry == table.end())
        return;
    entry->second.erase(index);
    if (entry->second.empty())
        table.erase(entry);
}

// pybind11 gives an instance whose value was never constructed a fresh,
// uninitialised one on first use, allocated through its type's operator_new
// hook when one is set. Each class gets a hook of its own that refuses
// instead; the hook learns nothing but the size, so its slot names the class.
constexpr std::size_t kGuardSlots = 64;
std::array<const char*, kGuardSlots> guardedTypeNames{};

template <std::size_t Slot>
void* refuseValueOfSlot(std::size_t) {
    refuseUninitialised(guardedTypeNames[Slot]);
}

template <std::size_t... Slot>
constexpr std::array<void* (*)(std::size_t), sizeof...(Slot)> guardHooks(std::index_sequence<Slot...>) {
    return {{&refuseValueOfSlot<Slot>...}};
}

} // namespace

void refuseUninitialised(const char* typeName) {
    PyErr_Format(PyExc_TypeError, "%s object was made without running __init__ and holds no value",
                 typeName);
    throw py::error_already_set();
}

void refuseUninitialised(py::handle object) {
    // The registered class (for a Python subclass, its module base), as the hooks name it.
    const py::detail::type_info* info = py::detail::get_type_info(Py_TYPE(object.ptr()));
    refuseUninitialised(info ? info->type->tp_name : Py_TYPE(object.ptr())->tp_name);
}

void guardUninitialisedValues(py::module_& m) {
    static constexpr auto hooks = guardHooks(std::make_index_sequence<kGuardSlots>{});
    std::size_t slot = 0;
    for (const auto& entry : py::reinterpret_borrow<py::dict>(m.attr("__dict__"))) {
        if (!PyType_Check(entry.second.ptr()))
            continue;
        auto* type = reinterpret_cast<PyTypeObject*>(entry.second.ptr());
        py::detail::type_info* info = py::detail::get_type_info(type);
        if (!info || info->type != type)
            continue;
        if (slot == kGuardSlots)
            throw std::logic_error("more module classes than guard slots");
        guardedTypeNames[slot] = type->tp_name;
        info->operator_new = hooks[slot++];
    }
}

ParticleHandle::ParticleHandle(py::object solverObject, Solver& solver, std::size_t index)
    : m_solverObject(std::move(solverObject)), m_solver(&solver), m_index(index) {}

ParticleHandle::~ParticleHandle() {
    if (m_solver)
        forgetView(m_solver, m_index);
    // m_solverObject is released after this body: the solver may go with it.
}

Particle& ParticleHandle::get() {
    if (!m_solver)
        return *m_owned;
    // The solver hands out its array read-only; the view writes into the
    // running simulation on purpose, and the solver itself is not const.
    auto& particles = const_cast<std::vector<Particle>&>(
        static_cast<const Solver*>(m_solver)->getParticles());
    if (m_index >= particles.size())
        throw std::out_of_range("Particle view of index " + std::to_string(m_index) +
                                " is stale: the solver has " + std::to_string(particles.size()) +
                                " particles");
    return particles[m_index];
}

namespace {

// The Python object that owns `handle`, made without the binding layer's
// cast of an owning pointer, which handles running out of memory badly: it
// uses the instance allocation without testing it, and when registering the
// new instance fails, both that instance and the caller's pointer own the
// value (it is freed twice). Here every allocation is tested and a failure
// leaves `handle` the only owner: std::bad_alloc, nothing else changed.
py::object adoptHandle(std::unique_ptr<ParticleHandle>& handle) {
    const py::detail::type_info* info = py::detail::get_type_info(typeid(ParticleHandle), true);
    PyObject* raw = info->type->tp_alloc(info->type, 0);
    if (!raw) {
        PyErr_Clear();
        throw std::bad_alloc();
    }
    py::object object = py::reinterpret_steal<py::object>(raw);
    auto* instance = reinterpret_cast<py::detail::instance*>(raw);
    instance->allocate_layout(); // one type, a one-pointer holder: the layout inside the object
    py::detail::value_and_holder slot = instance->get_value_and_holder(info);
    slot.value_ptr() = handle.get();
    instance->owned = true;
    try {
        info->init_instance(instance, &handle); // registers it, then moves the holder in
    } catch (...) {
        // Not registered, no holder made: the object lets go of the value
        // and is released as an empty one.
        slot.value_ptr() = nullptr;
        instance->owned = false;
        throw;
    }
    return object;
}

} // namespace

py::object ParticleHandle::view(const py::object& solverObject, Solver& solver, std::size_t index) {
    auto& table = liveViews();
    auto entry = table.find(&solver);
    if (entry != table.end()) {
        auto found = entry->second.find(index);
        if (found != entry->second.end())
            return py::reinterpret_borrow<py::object>(found->second);
    }
    // The table's entry is made first and taken back when the view cannot be
    // made, so that running out of memory anywhere leaves the table as it was.
    try {
        table[&solver].emplace(index, nullptr);
        std::unique_ptr<ParticleHandle> handle(new ParticleHandle(solverObject, solver, index));
        py::object object = adoptHandle(handle);
        table[&solver][index] = object.ptr();
        return object;
    } catch (...) {
        forgetView(&solver, index);
        throw;
    }
}

} // namespace Velor::Bindings
