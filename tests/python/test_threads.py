"""The engine's threads through a process's life: a fork after updates, the
pools of multiprocessing (fork, forkserver, spawn), the processors a process
may use, and no processor time used between updates. Each case runs in a
child interpreter, where a hang ends in a timeout instead of a stuck run."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import not_under_sanitizer

# Seconds a child may take: generous, a hang is what it catches.
TIMEOUT = 240

# A hanging cloth large enough for the solver to take a team of threads
# (its colour batches hold a few hundred records each), in a gusting wind,
# with self-collision on at the world's thickness.
SCENE = textwrap.dedent("""
    import hashlib, os, sys, time
    import numpy as np
    import _weftkit_core as wk

    def build(n=64):
        world, solver = wk.World(), wk.Solver()
        cloth = wk.Cloth("c", wk.ClothMaterial(density=0.1, structural=1e-6, shear=1e-6, bending=1e-3))
        wk.ClothMesh().init_grid(n, n, 1.0 / (n - 1), cloth, solver)
        for col in (0, n - 1):
            p = cloth.get_particle_id(n - 1, col)
            solver.add_pin(p, solver.get_particles()[p].get_position(), 0.0)
        world.add_cloth(cloth)
        world.add_force(wk.AerodynamicForce(cloth.get_aerofaces(), [0.5, 0.0, 3.0], 1.2))
        world.add_force(wk.GravityForce([0.0, -9.81, 0.0]))
        solver.set_substeps(5)
        return solver, world

    def run(solver, world, frames):
        for _ in range(frames):
            solver.update(world, 1.0 / 60.0)
        return hashlib.sha256(np.array([p.get_position() for p in solver.get_particles()]).tobytes()).hexdigest()

    def threads():
        return len(os.listdir("/proc/self/task"))

    def whole_run(frames):
        solver, world = build()
        return run(solver, world, frames)
