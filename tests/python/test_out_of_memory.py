"""Running out of memory inside a call: MemoryError, and the solver, its
cloths and its particle views as they were before the call. Each case runs
in a child interpreter under an address-space limit, swept upwards from no
room at all until the call fits, so that the failure lands in each of the
call's allocations in turn; a crash fails the test instead of ending the run."""
import os
import subprocess
import sys
import textwrap

from conftest import not_under_sanitizer

# The child's memory goes through malloc alone (not Python's own arenas),
# with no per-thread caches, fast bins or extra room taken when the heap
# grows, so that the limit, not a cache, decides which allocation fails.
ENV = {
    **os.environ,
    "PYTHONMALLOC": "malloc",
    "GLIBC_TUNABLES": "glibc.malloc.tcache_count=0:glibc.malloc.mxfast=0:glibc.malloc.top_pad=0",
}

LIMIT = textwrap.dedent("""
    import os, resource, sys
    import _weftkit_core as wk

    STATM = os.open("/proc/self/statm", os.O_RDONLY)
    PAGE = os.sysconf("SC_PAGE_SIZE")
    SOFT, HARD = resource.getrlimit(resource.RLIMIT_AS)

    def size():
        return int(os.pread(STATM, 64, 0).split()[0]) * PAGE

    def with_room(room, call):
        # call() once the free memory of the heap is used up and the address
        # space has `room` bytes left: "ok", or "memory" for a MemoryError.
        resource.setrlimit(resource.RLIMIT_AS, (size(), HARD))
        fill = []
        try:
            while True:
                fill.append(bytearray(200))
        except MemoryError:
            pass
        del fill[-1], fill[-1], fill[-1], fill[-1], fill[-1], fill[-1], fill[-1], fill[-1]  # to read the size
        resource.setrlimit(resource.RLIMIT_AS, (size() + room, HARD))
        try:
            call()
            return "ok"
        except MemoryError:
            return "memory"
        finally:
            resource.setrlimit(resource.RLIMIT_AS, (SOFT, HARD))
            del fill
""")


def run(code):
    child = subprocess.run([sys.executable, "-c", LIMIT + textwrap.dedent(code)], capture_output=True, text=True,
                           timeout=240, env=ENV)
    assert child.returncode == 0, f"exit {child.returncode}\n{child.stderr[-3000:]}"
    return child.stdout.split()


@not_under_sanitizer
def test_get_particles_out_of_memory_raises_memory_error_and_keeps_the_live_views():
    # The failure lands in the list, the view table's entry, the view, its
    # Python object and the binding layer's registration of that object.
    outcomes = run("""
        solver = wk.Solver()
        for i in range(2000):
            solver.add_particle(wk.Particle([float(i), 0.0, 0.0]))
        kept = solver.get_particles()[::7]
        kept[3].set_position([7.0, 7.0, 7.0])
        references = sys.getrefcount(solver)  # one per live view among them
        for room in range(0, 800_000, 20_000):
            print(with_room(room, solver.get_particles))
            views = solver.get_particles()
            assert len(views) == 2000
            assert all(a is b for a, b in zip(kept, views[::7]))
            assert views[21].get_position().tolist() == [7.0, 7.0, 7.0]
            del views
            assert sys.getrefcount(solver) == references, "views left behind"
    """)
    assert set(outcomes) == {"memory", "ok"}, outcomes
    assert outcomes[-1] == "ok", outcomes


@not_under_sanitizer
def test_a_cloth_build_out_of_memory_changes_nothing():
    outcomes = run("""
        def scene():
            solver, world = wk.Solver(), wk.World()
            cloth = wk.Cloth("c", wk.ClothMaterial(density=0.2, structural=0.0, shear=1e-6, bending=1e-3))
            wk.ClothMesh().init_grid(6, 6, 0.05, cloth, solver)
            world.add_cloth(cloth)
            world.add_force(wk.GravityForce([0.0, -9.81, 0.0]))
            solver.add_pin(0, solver.get_particles()[0].get_position(), 0.0)
            solver.update(world, 1 / 60)  # coloured and scheduled
            return solver, world, cloth

        def positions(solver):
            return [p.get_position().tobytes() for p in solver.get_particles()]

        def record(cloth):
            return cloth.get_particle_indices(), cloth.get_triangles(), len(cloth.get_aerofaces())

        solver, world, _ = scene()
        solver.update(world, 1 / 60)
        expected = positions(solver)
        mesh = [[0.02 * (i % 24), 0.02 * (i // 24), 0.0] for i in range(24 * 24)]
        triangles = [k for i in range(23 * 24) if i % 24 < 23 for k in (i, i + 1, i + 25, i, i + 25, i + 24)]
        builds = {
            "grid": lambda cloth, solver: wk.ClothMesh().init_grid(24, 24, 0.02, cloth, solver, [0.0, 1.0, 0.0]),
            "mesh": lambda cloth, solver: wk.ClothMesh().build_from_mesh(mesh, triangles, cloth, solver, "m.obj"),
        }
        for name, build in builds.items():
            for room in range(0, 4_000_000, 40_000):
                solver, world, cloth = scene()
                before = record(cloth)
                outcome = with_room(room, lambda: build(cloth, solver))
                print(name + ":" + outcome)
                if outcome == "ok":
                    break
                assert len(solver.get_particles()) == 36, name
                assert record(cloth) == before, name
                solver.update(world, 1 / 60)
                assert positions(solver) == expected, name
    """)
    for name in ("grid", "mesh"):
        seen = [o.split(":")[1] for o in outcomes if o.startswith(name + ":")]
        assert seen.count("memory") >= 5 and seen[-1] == "ok", (name, seen)
