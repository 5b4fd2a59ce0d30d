import gc
import weakref

import numpy as np
import pytest


@pytest.fixture
def solver3(core):
    s = core.Solver()
    for x in range(3):
        s.add_particle(core.Particle([float(x), 0.0, 0.0]))
    return s


def test_new_solver_defaults(core):
    s = core.Solver()
    assert s.get_particles() == []
    assert (s.get_frame(), s.get_time(), s.get_substeps(), s.get_iterations()) == (0, 0.0, 15, 2)
    assert isinstance(s.get_time(), float)


def test_add_particle_returns_indices_and_copies(core):
    s = core.Solver()
    p = core.Particle([1, 2, 3])
    assert [s.add_particle(p), s.add_particle(particle=p), s.add_particle(p)] == [0, 1, 2]
    p.set_position([9, 9, 9])
    assert s.get_particles()[0].get_position().tolist() == [1.0, 2.0, 3.0]


def test_views_write_through_and_are_shared(core, solver3):
    first = solver3.get_particles()
    first[0].set_position([5, 5, 5])
    second = solver3.get_particles()
    assert second is not first
    assert all(a is b for a, b in zip(first, second))
    assert second[0].get_position().tolist() == [5.0, 5.0, 5.0]


def test_view_keeps_solver_alive(core):
    solver = core.Solver()
    solver.add_particle(core.Particle([1, 0, 0]))
    view = solver.get_particles()[0]
    ref = weakref.ref(solver)
    del solver
    gc.collect()
    assert ref() is not None
    assert view.get_position().tolist() == [1.0, 0.0, 0.0]
    view.set_inverse_mass(0.5)
    assert view.get_inverse_mass() == 0.5
    del view
    gc.collect()
    assert ref() is None


def test_view_follows_its_index_when_the_array_grows(core, solver3):
    view = solver3.get_particles()[2]
    for x in range(100):
        solver3.add_particle(core.Particle([0.0, float(x), 0.0]))
    assert view.get_position().tolist() == [2.0, 0.0, 0.0]
    view.set_position([7, 7, 7])
    assert solver3.get_particles()[2].get_position().tolist() == [7.0, 7.0, 7.0]


def test_stale_view_raises_index_error(core, solver3):
    view = solver3.get_particles()[2]
    solver3.clear()
    for call in (view.get_position, lambda: view.set_position([0, 0, 0]), lambda: view.integrate(0.1)):
        with pytest.raises(IndexError):
            call()
    solver3.add_particle(core.Particle([4, 4, 4]))
    with pytest.raises(IndexError):
        view.get_position()
    with pytest.raises(IndexError):
        solver3.add_particle(view)


def test_add_particle_from_own_view_copies_first(core, solver3):
    view = solver3.get_particles()[0]
    view.set_position([3, 2, 1])
    for _ in range(40):  # forces several reallocations with the view as the source
        solver3.add_particle(view)
    assert all(p.get_position().tolist() == [3.0, 2.0, 1.0] for p in solver3.get_particles()[3:])


def test_views_from_another_solver_copy_in(core, solver3):
    other = core.Solver()
    other.add_particle(solver3.get_particles()[1])
    assert other.get_particles()[0].get_position().tolist() == [1.0, 0.0, 0.0]


def test_update_counts_frames_only_with_particles(core, solver3):
    world = core.World()
    empty = core.Solver()
    empty.update(world, 0.5)
    assert (empty.get_frame(), empty.get_time()) == (0, 0.0)
    solver3.update(world, 0.5)
    solver3.update(world=world, delta_time=1)
    assert (solver3.get_frame(), solver3.get_time()) == (2, 1.5)
    solver3.soft_reset()
    assert (solver3.get_frame(), solver3.get_time()) == (0, 0.0)


def test_update_refuses_none_and_bad_delta_time(core, solver3):
    with pytest.raises(TypeError):
        solver3.update(None, 0.016)
    for dt in (0.0, -0.1, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="delta_time"):
            solver3.update(core.World(), dt)
    assert solver3.get_frame() == 0


def test_settings_round_trip(core):
    s = core.Solver()
    s.set_substeps(substeps=4)
    s.set_iterations(iterations=3)
    s.set_collision_compliance(compliance=1e-6)
    assert (s.get_substeps(), s.get_iterations()) == (4, 3)


