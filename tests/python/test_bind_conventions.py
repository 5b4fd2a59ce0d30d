import numpy as np
import pytest

TABLE = [
    "Triangle", "PinMode", "Pin", "ClothMaterial", "AeroFace",
    "FabricInfo", "ColliderInfo", "SceneHeader", "StateInfo",
    "Force", "GravityForce", "AerodynamicForce", "Particle",
    "Constraint", "DistanceConstraint", "BendingConstraint", "AttachmentConstraint",
    "Collider", "PlaneCollider", "SphereCollider", "CapsuleCollider", "MeshCollider", "SpatialHash",
    "World", "Solver", "ClothMesh", "Cloth",
    "OBJLoader", "ConfigLoader", "SceneLoader", "SceneExporter", "StateSerializer", "Logger",
    "AlembicExporter", "OBJExporter",
]


def test_types_registered_in_table_order(core):
    # The module dictionary keeps insertion order, which is registration order.
    registered = [name for name, value in vars(core).items() if isinstance(value, type)]
    assert registered == TABLE
    for name in registered:
        assert getattr(core, name).__module__ == core.__name__
    others = [name for name in dir(core) if name not in TABLE]
    assert all(name.startswith("__") and name.endswith("__") for name in others), others


@pytest.mark.parametrize("name", ["Force", "Constraint", "Collider"])
def test_abstract_classes_have_no_constructor(core, name):
    with pytest.raises(TypeError, match=rf"^_weftkit_core\.{name}: No constructor defined!$"):
        getattr(core, name)()


@pytest.mark.parametrize("value", [
    [1, 2, 3], (1, 2, 3), np.array([1, 2, 3]), np.array([[1.0], [2.0], [3.0]]),
    np.array([1, 2, 3], dtype=np.float32),
])
def test_three_vector_accepted(core, value):
    p = core.Particle([0, 0, 0])
    p.set_position(value)
    assert p.get_position().tolist() == [1.0, 2.0, 3.0]


@pytest.mark.parametrize("value", [
    np.array([[1.0, 2.0, 3.0]]), [1, 2, 3, 4], [1, 2], np.zeros((3, 3)), "abc", None, 1.0, [1, "a", 3],
])
def test_three_vector_refused(core, value):
    p = core.Particle([0, 0, 0])
    with pytest.raises(TypeError, match="incompatible function arguments"):
        p.set_position(value)
    assert p.get_position().tolist() == [0.0, 0.0, 0.0]


def test_three_vector_result_is_a_fresh_float64_copy(core):
    g = core.GravityForce([0, -9.81, 0])
    first = g.get_gravity()
    assert first.shape == (3,) and first.dtype == np.float64 and first.flags.writeable
    first[:] = 5
    second = g.get_gravity()
    assert second.tolist() == [0.0, -9.81, 0.0] and second is not first


@pytest.mark.parametrize("value,ok", [
    (3, True), (np.int64(3), True), (True, True), (2**31 - 1, True), (-(2**31), True),
    (3.0, False), (np.float64(3.0), False), (2**31, False), (-(2**31) - 1, False), ("3", False),
])
def test_int_parameter(core, value, ok):
    s = core.Solver()
    if ok:
        s.set_substeps(value)
        assert s.get_substeps() == int(value)
    else:
        with pytest.raises(TypeError):
            s.set_substeps(value)
        assert s.get_substeps() == 15


@pytest.mark.parametrize("value", [2, 2.5, np.float32(0.5), np.int32(4)])
def test_float_parameter_accepts_numbers(core, value):
    p = core.Particle([0, 0, 0])
    p.set_inverse_mass(value)
    assert p.get_inverse_mass() == float(value)


def test_list_argument_refuses_a_wrong_element(core):
    faces = [core.AeroFace(0, 1, 2), None]
    with pytest.raises(TypeError):
        core.AerodynamicForce(faces, [1, 0, 0], 1.2)
    with pytest.raises(TypeError):
        core.AerodynamicForce([core.AeroFace(0, 1, 2), core.Triangle(0, 1, 2)], [1, 0, 0], 1.2)
    with pytest.raises(TypeError):
        core.AerodynamicForce("abc", [1, 0, 0], 1.2)


@pytest.mark.parametrize("func,text", [
    ("AttachmentConstraint.__init__", "collider: Velor::Collider"),
    ("World.add_cloth", "cloth: Velor::Cloth"),
    ("World.get_cloths", "-> list[Velor::Cloth]"),
    ("World.get_colliders", "-> list[_weftkit_core.Collider]"),
    ("ClothMesh.init_grid", "out_cloth: Velor::Cloth"),
    ("ClothMesh.build_from_mesh", "out_cloth: Velor::Cloth"),
    ("Solver.add_attachment", "collider: _weftkit_core.Collider"),
    ("AttachmentConstraint.__init__", "compliance: float = 0.0"),
    ("Particle.get_velocity", "arg0: float"),
    ("Particle.set_position", "position: numpy.ndarray[numpy.float64[3, 1]]"),
    ("World.move_collider", "new_rotation: numpy.ndarray[numpy.float64[4, 1]]"),
    ("Solver.add_volume_constraint",
     "triangles: list[_weftkit_core.Triangle], particles: list[_weftkit_core.Particle], compliance: float) -> float"),
    ("Solver.get_particles", "-> list[_weftkit_core.Particle]"),
    ("MeshCollider.__init__", "vertices: list[numpy.ndarray[numpy.float64[3, 1]]]"),
    ("MeshCollider.__init__", "triangles: list[Annotated[list[int], FixedSize(3)]]"),
    ("Pin.__init__", "mode: _weftkit_core.PinMode"),
    ("ClothMesh.init_grid", "translation: numpy.ndarray[numpy.float64[3, 1]] = array([0., 0., 0.]), "
                            "rotation: numpy.ndarray[numpy.float64[4, 1]] = array([0., 0., 0., 1.])) -> None"),
    ("ClothMesh.build_from_mesh", "mesh_path: str, translation: numpy.ndarray[numpy.float64[3, 1]] = "
                                  "array([0., 0., 0.]), rotation: numpy.ndarray[numpy.float64[4, 1]] = "
                                  "array([0., 0., 0., 1.])) -> None"),
])
def test_signature_texts(core, func, text):
    cls, attr = func.split(".")
    assert text in getattr(getattr(core, cls), attr).__doc__


def test_help_shows_engine_names_where_registered_later(core):
    import pydoc

    assert "Velor::Collider" in pydoc.render_doc(core.AttachmentConstraint)
    assert "Velor::Cloth" in pydoc.render_doc(core.World)


def test_subclass_accepted_for_base(core):
    assert isinstance(core.SphereCollider([0, 0, 0], 1.0, 0.5), core.Collider)
    assert isinstance(core.GravityForce([0, 0, 0]), core.Force)
    assert isinstance(core.DistanceConstraint(0, 1, 1.0, 0.0), core.Constraint)
