import numpy as np
import pytest


def test_new_particle(core):
    p = core.Particle(initial_pos=[0, 1, 2])
    assert p.get_position().tolist() == [0.0, 1.0, 2.0]
    assert p.get_old_position().tolist() == [0.0, 1.0, 2.0]
    assert p.get_inverse_mass() == 1.0
    assert p.get_velocity(0.1).tolist() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("dt,expected_x", [(0.0, 0.0), (-1.0, 0.0), (5e-8, 0.0), (0.1, 0.1), (1e-7, 1e5)])
def test_velocity_threshold(core, dt, expected_x):
    p = core.Particle([0.01, 0, 0])
    p.set_old_position([0, 0, 0])
    np.testing.assert_allclose(p.get_velocity(dt), [expected_x, 0, 0], rtol=1e-12)


def test_velocity_time_step_has_no_keyword(core):
    with pytest.raises(TypeError):
        core.Particle([0, 0, 0]).get_velocity(dt=0.1)


@pytest.mark.parametrize("inverse_mass,expected_y", [(1.0, -0.000981), (2.0, -0.001962), (0.0, 0.0), (-1.0, 0.0)])
def test_force_and_integration(core, inverse_mass, expected_y):
    p = core.Particle([0, 0, 0])
    p.set_inverse_mass(inverse_mass)
    p.add_force([0, -9.81, 0])
    p.integrate(dt=0.01)
    np.testing.assert_allclose(p.get_position(), [0, expected_y, 0], atol=1e-15)
    if inverse_mass > 0:
        assert p.get_old_position().tolist() == [0.0, 0.0, 0.0]
        p.integrate(0.01)  # no new force: carries on by the damped last displacement
        np.testing.assert_allclose(p.get_position(), [0, expected_y * 1.99, 0], rtol=1e-12)
    else:
        assert p.get_old_position().tolist() == p.get_position().tolist()


def test_set_position_keeps_old_position(core):
    p = core.Particle([0, 0, 0])
    p.set_position(np.array([[1.0], [2.0], [3.0]]))
    assert p.get_old_position().tolist() == [0.0, 0.0, 0.0]
    np.testing.assert_allclose(p.get_velocity(1.0), [1, 2, 3])
    p.set_old_position(old_position=[1, 2, 3])
    assert p.get_velocity(1.0).tolist() == [0.0, 0.0, 0.0]


def test_position_result_is_a_copy(core):
    p = core.Particle([1, 2, 3])
    a = p.get_position()
    a[0] = 99
    assert p.get_position()[0] == 1.0
    assert p.get_position() is not p.get_position()