def test_constraint_methods_defaults_and_keywords(core, solver3):
    sphere = core.SphereCollider([0, 0, 0], 1.0, 0.5)
    solver3.add_distance_constraint(p1=0, p2=1, compliance=0.0)
    solver3.add_bending_constraint(0, 1, 2, 0, rest_angle=0.0, compliance=0.0)
    solver3.add_pin(0, [0.0, 1.0, 0.0])
    solver3.add_stitch(idA=1, idB=2)
    solver3.add_attachment(0, sphere, 5)
    solver3.add_attachment_local(particle_id=1, collider=sphere, local_anchor=[0, 1, 0], rest_length=0.1)
    solver3.unpin(0)
    solver3.unpin(2)  # nothing pinned there: no error
    solver3.remove_attachment(particle_id=0)
    solver3.remove_attachment(2)
    solver3.update(core.World(), 1 / 60)
    assert np.isfinite(np.array([p.get_position() for p in solver3.get_particles()])).all()


@pytest.mark.parametrize("call", [
    lambda s, c: s.add_distance_constraint(0, 1),
    lambda s, c: s.add_bending_constraint(0, 1, 2, 0, 0.0),
    lambda s, c: s.add_volume_constraint([c.Triangle(0, 1, 2)], s.get_particles()),
    lambda s, c: s.add_pin(0, [1, 2]),
    lambda s, c: s.add_stitch(0, 1.0),
    lambda s, c: s.add_attachment(0, None, 5),
    lambda s, c: s.add_attachment_local(0, None, [0, 0, 0]),
    lambda s, c: s.add_attachment(0, c.SphereCollider([0, 0, 0], 1.0, 0.5), 5, rest=0.1),
    lambda s, c: s.add_particle(None),
    lambda s, c: s.add_volume_constraint("abc", s.get_particles(), 0.0),
    lambda s, c: s.add_volume_constraint([c.Triangle(0, 1, 2)], [None], 0.0),
    lambda s, c: s.add_volume_constraint([c.Triangle(0, 1, 2), c.AeroFace(0, 1, 2)], s.get_particles(), 0.0),
])
def test_refused_calls(core, solver3, call):
    with pytest.raises(TypeError):
        call(solver3, core)


@pytest.mark.parametrize("call", [
    lambda s, c: s.add_distance_constraint(0, 3, 0.0),
    lambda s, c: s.add_bending_constraint(0, 1, 2, -1, 0.0, 0.0),
    lambda s, c: s.add_pin(5, [0, 0, 0]),
    lambda s, c: s.add_stitch(-1, 0),
    lambda s, c: s.add_attachment(3, c.SphereCollider([0, 0, 0], 1.0, 0.5), 0),
    lambda s, c: s.add_attachment_local(9, c.SphereCollider([0, 0, 0], 1.0, 0.5), [0, 0, 0]),
    lambda s, c: s.add_volume_constraint([c.Triangle(0, 1, 3)], s.get_particles(), 0.0),
])
def test_out_of_range_indices_raise_index_error(core, solver3, call):
    with pytest.raises(IndexError):
        call(solver3, core)


def test_volume_constraint_measures_the_given_particles(core):
    s = core.Solver()
    corners = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]
    for c in corners:
        s.add_particle(core.Particle(c))
    tris = [core.Triangle(0, 2, 1), core.Triangle(0, 1, 3), core.Triangle(0, 3, 2), core.Triangle(1, 2, 3)]
    own = s.add_volume_constraint(tris, s.get_particles(), 0.0)
    scaled = s.add_volume_constraint(tris, [core.Particle([2 * v for v in c]) for c in corners], 0.0)
    assert isinstance(own, float)
    assert abs(own) == pytest.approx(1 / 6)
    assert scaled == pytest.approx(8 * own)


def test_attachment_keeps_collider_alive(core, solver3):
    world = core.World()
    sphere = core.SphereCollider([0, 0, 0], 1.0, 0.5)
    world.add_collider(sphere)
    solver3.add_attachment(0, sphere, 5)
    world.clear()
    del sphere
    gc.collect()
    solver3.update(world, 1 / 60)  # the attachment still solves against its collider
    assert np.isfinite(solver3.get_particles()[0].get_position()).all()
