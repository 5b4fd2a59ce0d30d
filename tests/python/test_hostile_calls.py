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
            if not (isinstance(expected, type) or isinstance(expected, tuple) and all(
                    isinstance(e, type) for e in expected)) or not isinstance(error, expected):
                failures.append(f"{name}: raised {type(error).__name__}: {error}")
            elif not str(error):
                failures.append(f"{name}: {type(error).__name__} without a message")
            continue
        if isinstance(expected, type) and issubclass(expected, BaseException):
            failures.append(f"{name}: returned {result!r} instead of raising {expected.__name__}")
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
