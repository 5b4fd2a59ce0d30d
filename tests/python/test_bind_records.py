import pytest


@pytest.mark.parametrize("cls", ["Triangle", "AeroFace"])
def test_index_triple_fields(core, cls):
    rec = getattr(core, cls)(0, 1, 2)
    assert (rec.a, rec.b, rec.c) == (0, 1, 2)
    by_keyword = getattr(core, cls)(c=2, b=1, a=0)
    assert (by_keyword.a, by_keyword.b, by_keyword.c) == (0, 1, 2)
    rec.b = 7
    rec.a = True
    rec.c = -1
    assert (rec.a, rec.b, rec.c) == (1, 7, -1)


@pytest.mark.parametrize("value", [1.0, 2147483648, -2147483649, "1", None])
def test_index_field_refuses_value_and_keeps_old(core, value):
    t = core.Triangle(0, 1, 2)
    with pytest.raises(TypeError):
        t.a = value
    assert t.a == 0


def test_records_have_no_value_semantics_or_dynamic_attributes(core):
    pairs = [
        (core.Triangle(1, 2, 3), core.Triangle(1, 2, 3)),
        (core.AeroFace(1, 2, 3), core.AeroFace(1, 2, 3)),
        (core.Pin(core.PinMode.NONE, 0.0, 0.1), core.Pin(core.PinMode.NONE, 0.0, 0.1)),
        (core.ClothMaterial(1, 2, 3, 4), core.ClothMaterial(1, 2, 3, 4)),
    ]
    for x, y in pairs:
        assert x != y
        with pytest.raises(AttributeError):
            x.extra = 1
    with pytest.raises(AttributeError):
        pairs[0][0].d = 1
    with pytest.raises(AttributeError):
        pairs[2][0].mode = core.PinMode.NONE


def test_pin_mode_members_and_values(core):
    PinMode = core.PinMode
    assert list(PinMode.__members__) == ["TOP_CORNERS", "BY_HEIGHT", "NONE"]
    assert [m.value for m in PinMode.__members__.values()] == [1, 2, 0]
    assert PinMode.BY_HEIGHT.name == "BY_HEIGHT"
    assert int(PinMode.NONE) == 0
    assert [0, 1, 2][PinMode.BY_HEIGHT] == 2  # __index__
    assert not hasattr(core, "NONE") and not hasattr(core, "TOP_CORNERS")
    assert repr(PinMode.TOP_CORNERS) == "<PinMode.TOP_CORNERS: 1>"
    assert str(PinMode.TOP_CORNERS) == "PinMode.TOP_CORNERS"


def test_pin_mode_comparison_and_hash(core):
    PinMode = core.PinMode
    assert PinMode.TOP_CORNERS == 1
    assert PinMode(2) == PinMode.BY_HEIGHT and PinMode(2) is not PinMode.BY_HEIGHT
    assert (PinMode.NONE == None) is False  # noqa: E711
    assert (PinMode.NONE != None) is True  # noqa: E711
    assert hash(PinMode.BY_HEIGHT) == hash(2)
    with pytest.raises(TypeError):
        PinMode.NONE < PinMode.TOP_CORNERS


@pytest.mark.parametrize("value,ok", [(5, True), (4294967295, True), (-1, False), (4294967296, False), (1.0, False)])
def test_pin_mode_from_int(core, value, ok):
    if ok:
        mode = core.PinMode(value)
        assert mode.name == "???" and mode == value
    else:
        with pytest.raises(TypeError):
            core.PinMode(value)


def test_pin_mode_pickles(core):
    import pickle

    assert pickle.loads(pickle.dumps(core.PinMode.BY_HEIGHT)) == core.PinMode.BY_HEIGHT


def test_pin_accessors(core):
    pin = core.Pin(core.PinMode.BY_HEIGHT, 0, 1)
    assert pin.get_compliance() == 0.0 and isinstance(pin.get_compliance(), float)
    assert pin.get_threshold() == 1.0
    first, second = pin.get_pin_mode(), pin.get_pin_mode()
    assert first is not second and first == second == core.PinMode.BY_HEIGHT
    pin.set_mode(pin_mode=core.PinMode.TOP_CORNERS)
    pin.set_compliance(compliance=1e-6)
    pin.set_threshold(threshold=2)
    assert (pin.get_pin_mode(), pin.get_compliance(), pin.get_threshold()) == (core.PinMode.TOP_CORNERS, 1e-6, 2.0)


@pytest.mark.parametrize("call", [
    lambda core: core.Pin(1, 0.0, 0.1),
    lambda core: core.Pin(None, 0.0, 0.1),
    lambda core: core.Pin(core.PinMode.NONE, 0.0, 0.1).set_mode(mode=core.PinMode.NONE),
    lambda core: core.Pin(core.PinMode.NONE, 0.0, 0.1).set_mode(2),
])
def test_pin_refuses(core, call):
    with pytest.raises(TypeError):
        call(core)


def test_cloth_material_properties(core):
    m = core.ClothMaterial(1, 2, 3, 4)
    values = (m.density, m.structural_compliance, m.shear_compliance, m.bending_compliance)
    assert values == (1.0, 2.0, 3.0, 4.0) and all(isinstance(v, float) for v in values)
    k = core.ClothMaterial(density=1, structural=2, shear=3, bending=4)
    assert (k.density, k.structural_compliance, k.shear_compliance, k.bending_compliance) == values
    m.density = 2
    m.bending_compliance = 0.5
    assert (m.density, m.bending_compliance) == (2.0, 0.5)
    with pytest.raises(TypeError):
        m.density = "x"
    assert m.density == 2.0
    with pytest.raises(TypeError):
        core.ClothMaterial(density=1, structural_compliance=2, shear=3, bending=4)
