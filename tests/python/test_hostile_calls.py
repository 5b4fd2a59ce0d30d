"""Calls that try to push the engine outside its valid input, run in a child
interpreter so that a crash shows up as a failed test instead of taking the
test run down. Each must raise one of the listed Python exceptions or give
the stated result."""
import math
import os
import subprocess
import sys

NAN, INF = float("nan"), float("inf")
TRI = [[0, 0, 0], [1, 0, 0], [0, 1, 0]]


def scene(core, n=4):
    solver, world = core.Solver(), core.World()
    for i in range(n):
        solver.add_particle(core.Particle([0.1 * i, 0.0, 0.0]))
    return solver, world


def grid(core, rows=3, cols=3):
    solver, world = core.Solver(), core.World()
    cloth = core.Cloth("c", core.ClothMaterial(0.1, 0.0, 0.0, 0.0))
    core.ClothMesh().init_grid(rows, cols, 0.1, cloth, solver)
    return solver, world, cloth


def stale_view(core):
    solver, _ = scene(core)
    view = solver.get_particles()[3]
    solver.clear()
    return solver, view


def steps(solver, world, frames=3):
    for _ in range(frames):
        solver.update(world, 1 / 60)
    return solver.get_frame()


def volume_beyond_solver(core):
    solver, world = scene(core, 1)
    outside = [core.Particle(p) for p in ([0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1])]
    solver.add_volume_constraint([core.Triangle(0, 1, 2), core.Triangle(1, 2, 3)], outside, 0.0)
    return steps(solver, world)


def nan_everywhere(core):
    solver, world, cloth = grid(core)
    solver.get_particles()[0].set_position([NAN, INF, -INF])
    solver.get_particles()[1].set_inverse_mass(NAN)
    world.add_collider(core.SphereCollider([0, NAN, 0], NAN, NAN))
    world.add_collider(core.PlaneCollider([0, 0, 0], [0, 0, 0], 0.5))
    world.add_collider(core.CapsuleCollider(INF, [0, 0, 0], [0, 0, 0], 0.5))
    world.add_collider(core.MeshCollider(TRI, [[0, 1, 2]], NAN))
    world.add_force(core.GravityForce([NAN, INF, 0]))
    world.add_force(core.AerodynamicForce(cloth.get_aerofaces(), [INF, 0, 0], NAN))
    return steps(solver, world)


def odd_colliders(core):
    solver, world, _ = grid(core)
    world.add_collider(core.MeshCollider([], [], 0.5))
    world.add_collider(core.MeshCollider(TRI, [[0, 0, 0], [1, 1, 2]], 0.5))
    world.add_sphere_collider([0, 0, 0], 0.3, 0.5, "moved")
    world.add_capsule_collider([0, 0, 0], [0, 1, 0], 0.1, 0.5, "moved too")
    steps(solver, world, 1)
    world.move_collider(2, [NAN, 0, 0], [NAN, NAN, NAN, NAN])
    world.move_collider(3, [0, 0, 0], [0, 0, 0, 0])
    return steps(solver, world, 2)


def thickness(core, value):
    solver, world, _ = grid(core)
    world.set_thickness(value)
    return steps(solver, world)


def attachment_to_missing_vertex(core):
    solver, world = scene(core, 2)
    mesh = core.MeshCollider(TRI, [[0, 1, 2]], 0.5)
    solver.add_attachment(0, mesh, 10**6)
    solver.add_attachment(1, mesh, -7)
    steps(solver, world)
    return solver.get_particles()[0].get_position().tolist()


def build_twice_then_use_old_views(core):
    solver, world, cloth = grid(core)
    views = solver.get_particles()
    core.ClothMesh().init_grid(10, 10, 0.1, cloth, solver)
    steps(solver, world)
    return len(views), views[-1].get_position().tolist() == solver.get_particles()[8].get_position().tolist()


def hash_extremes(core):
    h = core.SpatialHash(1, 1e-300)
    pts = [core.Particle([1e300, -1e300, NAN]), core.Particle([INF, -INF, 0])]
    h.build(pts)
    return sorted(set(h.query(pts, [NAN, 0, 0], 1e-300, [])))