""")


@pytest.fixture
def child(tmp_path):
    """Runs SCENE and then code as a script in a fresh interpreter (a file,
    so that spawned processes can import it); returns its stdout."""
    count = [0]

    def run(code, timeout=TIMEOUT, env=None, cpus=None):
        # cpus: the affinity mask the child starts with, before it imports anything.
        count[0] += 1
        script = tmp_path / f"scene_{count[0]}.py"
        script.write_text(SCENE + textwrap.dedent(code))
        start = None if cpus is None else (lambda: os.sched_setaffinity(0, cpus))
        result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=timeout,
                                env=env, preexec_fn=start)
        assert result.returncode == 0, result.stderr[-3000:]
        return result.stdout

    return run


def digest_alone(child, frames):
    # The same scene on one thread: what every team and process must give.
    return child(f"print(whole_run({frames}))", env={**os.environ, "OMP_NUM_THREADS": "1"}).strip()


def test_a_child_forked_after_updates_runs_threaded_updates_as_the_parent_would(child):
    expected = digest_alone(child, 8)
    out = child("""
        solver, world = build()
        run(solver, world, 4)                      # the parent's team has run
        assert threads() > 1 or os.cpu_count() == 1, "a team of threads was expected"
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            digest = run(solver, world, 4)         # the child's threads are its own
            other = whole_run(8)                    # and a new solver's as well
            os.write(w, (digest + " " + other).encode())
            os._exit(0)
        os.close(w)
        parent = run(solver, world, 4)
        data = os.read(r, 1000).decode()
        _, status = os.waitpid(pid, 0)
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
        print(parent, data)
    """)
    parent, child_digest, child_new = out.split()
    assert parent == expected
    assert child_digest == expected
    assert child_new == expected


@pytest.mark.parametrize("method", ["fork", "forkserver", "spawn"])
def test_pools_of_every_start_method_run_the_scene_as_one_thread_does(child, method):
    expected = digest_alone(child, 6)
    out = child(f"""
        import multiprocessing
        if __name__ == "__main__":
            whole_run(2)                            # the parent has used its team first
            context = multiprocessing.get_context({method!r})
            with context.Pool(3) as pool:
                print(" ".join(pool.map(whole_run, [6, 6, 6, 6])))
    """)
    assert out.split() == [expected] * 4


def test_the_team_stays_within_the_processors_of_the_affinity_mask(child):
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("no affinity masks here")
    out = child("""
        cpus = sorted(os.sched_getaffinity(0))
        for allowed in ([cpus[0]], cpus[:2]):
            pid = os.fork()
            if pid == 0:
                os.sched_setaffinity(0, allowed)
                solver, world = build()
                run(solver, world, 6)
                # The main thread and at most one helper per further processor.
                os._exit(0 if threads() <= len(allowed) else 10 + threads())
            _, status = os.waitpid(pid, 0)
            print(len(allowed), os.WEXITSTATUS(status))
    """)
    for line in out.splitlines():
        allowed, status = line.split()
        assert status == "0", f"{allowed} processors allowed, threads: {int(status) - 10}"


# A process whose affinity mask changes after the module loaded: the masks it
# runs on in turn (indices into the first three processors of the test's own
# mask), the OpenMP thread limit it was given, if any (OMP_NUM_THREADS in its
# environment, or omp_set_num_threads called after the import), and the
# helpers the engine may have on each mask, as (fewest, most).
MASK_CASES = {
    "widened, no limit": ([[0], [0, 1, 2], [1, 2]], {}, None, [(0, 0), (1, 2), (1, 2)]),
    "narrowed, no limit": ([[0, 1, 2], [1, 2]], {}, None, [(1, 2), (1, 2)]),
    "widened, OMP_NUM_THREADS=1": ([[0], [0, 1, 2]], {"OMP_NUM_THREADS": "1"}, None, [(0, 0), (0, 0)]),
    "widened, omp_set_num_threads(2)": ([[0], [0, 1, 2]], {}, 2, [(0, 0), (1, 1)]),
}


@pytest.mark.parametrize("case", list(MASK_CASES))
def test_the_team_follows_the_affinity_mask_of_each_update_unless_a_thread_limit_was_given(child, case):
    # The OpenMP runtime counts its threads once, from the mask it loads
    # under; without a limit of the program's own, the mask of each update
    # decides, and the helpers run on that mask.
    masks, env, set_limit, expected = MASK_CASES[case]
    if not hasattr(os, "sched_setaffinity") or len(os.sched_getaffinity(0)) < 3:
        pytest.skip("needs an affinity mask of three processors")
    cpus = sorted(os.sched_getaffinity(0))[:3]
    masks = [[cpus[k] for k in mask] for mask in masks]
    frames = 3 * len(masks)
    expected_digest = digest_alone(child, frames)
    out = child(f"""
        import ctypes

        def openmp_runtime():
            with open("/proc/self/maps") as maps:
                for line in maps:
                    name = os.path.basename(line.split()[-1])
                    if name.startswith(("libgomp", "libomp", "libiomp")):
                        return ctypes.CDLL(line.split()[-1])

        before = set(os.listdir("/proc/self/task"))  # the interpreter's own threads (a BLAS pool, say)
        if {set_limit!r} is not None:
            runtime = openmp_runtime()
            if runtime is None:
                print("no-runtime")
                sys.exit(0)
            runtime.omp_set_num_threads({set_limit!r})
        solver, world = build()
        for mask in {masks!r}:
            os.sched_setaffinity(0, mask)
            digest = run(solver, world, 3)
            helpers = set(os.listdir("/proc/self/task")) - before
            elsewhere = [t for t in helpers if os.sched_getaffinity(int(t)) != set(mask)]
            print(len(helpers), len(elsewhere))
        print(digest)
    """, env={**{k: v for k, v in os.environ.items() if k != "OMP_NUM_THREADS"}, **env}, cpus=set(masks[0]))
    if out.strip() == "no-runtime":
        pytest.skip("the OpenMP runtime is not a shared library here")
    *steps, digest = out.splitlines()
    for mask, step, (fewest, most) in zip(masks, steps, expected):
        helpers, elsewhere = map(int, step.split())
        assert fewest <= helpers <= most, f"{helpers} helpers on processors {mask}"
        assert elsewhere == 0, f"{elsewhere} of {helpers} helpers not on processors {mask}"
    assert digest == expected_digest


def test_threads_take_no_processor_time_between_updates(child):
    out = child("""
        solver, world = build()
        run(solver, world, 6)
        before = time.process_time()
        time.sleep(1.0)                              # the program does something else
        print(threads(), time.process_time() - before)
    """)
    count, used = out.split()
    assert float(used) < 0.05, f"{used} s of processor time in 1 s after an update, {count} threads"


@not_under_sanitizer
def test_running_out_of_memory_in_an_update_is_a_memory_error_and_the_solver_goes_on(child):
    # Address-space limits a little above what the process holds, on a cloth
    # so dense that every particle has hundreds of neighbours within the
    # thickness: the first update's colouring, schedule, working arrays,
    # helpers and self-collision lists must fail cleanly, on whichever
    # thread, or fit.
    out = child("""
        import resource

        def dense(n=64, spacing=0.001):
            world, solver = wk.World(), wk.Solver()
            cloth = wk.Cloth("c", wk.ClothMaterial(density=0.1, structural=1e-6, shear=1e-6, bending=1e-3))
            wk.ClothMesh().init_grid(n, n, spacing, cloth, solver)
            world.add_cloth(cloth)
            world.add_force(wk.GravityForce([0.0, -9.81, 0.0]))
            world.set_thickness(0.02)
            solver.set_substeps(2)
            return solver, world

        def address_space():
            with open("/proc/self/status") as status:
                for line in status:
                    if line.startswith("VmSize:"):
                        return int(line.split()[1]) * 1024

        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        for extra in (1, 8, 32, 128, 512):
            solver, world = dense()
            before = [p.get_position().copy() for p in solver.get_particles()]
            resource.setrlimit(resource.RLIMIT_AS, (address_space() + extra * 2**20, hard))
            try:
                solver.update(world, 1.0 / 60.0)
                outcome = "fits"
            except MemoryError:
                outcome = "memory"
            finally:
                resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
            if outcome == "memory":
                unchanged = all((p.get_position() == b).all() for p, b in zip(solver.get_particles(), before))
                outcome += " unchanged" if unchanged else " stopped"
                assert solver.get_frame() == 0
            frame = solver.get_frame()
            solver.update(world, 1.0 / 60.0)
            assert solver.get_frame() == frame + 1
            print(extra, outcome)
    """)
    outcomes = dict(line.split(" ", 1) for line in out.splitlines())
    assert any(o.startswith("memory") for o in outcomes.values()), outcomes
    assert outcomes["512"] == "fits", outcomes


@not_under_sanitizer
def test_a_helper_whose_allocations_fail_leaves_the_process_running(child, core):
    # Once helpers exist, every allocation of theirs fails (a preloaded
    # allocator): the lists they find give up, and the update goes on; no
    # first use of the runtime's thread-local state on a helper may need
    # memory then.
    shim = os.path.join(os.path.dirname(core.__file__), "tests", "libvelor_failing_allocator.so")
    if not os.path.exists(shim):
        pytest.skip("the failing allocator is built with the native tests")
    out = child("""
        import ctypes
        arm = ctypes.CDLL(None).velor_test_fail_helper_allocations
        solver, world = build()
        world.set_thickness(0.005)
        run(solver, world, 3)                   # helpers made, lists found small
        arm(1)
        world.set_thickness(0.05)               # lists that need more room
        for _ in range(4):
            solver.update(world, 1.0 / 60.0)
        arm(0)
        print(solver.get_frame(), threads() > 1)
    """, env={**os.environ, "LD_PRELOAD": shim, "OPENBLAS_NUM_THREADS": "1"})
    assert out.split() == ["7", "True"], out
