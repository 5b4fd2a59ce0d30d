"""A square of cloth dropped onto a ball lying on the ground.

Builds a 40 x 40 grid cloth lying flat above a sphere collider and a ground
plane, adds gravity and simulates a few seconds at 60 frames per second,
printing the time each frame took. The final shape is written as an OBJ file
(drape.obj, or the path given as the first argument) and the whole animation
as an Alembic archive beside it (drape.abc), one sample per frame."""
import os
import sys
import time

import numpy as np

import _weftkit_core as wk

ROWS = COLS = 40
SPACING = 0.06  # 2.34 m across
SECONDS = 4.0
FPS = 60
SPHERE_RADIUS = 0.5


def build_scene():
    world = wk.World()
    solver = wk.Solver()

    # Density, then the compliances of the structural, shear and bending constraints.
    material = wk.ClothMaterial(density=0.2, structural=0.0, shear=1e-6, bending=1e-3)
    cloth = wk.Cloth("drape", material)

    # The grid is built in its local xy plane; a quarter turn about x lays it
    # flat (rotation as x, y, z, w), and the translation centres it 1.5 m up.
    half = (COLS - 1) * SPACING / 2
    quarter_turn = [-np.sqrt(0.5), 0.0, 0.0, np.sqrt(0.5)]
    wk.ClothMesh().init_grid(ROWS, COLS, SPACING, cloth, solver, [-half, 1.5, half], quarter_turn)
    world.add_cloth(cloth)

    world.add_collider(wk.SphereCollider(center=[0.0, SPHERE_RADIUS, 0.0], radius=SPHERE_RADIUS, friction=0.4))
    world.add_collider(wk.PlaneCollider(origin=[0.0, 0.0, 0.0], normal=[0.0, 1.0, 0.0], friction=0.6))
    world.add_force(wk.GravityForce([0.0, -9.81, 0.0]))
    return world, solver, cloth


def positions(solver):
    """All particle positions as an (n, 3) array."""
    return np.array([p.get_position() for p in solver.get_particles()])


def main():
    out_path = sys.argv[1] if len(sys.argv) > 1 else "drape.obj"
    abc_path = os.path.splitext(out_path)[0] + ".abc"
    world, solver, cloth = build_scene()

    # One mesh per cloth: its name, its triangle corners (solver particle
    # indices) and the particles it is made of.
    cloths = world.get_cloths()
    recorder = wk.AlembicExporter()
    if not recorder.open(abc_path, [c.get_name() for c in cloths], positions(solver),
                         [c.get_triangles() for c in cloths], [c.get_particle_indices() for c in cloths]):
        sys.exit(f"could not open {abc_path}")
    frames = int(SECONDS * FPS)
    print(f"{ROWS} x {COLS} cloth, {len(solver.get_particles())} particles, "
          f"{solver.get_substeps()} substeps x {solver.get_iterations()} iterations, {frames} frames")

    total = 0.0
    for frame in range(1, frames + 1):
        start = time.perf_counter()
        solver.update(world, 1.0 / FPS)
        elapsed = time.perf_counter() - start
        recorder.write_frame(positions(solver), solver.get_time())
        total += elapsed
        if frame % 20 == 0 or frame == 1:
            lowest = positions(solver)[:, 1].min()
            print(f"frame {frame:4d}  {elapsed * 1000:7.2f} ms  lowest point {lowest:6.3f} m")

    p = positions(solver)
    print(f"average {total / frames * 1000:.2f} ms per frame, simulated {solver.get_time():.2f} s")
    print(f"cloth spans y {p[:, 1].min():.3f} .. {p[:, 1].max():.3f} m")

    recorder.close()
    print(f"animation written to {abc_path} ({frames + 1} samples at 1/{FPS} s)")
    wk.OBJExporter.export_obj(out_path, cloth, solver)
    print(f"final shape written to {out_path}")


if __name__ == "__main__":
    main()