def settings(core, substeps, iterations):
    solver, world, _ = grid(core)
    solver.set_substeps(substeps)
    solver.set_iterations(iterations)
    return steps(solver, world)


# (name, call, expected): expected is an exception class, a tuple of them, or
# the value the call must return.
CASES = [
    ("distance index past end", lambda c: scene(c)[0].add_distance_constraint(0, 10**6, 0.0), IndexError),
    ("distance negative index", lambda c: scene(c)[0].add_distance_constraint(-1, 0, 0.0), IndexError),
    ("bending index past end", lambda c: scene(c)[0].add_bending_constraint(0, 1, 2, 4, 0.0, 0.0), IndexError),
    ("pin index past end", lambda c: scene(c)[0].add_pin(4, [0, 0, 0]), IndexError),
    ("stitch negative index", lambda c: scene(c)[0].add_stitch(-2**31, 0), IndexError),
    ("attachment index", lambda c: scene(c)[0].add_attachment(9, c.SphereCollider([0, 0, 0], 1, 0), 0), IndexError),
    ("local attachment index",
     lambda c: scene(c)[0].add_attachment_local(-1, c.SphereCollider([0, 0, 0], 1, 0), [0, 0, 0]), IndexError),
    ("volume index past list", lambda c: scene(c)[0].add_volume_constraint(
        [c.Triangle(0, 1, 9)], scene(c)[0].get_particles(), 0.0), IndexError),
    ("volume indices beyond the solver", volume_beyond_solver, IndexError),
    ("unpin nothing", lambda c: scene(c)[0].unpin(-5), None),
    ("remove missing attachment", lambda c: scene(c)[0].remove_attachment(10**6), None),
    ("attachment to missing vertex falls back to the collider position", attachment_to_missing_vertex,
     [0.0, 0.0, 0.0]),
    ("aero face past end", lambda c: steps(*_aero(c)), IndexError),
    ("aero face negative", lambda c: steps(*_aero(c, -1)), IndexError),
    ("mesh collider index past end", lambda c: c.MeshCollider(TRI, [[0, 1, 3]], 0.5), IndexError),
    ("mesh collider negative index", lambda c: c.MeshCollider(TRI, [[-1, 1, 2]], 0.5), IndexError),
    ("cloth id past end", lambda c: grid(c)[2].get_particle_id(3, 0), IndexError),
    ("cloth id negative", lambda c: grid(c)[2].get_particle_id(0, -1), IndexError),
    ("cloth id overflowing product", lambda c: grid(c)[2].get_particle_id(2**31 - 1, 2**31 - 1), IndexError),
    ("cloth id on empty cloth", lambda c: c.Cloth("e", c.ClothMaterial(1, 0, 0, 0)).get_particle_id(0, 0),
     IndexError),
    ("move collider past end", lambda c: c.World().move_collider(10**6, [0, 0, 0], [0, 0, 0, 1]), None),
    ("move collider negative", lambda c: c.World().move_collider(-1, [0, 0, 0], [0, 0, 0, 1]), TypeError),
    ("grid one negative size", lambda c: grid(c, -1, 5), ValueError),
    ("grid both negative", lambda c: grid(c, -3, -3), ValueError),
    ("grid zero rows, negative cols", lambda c: grid(c, 0, -1), ValueError),
    ("grid overflowing size", lambda c: grid(c, 2**16, 2**16), ValueError),
    ("grid both negative overflowing", lambda c: grid(c, -2**16, -2**16), ValueError),
    ("grid too many particles", lambda c: grid(c, 2**13, 2**14), ValueError),
    ("mesh cloth index past end", lambda c: c.ClothMesh().build_from_mesh(
        TRI, [0, 1, 3], c.Cloth("m", c.ClothMaterial(1, 0, 0, 0)), c.Solver(), ""), IndexError),
    ("mesh cloth negative index", lambda c: c.ClothMesh().build_from_mesh(
        TRI, [0, -1, 2], c.Cloth("m", c.ClothMaterial(1, 0, 0, 0)), c.Solver(), ""), IndexError),
    ("mesh cloth partial triangle", lambda c: c.ClothMesh().build_from_mesh(
        TRI, [0, 1], c.Cloth("m", c.ClothMaterial(1, 0, 0, 0)), c.Solver(), ""), IndexError),
    ("hash table size zero", lambda c: c.SpatialHash(0, 0.1), ValueError),
    ("hash negative table size", lambda c: c.SpatialHash(-7, 0.1), ValueError),
    ("hash negative cell size", lambda c: c.SpatialHash(7, -0.1).build([]), ValueError),
    ("hash nan cell size", lambda c: c.SpatialHash(7, NAN).build([]), ValueError),
    ("hash query before build", lambda c: c.SpatialHash(7, 0.1).query([], [0, 0, 0], 1.0, []), IndexError),
    ("hash query with fewer particles", lambda c: _short_query(c), IndexError),
    ("hash extreme coordinates", hash_extremes, []),
    ("hash query box beyond the walk limit", lambda c: _query(c, 1.0, 1e10), ValueError),
    ("hash query box overflowing to infinity", lambda c: _query(c, 5e307, 5e307, [1.7e308, 0, 0]), ValueError),
    ("update zero delta", lambda c: scene(c)[0].update(c.World(), 0.0), ValueError),
    ("update negative delta", lambda c: scene(c)[0].update(c.World(), -1 / 60), ValueError),
    ("update nan delta", lambda c: scene(c)[0].update(c.World(), NAN), ValueError),
    ("update inf delta", lambda c: scene(c)[0].update(c.World(), INF), ValueError),
    ("update delta whose substep squared underflows", lambda c: grid(c)[0].update(c.World(), 1e-170), ValueError),
    ("update smallest subnormal delta", lambda c: scene(c)[0].update(c.World(), 5e-324), ValueError),
    ("nan and inf in particles, colliders and forces", nan_everywhere, 3),
    ("empty, degenerate and badly moved colliders", odd_colliders, 3),
    ("nan thickness", lambda c: thickness(c, NAN), 3),
    ("zero thickness", lambda c: thickness(c, 0.0), 3),
    ("negative thickness", lambda c: thickness(c, -1.0), 3),
    ("inf thickness", lambda c: thickness(c, INF), 3),
    ("tiny thickness", lambda c: thickness(c, 1e-300), 3),
    ("absurd thickness", lambda c: thickness(c, 5e307), 3),
    ("largest self-colliding thickness", lambda c: thickness(c, 2.0 ** 992 * (1 - 2.0 ** -53)), 3),
    ("negative substeps and iterations", lambda c: settings(c, -5, -5), 3),
    ("stale view read", lambda c: stale_view(c)[1].get_position(), IndexError),
    ("stale view write", lambda c: stale_view(c)[1].set_position([1, 1, 1]), IndexError),
    ("stale view force", lambda c: stale_view(c)[1].add_force([1, 1, 1]), IndexError),
    ("stale view added back", lambda c: _add_stale(c), IndexError),
    ("stale view in a particle list", lambda c: c.SpatialHash(7, 0.1).build([stale_view(c)[1]]), IndexError),
    ("stale view in a volume list", lambda c: _stale_volume(c), IndexError),
    ("views kept over a rebuild", build_twice_then_use_old_views, (9, True)),
    ("none world", lambda c: scene(c)[0].update(None, 0.1), TypeError),
    ("none particle", lambda c: c.Solver().add_particle(None), TypeError),
    ("none cloth", lambda c: c.World().add_cloth(None), TypeError),
    ("none collider", lambda c: c.World().add_collider(None), TypeError),
    ("none force", lambda c: c.World().add_force(None), TypeError),
    ("none material", lambda c: c.Cloth("x", None), TypeError),
    ("none set material", lambda c: c.Cloth("x", c.ClothMaterial(1, 0, 0, 0)).set_material(None), TypeError),
    ("none pin", lambda c: c.Cloth("x", c.ClothMaterial(1, 0, 0, 0)).set_pin(None), TypeError),
    ("none attachment collider", lambda c: scene(c)[0].add_attachment(0, None, 0), TypeError),
    ("none local attachment collider", lambda c: scene(c)[0].add_attachment_local(0, None, [0, 0, 0]), TypeError),
    ("none constraint collider", lambda c: c.AttachmentConstraint(0, None, 0), TypeError),
    ("none grid cloth", lambda c: c.ClothMesh().init_grid(2, 2, 0.1, None, c.Solver()), TypeError),
    ("none grid solver", lambda c: c.ClothMesh().init_grid(
        2, 2, 0.1, c.Cloth("x", c.ClothMaterial(1, 0, 0, 0)), None), TypeError),
    ("none in particle list", lambda c: c.SpatialHash(7, 0.1).build([None]), TypeError),
    ("none in face list", lambda c: c.AerodynamicForce([None], [0, 0, 0], 1.0), TypeError),
    ("none vector", lambda c: c.Particle(None), TypeError),
    ("int too wide", lambda c: c.Solver().set_substeps(2**31), TypeError),
    ("pin mode negative", lambda c: c.PinMode(-1), TypeError),
]


