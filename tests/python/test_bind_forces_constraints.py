import numpy as np
import pytest


def test_gravity_force_vector(core):
    g = core.GravityForce(gravity=[0, -9.81, 0])
    assert g.get_gravity().tolist() == [0.0, -9.81, 0.0]
    g.set_gravity(gravity=[0, 0, 0])
    assert g.get_gravity().tolist() == [0.0, 0.0, 0.0]


def test_gravity_shared_with_world_acts_with_new_vector(core):
    world, solver = core.World(), core.Solver()
    solver.add_particle(core.Particle([0, 0, 0]))
    solver.set_substeps(1)
    g = core.GravityForce([0, 0, 0])
    world.add_force(g)
    solver.update(world, 0.1)
    assert solver.get_particles()[0].get_position().tolist() == [0.0, 0.0, 0.0]
    g.set_gravity([0, -10, 0])
    solver.update(world, 0.1)
    np.testing.assert_allclose(solver.get_particles()[0].get_position(), [0, -0.1, 0])


def test_aerodynamic_force_construction(core):
    core.AerodynamicForce([], [1, 0, 0], 1.2)
    face = core.AeroFace(0, 1, 2)
    force = core.AerodynamicForce(faces=[face], wind_velocity=(1, 0, 0), air_density=1)
    assert isinstance(force, core.Force)
    with pytest.raises(TypeError):
        core.AerodynamicForce([core.Triangle(0, 1, 2)], [1, 0, 0], 1.2)


def test_aerodynamic_force_holds_copies_of_faces(core):
    world, solver = core.World(), core.Solver()
    for p in ([0, 0, 0], [1, 0, 0], [0, 1, 0]):
        solver.add_particle(core.Particle(p))
    face = core.AeroFace(0, 1, 2)
    world.add_force(core.AerodynamicForce([face], [0, 0, 5], 1.2))
    face.c = 99  # would be out of range if the force had kept the object
    solver.update(world, 1 / 60)
    assert solver.get_frame() == 1


def test_aerodynamic_force_out_of_range_face(core):
    world, solver = core.World(), core.Solver()
    solver.add_particle(core.Particle([0, 0, 0]))
    world.add_force(core.AerodynamicForce([core.AeroFace(0, 1, 2)], [0, 0, 5], 1.2))
    with pytest.raises(IndexError):
        solver.update(world, 1 / 60)
    assert solver.get_particles()[0].get_position().tolist() == [0.0, 0.0, 0.0]


def test_constraint_constructors_and_keywords(core):
    d = core.DistanceConstraint(idA=0, idB=1, restLength=1.0, compliance=0.0)
    b = core.BendingConstraint(idA=0, idB=1, idC=2, idD=3, restAngle=0.5, compliance=1e-3)
    for c in (d, b):
        assert isinstance(c, core.Constraint)
        assert c.reset_lambda() is None
    with pytest.raises(TypeError):
        core.DistanceConstraint(idA=0, idB=1, rest_length=1.0, compliance=0.0)
    with pytest.raises(TypeError):
        core.DistanceConstraint(0, 1.0, 1.0, 0.0)


@pytest.mark.parametrize("third", [5, np.int32(5), True])
def test_attachment_vertex_mode(core, third):
    sphere = core.SphereCollider([0, 0, 0], 1.0, 0.5)
    a = core.AttachmentConstraint(3, sphere, third)
    assert a.get_particle_id() == 3 and a.reset_lambda() is None


@pytest.mark.parametrize("third", [
    [0.0, 0.1, 0.0], (0, 1, 0), np.array([0.0, 0.1, 0.0]), np.array([[0.0], [0.1], [0.0]]), np.array([0, 1, 0]),
])
def test_attachment_local_anchor_mode(core, third):
    sphere = core.SphereCollider([0, 0, 0], 1.0, 0.5)
    assert core.AttachmentConstraint(1, sphere, third).get_particle_id() == 1
    assert core.AttachmentConstraint(1, sphere, third, 0, 1).get_particle_id() == 1
    keyword = core.AttachmentConstraint(particle_id=2, collider=sphere, local_anchor=third, rest_length=0.5)
    assert keyword.get_particle_id() == 2


@pytest.mark.parametrize("args", [
    (0, "sphere", 2.5),
    (0, "sphere", [0, 0]),
    (0, None, 5),
    (0, None, [0, 0, 0]),
    (0, "sphere", 5, "x"),
])
def test_attachment_refused(core, args):
    sphere = core.SphereCollider([0, 0, 0], 1.0, 0.5)
    args = tuple(sphere if a == "sphere" else a for a in args)
    with pytest.raises(TypeError) as info:
        core.AttachmentConstraint(*args)
    assert "1. " in str(info.value) and "2. " in str(info.value)


def test_attachment_keeps_its_collider(core):
    import gc
    import weakref

    sphere = core.SphereCollider([0, 0, 0], 1.0, 0.5)
    ref = weakref.ref(sphere)
    a = core.AttachmentConstraint(0, sphere, 0)
    del sphere
    gc.collect()
    assert ref() is None  # the Python object goes, the engine collider stays with the attachment
    assert a.get_particle_id() == 0