class Raises:
    """Expected outcome: an exception of this class whose text contains `text`."""

    def __init__(self, error, text):
        self.error, self.text = error, text

    def __repr__(self):
        return f"Raises({self.error.__name__}, {self.text!r})"


class Refused(Exception):
    """Raised by the hostile sequences below, to be seen again by the caller."""


class Seq:
    """A sequence that makes a new element at every access and keeps no reference to it. It holds
    `count` elements; __len__ answers `lengths` in turn (the last one from then on) or raises;
    __getitem__ raises Refused at index `refuse_at`."""

    def __init__(self, make, count, lengths=None, refuse_at=None, refuse_len=False):
        self.make, self.count, self.refuse_at, self.refuse_len = make, count, refuse_at, refuse_len
        self.lengths = list(lengths or [count])

    def __len__(self):
        if self.refuse_len:
            raise Refused("__len__")
        return self.lengths.pop(0) if len(self.lengths) > 1 else self.lengths[0]

    def __getitem__(self, i):
        if not 0 <= i < self.count:
            raise IndexError(f"Seq index {i} out of range")
        if i == self.refuse_at:
            raise Refused(f"element {i}")
        return self.make(i)


TET = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]
TET_FACES = [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)]


def _hash_result(core, build_with, query_with):
    h = core.SpatialHash(101, 0.5)
    h.build(build_with)
    return h.query(query_with, [0, 0, 0], 0.25, [])


def _cloth_positions(core, positions, indices):
    solver = core.Solver()
    core.ClothMesh().build_from_mesh(positions, indices, core.Cloth("m", core.ClothMaterial(1, 0, 0, 0)), solver, "")
    return [p.get_position().tolist() for p in solver.get_particles()]


def _alembic(core, names):
    import tempfile

    path = os.path.join(tempfile.mkdtemp(), "a.abc")
    exporter = core.AlembicExporter()
    ok = exporter.open(path, names, [[0, 0, 0], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]], [[0, 1, 2]])
    exporter.close()
    return ok


def _alembic_lists_emptied_while_read(core):
    import numpy as np
    import tempfile

    class Emptying:  # converted to indices, it empties the lists it stands in
        def __array__(self, dtype=None, copy=None):
            corners.clear()
            particles.clear()
            return np.array([0, 1, 2], dtype=dtype)

    corners, particles = [Emptying(), [0, 1, 2]], [[0, 1, 2], [0, 1, 2]]
    return core.AlembicExporter().open(os.path.join(tempfile.mkdtemp(), "a.abc"), ["a", "b"],
                                       [[0, 0, 0], [1, 0, 0], [0, 1, 0]], corners, particles)


# Every list argument: (name, element maker, element count, call with the list given as `seq`).
# Each call returns something that shows what the engine received.
LIST_ARGUMENTS = [
    ("hash build particles", lambda c, i: c.Particle([i, 0, 0]), 3,
     lambda c, seq: _hash_result(c, seq, [c.Particle([i, 0, 0]) for i in range(3)])),
    ("hash query particles", lambda c, i: c.Particle([i, 0, 0]), 3,
     lambda c, seq: _hash_result(c, [c.Particle([i, 0, 0]) for i in range(3)], seq)),
    ("volume particles", lambda c, i: c.Particle(TET[i]), 4,
     lambda c, seq: scene(c)[0].add_volume_constraint([c.Triangle(*f) for f in TET_FACES], seq, 0.0)),
    ("volume triangles", lambda c, i: c.Triangle(*TET_FACES[i]), 4,
     lambda c, seq: scene(c)[0].add_volume_constraint(seq, [c.Particle(p) for p in TET], 0.0)),
    ("aero faces", lambda c, i: c.AeroFace(0, 1, 2), 2,
     lambda c, seq: steps(*_aero_with(c, c.AerodynamicForce(seq, [0, 0, 3], 1.2)))),
    # Float64 arrays match in the first pass of the overloaded constructor, which then reads the list once.
    ("mesh collider vertices", lambda c, i: __import__("numpy").array([i, 0.5, 0.0]), 3,
     lambda c, seq: [v.tolist() for v in c.MeshCollider(seq, [[0, 1, 2]], 0.5).get_world_vertices()]),
    ("mesh collider triangles", lambda c, i: [0, 1, 2], 2,
     lambda c, seq: c.MeshCollider(TRI, seq, 0.5).get_mesh_path()),
    ("mesh collider triple", lambda c, i: i, 3,
     lambda c, seq: c.MeshCollider(TRI, [seq], 0.5).get_mesh_path()),
    ("mesh cloth positions", lambda c, i: TRI[i], 3, lambda c, seq: _cloth_positions(c, seq, [0, 1, 2])),
    ("mesh cloth indices", lambda c, i: i, 3, lambda c, seq: _cloth_positions(c, TRI, seq)),
    ("alembic names", lambda c, i: f"cloth{i}", 1, _alembic),
]


def _list_case(kind, make, count, call):
    if kind == "fresh elements":  # must give what a plain list of the same elements gives
        return lambda c: call(c, Seq(lambda i: make(c, i), count)) == call(c, [make(c, i) for i in range(count)])
    if kind == "length changes after the first ask":  # reading on to the later length overruns a triple
        return lambda c: call(c, Seq(lambda i: make(c, i), count + 1000, [count, count + 1000])) == call(
            c, [make(c, i) for i in range(count)])
    seq = {
        "claims one more element": lambda c: Seq(lambda i: make(c, i), count - 1, [count]),
        "claims the largest length": lambda c: Seq(lambda i: make(c, i), count, [sys.maxsize]),
        "element raises": lambda c: Seq(lambda i: make(c, i), count, refuse_at=count - 1),
        "length raises": lambda c: Seq(lambda i: make(c, i), count, refuse_len=True),
    }[kind]
    return lambda c: call(c, seq(c))


def _list_expectation(name, kind):
    if kind in ("fresh elements", "length changes after the first ask"):
        return True
    if kind in ("element raises", "length raises"):
        return Refused
    # A fixed triple whose length is not 3 does not convert; any other list reads to the
    # missing element, whose IndexError the call passes on.
    return TypeError if name.endswith("triple") and kind != "claims one more element" else IndexError


LIST_KINDS = ["fresh elements", "length changes after the first ask", "claims one more element",
              "claims the largest length", "element raises", "length raises"]
CASES += [(f"{name}: {kind}", _list_case(kind, make, count, call), _list_expectation(name, kind))
          for name, make, count, call in LIST_ARGUMENTS for kind in LIST_KINDS]
CASES.append(("alembic index lists emptied while read", _alembic_lists_emptied_while_read, IndexError))


def _aero_with(core, force):
    solver, world = scene(core, 3)
    world.add_force(force)
    return solver, world


def _uninitialised(core, name):
    cls = getattr(core, name)
    return cls.__new__(cls)


def _cloth(core):
    return core.Cloth("c", core.ClothMaterial(1, 0, 0, 0))


NOWHERE = "/nonexistent/dir/file"

# Objects made without running __init__: (class, use of such an object `o`). Each use is a valid
# call for an initialised object and must raise the guard's TypeError instead of reading memory.
UNINITIALISED_USES = [
    ("Triangle", "field read", lambda c, o: o.a),
    ("Triangle", "field write", lambda c, o: setattr(o, "b", 1)),
    ("Triangle", "in a list", lambda c, o: scene(c)[0].add_volume_constraint([o], [], 0.0)),
    ("PinMode", "value", lambda c, o: o.value),
    ("PinMode", "name", lambda c, o: o.name),
    ("PinMode", "int", lambda c, o: int(o)),
    ("PinMode", "hash", lambda c, o: hash(o)),
    ("PinMode", "comparison", lambda c, o: o == 1),
    ("PinMode", "repr", lambda c, o: repr(o)),
    ("PinMode", "str", lambda c, o: str(o)),
    ("PinMode", "pickling", lambda c, o: __import__("pickle").dumps(o)),
    ("PinMode", "copy", lambda c, o: __import__("copy").copy(o)),
    ("PinMode", "pin argument", lambda c, o: c.Pin(o, 0.0, 0.1)),
    ("PinMode", "setter argument", lambda c, o: c.Pin(c.PinMode.NONE, 0.0, 0.1).set_mode(o)),
    ("Pin", "getter", lambda c, o: o.get_compliance()),
    ("Pin", "setter", lambda c, o: o.set_threshold(1.0)),
    ("Pin", "argument", lambda c, o: _cloth(c).set_pin(o)),
    ("ClothMaterial", "property read", lambda c, o: o.density),
    ("ClothMaterial", "property write", lambda c, o: setattr(o, "density", 2.0)),
    ("ClothMaterial", "shared argument", lambda c, o: c.Cloth("c", o)),
    ("ClothMaterial", "shared setter argument", lambda c, o: _cloth(c).set_material(o)),
    ("ClothMaterial", "reference argument", lambda c, o: c.ConfigLoader.save_material(NOWHERE, o, "m")),
    ("AeroFace", "field read", lambda c, o: o.c),
    ("AeroFace", "in a list", lambda c, o: c.AerodynamicForce([o], [0, 0, 0], 1.0)),
    ("FabricInfo", "field", lambda c, o: o.name),
    ("ColliderInfo", "field", lambda c, o: o.summary),
    ("SceneHeader", "list field", lambda c, o: o.fabrics),
    ("StateInfo", "field", lambda c, o: o.frame),
    ("StateInfo", "version", lambda c, o: o.version),
    ("Force", "shared argument", lambda c, o: c.World().add_force(o)),
    ("GravityForce", "getter", lambda c, o: o.get_gravity()),
    ("GravityForce", "setter", lambda c, o: o.set_gravity([0, 0, 0])),
    ("GravityForce", "shared argument", lambda c, o: c.World().add_force(o)),
    ("AerodynamicForce", "shared argument", lambda c, o: c.World().add_force(o)),
    ("Particle", "getter", lambda c, o: o.get_position()),
    ("Particle", "setter", lambda c, o: o.set_position([0, 0, 0])),
    ("Particle", "velocity", lambda c, o: o.get_velocity(0.1)),
    ("Particle", "integration", lambda c, o: o.integrate(0.1)),
    ("Particle", "added to a solver", lambda c, o: c.Solver().add_particle(o)),
    ("Particle", "in a hash list", lambda c, o: c.SpatialHash(7, 0.1).build([o])),
    ("Particle", "in a volume list", lambda c, o: c.Solver().add_volume_constraint([], [o], 0.0)),
    ("Constraint", "method", lambda c, o: o.reset_lambda()),
    ("DistanceConstraint", "method", lambda c, o: o.reset_lambda()),
    ("BendingConstraint", "method", lambda c, o: o.reset_lambda()),
    ("AttachmentConstraint", "method", lambda c, o: o.get_particle_id()),
    ("Collider", "method", lambda c, o: o.get_friction()),
    ("Collider", "rotation", lambda c, o: o.get_rotation()),
    ("Collider", "shared argument", lambda c, o: c.World().add_collider(o)),
    ("Collider", "constraint argument", lambda c, o: c.AttachmentConstraint(0, o, 0)),
    ("Collider", "anchored constraint argument", lambda c, o: c.AttachmentConstraint(0, o, [0, 0, 0])),
    ("Collider", "attachment argument", lambda c, o: scene(c)[0].add_attachment(0, o, 0)),
    ("Collider", "local attachment argument", lambda c, o: scene(c)[0].add_attachment_local(0, o, [0, 0, 0])),
    ("PlaneCollider", "method", lambda c, o: o.get_position()),
    ("PlaneCollider", "shared argument", lambda c, o: c.World().add_collider(o)),
    ("SphereCollider", "setter", lambda c, o: o.set_name("s")),
    ("SphereCollider", "attachment argument", lambda c, o: scene(c)[0].add_attachment(0, o, 0)),
    ("CapsuleCollider", "method", lambda c, o: o.get_name()),
    ("MeshCollider", "vertices", lambda c, o: o.get_world_vertices()),
    ("MeshCollider", "path", lambda c, o: o.get_mesh_path()),
    ("MeshCollider", "shared argument", lambda c, o: c.World().add_collider(o)),
    ("SpatialHash", "build", lambda c, o: o.build([])),
    ("SpatialHash", "query", lambda c, o: o.query([], [0, 0, 0], 1.0, [])),
    ("World", "getter", lambda c, o: o.get_thickness()),
    ("World", "setter", lambda c, o: o.set_gravity([0, 0, 0])),
    ("World", "collider list", lambda c, o: o.get_colliders()),
    ("World", "update argument", lambda c, o: scene(c)[0].update(o, 0.1)),
    ("World", "physics preset argument", lambda c, o: c.ConfigLoader.load_physics(NOWHERE, c.Solver(), o)),
    ("World", "snapshot argument", lambda c, o: c.StateSerializer.save(NOWHERE, c.Solver(), o)),
    ("World", "scene argument", lambda c, o: c.SceneExporter.save_scene(NOWHERE, "s", c.Solver(), o)),
    ("Solver", "getter", lambda c, o: o.get_frame()),
    ("Solver", "particle views", lambda c, o: o.get_particles()),
    ("Solver", "adding", lambda c, o: o.add_particle(c.Particle([0, 0, 0]))),
    ("Solver", "grid argument", lambda c, o: c.ClothMesh().init_grid(2, 2, 0.1, _cloth(c), o)),
    ("Solver", "export argument", lambda c, o: c.OBJExporter.export_obj(NOWHERE, _cloth(c), o)),
    ("Solver", "scene argument", lambda c, o: c.SceneLoader.load_scene(NOWHERE, o, c.World())),
    ("ClothMesh", "grid", lambda c, o: o.init_grid(2, 2, 0.1, _cloth(c), c.Solver())),
    ("ClothMesh", "mesh", lambda c, o: o.build_from_mesh(TRI, [0, 1, 2], _cloth(c), c.Solver(), "")),
    ("Cloth", "getter", lambda c, o: o.get_name()),
    ("Cloth", "pin", lambda c, o: o.get_pin()),
    ("Cloth", "shared argument", lambda c, o: c.World().add_cloth(o)),
    ("Cloth", "grid argument", lambda c, o: c.ClothMesh().init_grid(2, 2, 0.1, o, c.Solver())),
    ("Cloth", "export argument", lambda c, o: c.OBJExporter.export_obj(NOWHERE, o, c.Solver())),
    ("AlembicExporter", "close", lambda c, o: o.close()),
    ("AlembicExporter", "frame", lambda c, o: o.write_frame([[0, 0, 0]], 0.0)),
]
NOT_INITIALISED = "object was made without running __init__ and holds no value"
CASES += [(f"uninitialised {name}: {what}", lambda c, name=name, use=use: use(c, _uninitialised(c, name)),
           Raises(TypeError, NOT_INITIALISED)) for name, what, use in UNINITIALISED_USES]


def _subclass_instance(core):
    class Sub(core.SphereCollider):
        pass

    return Sub.__new__(Sub)


def _kept_by_subclass_init(core):
    kept = []

    class Sub(core.Particle):
        def __init__(self):  # never runs the base __init__, but lets the object escape
            kept.append(self)

    try:
        Sub()
    except TypeError:
        pass
    return kept[0]


def _set_state(core):
    mode = _uninitialised(core, "PinMode")
    mode.__setstate__(2)
    return mode == core.PinMode.BY_HEIGHT, repr(mode)


# Classes with static members only: an instance has nothing to read, and its static members
# serve as they do through the class.
STATIC_ONLY = ["OBJLoader", "ConfigLoader", "SceneLoader", "SceneExporter", "StateSerializer", "Logger",
               "OBJExporter"]
CASES += [
    ("uninitialised Python subclass", lambda c: _subclass_instance(c).get_friction(),
     Raises(TypeError, NOT_INITIALISED)),
    ("uninitialised Python subclass as shared argument", lambda c: c.World().add_collider(_subclass_instance(c)),
     Raises(TypeError, NOT_INITIALISED)),
    ("object kept by a subclass __init__ that skips the base", lambda c: _kept_by_subclass_init(c).get_position(),
     Raises(TypeError, NOT_INITIALISED)),
    ("unpickling state on an uninitialised PinMode", _set_state, (True, "<PinMode.BY_HEIGHT: 2>")),
    ("PinMode pickle round trip",
     lambda c: __import__("pickle").loads(__import__("pickle").dumps(c.PinMode.TOP_CORNERS)) == c.PinMode.TOP_CORNERS,
     True),
    ("uninitialised static-only classes", lambda c: [
        repr(_uninitialised(c, n)).startswith(f"<_weftkit_core.{n} object") for n in STATIC_ONLY], [True] * 7),
    ("static member through an uninitialised instance",
     lambda c: _uninitialised(c, "SceneLoader").get_scene_header(NOWHERE), RuntimeError),
]


def _aero(core, bad=7):
    solver, world = scene(core, 3)
    world.add_force(core.AerodynamicForce([core.AeroFace(0, 1, bad)], [0, 0, 3], 1.2))
    return solver, world


def _short_query(core):
    h = core.SpatialHash(7, 0.1)
    h.build([core.Particle([0, 0, 0]), core.Particle([1, 0, 0])])
    return h.query([core.Particle([0, 0, 0])], [0, 0, 0], 1.0, [])


def _query(core, cell, radius, at=(0, 0, 0)):
    h = core.SpatialHash(10007, cell)
    pts = [core.Particle([0, 0, 0])]
    h.build(pts)
    return h.query(pts, list(at), radius, [])


def _add_stale(core):
    solver, view = stale_view(core)
    return solver.add_particle(view)


def _stale_volume(core):
    solver, view = stale_view(core)
    return solver.add_volume_constraint([core.Triangle(0, 0, 0)], [view], 0.0)


def run_cases():
    import _weftkit_core as core

    failures = []
    for name, call, expected in CASES:
        print("CASE", name, flush=True)
        try:
            result = call(core)
        except Exception as error:  # noqa: BLE001 - the type is checked below
            wanted = expected.error if isinstance(expected, Raises) else expected
            if not (isinstance(wanted, type) or isinstance(wanted, tuple) and all(
                    isinstance(e, type) for e in wanted)) or not isinstance(error, wanted):
                failures.append(f"{name}: raised {type(error).__name__}: {error}")
            elif not str(error):
                failures.append(f"{name}: {type(error).__name__} without a message")
            elif isinstance(expected, Raises) and expected.text not in str(error):
                failures.append(f"{name}: raised {type(error).__name__}: {error}, expected {expected!r}")
            continue
        if isinstance(expected, Raises) or isinstance(expected, type) and issubclass(expected, BaseException):
            failures.append(f"{name}: returned {result!r} instead of raising {expected!r}")
        elif result != expected:
            failures.append(f"{name}: returned {result!r}, expected {expected!r}")
    for line in failures:
        print("FAIL", line, flush=True)
    print("DONE", flush=True)
    return 1 if failures else 0


def test_hostile_calls_raise_or_give_the_specified_result():
    child = subprocess.run([sys.executable, os.path.abspath(__file__)], capture_output=True, text=True,
                           timeout=300, env=dict(os.environ))
    lines = child.stdout.splitlines()
    assert "DONE" in lines, (
        f"child died (exit {child.returncode}) during: {[l for l in lines if l.startswith('CASE')][-1:]}\n"
        f"{child.stderr[-2000:]}")
    assert child.returncode == 0, "\n".join(l for l in lines if l.startswith("FAIL"))


if __name__ == "__main__":
    sys.exit(run_cases())
