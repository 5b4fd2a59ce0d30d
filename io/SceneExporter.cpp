/*
 * Serialises a solver and world into an ordered JSON scene document. saveScene writes the header
 * members and the inline physics, then saveFabrics and saveColliders each set and fill one array,
 * and JsonFile::write emits the result. Ordered JSON keeps members in insertion order, so the file
 * lists version, type, name, physics, fabrics and colliders in that sequence. A null cloth or
 * collider entry, or a cloth without material, throws std::invalid_argument while the document is
 * still being built.
 */
#include "io/SceneExporter.h"

#include <stdexcept>
#include <utility>

#include "engine/Cloth.h"
#include "engine/Collider.h"
#include "engine/MessageText.h"
#include "engine/Solver.h"
#include "engine/World.h"
#include "io/ConfigLoader.h"

namespace Velor {

using ordered_json = nlohmann::ordered_json;

// Converts through ConfigLoader::vectorToJson and rebuilds the result as ordered_json, the
// document type used throughout this file.
static ordered_json vectorMember(const Vector3d& v) {
    return ordered_json(ConfigLoader::vectorToJson(v));
}

void SceneExporter::saveScene(const std::string& path, const std::string& name, Solver& solver, World& world) {
    // The whole document is built (and, in JsonFile::write, serialised)
    // before the file is opened.
    ordered_json document = ordered_json::object();
    // The version is written as a string; SceneLoader::getSceneHeader reads a string version with
    // std::stof, so "2.0" comes back as 2.0f.
    document["version"] = "2.0";
    document["type"] = "scene";
    document["name"] = name;
    document["physics"] = ordered_json::object();
    // Physics is written inline as an object, which loadScene passes to loadPhysicsFromJson rather
    // than treating it as a preset path.
    JsonFile::addPhysicsMembers(document["physics"], solver, world);
    saveFabrics(document, world.getCloths());
    saveColliders(document, world.getColliders());
    JsonFile::write(path, document);
}

void SceneExporter::saveFabrics(ordered_json& document, const std::vector<std::shared_ptr<Cloth>>& cloths) {
    // Assigning a fresh array replaces any earlier fabrics member; the reference is taken once,
    // and the loop changes only that array.
    document["fabrics"] = ordered_json::array();
    ordered_json& fabrics = document["fabrics"];
    for (const std::shared_ptr<Cloth>& cloth : cloths) {
        if (!cloth) {
            throw std::invalid_argument("SceneExporter: the world holds an empty cloth entry");
        }
        const std::shared_ptr<ClothMaterial> material = cloth->getMaterial();
        if (!material) {
            throw std::invalid_argument("SceneExporter: cloth '" + printable(cloth->getName()) +
                                        "' has no material");
        }

        ordered_json fabric = ordered_json::object();
        fabric["name"] = cloth->getName();
        // Topology picks the construction form: a grid is rebuilt from rows, cols and spacing,
        // while anything else is written as a mesh by its source path.
        const bool grid = cloth->getTopology() == ClothTopology::GRID;
        fabric["type"] = grid ? "grid" : "mesh";
        if (grid) {
            fabric["rows"] = cloth->getRows();
            fabric["cols"] = cloth->getCols();
            fabric["spacing"] = cloth->getSpacing();
        } else {
            fabric["path"] = cloth->getMeshPath();
        }

        // The material is always written by value, never as a preset name, so the loader takes its
        // object branch and loadMaterialFromJson.
        ordered_json materialObject = ordered_json::object();
        materialObject["density"] = material->getDensity();
        ordered_json compliance = ordered_json::object();
        compliance["structural"] = material->getStructuralCompliance();
        compliance["shear"] = material->getShearCompliance();
        compliance["bending"] = material->getBendingCompliance();
        materialObject["compliance"] = std::move(compliance);
        fabric["material"] = std::move(materialObject);

        // A cloth that is not pinned writes no pin block at all.
        const Pin& pin = cloth->getPin();
        // With mode NONE the loader sees no pins block and calls no setPin. A mode other than the
        // two named here still writes compliance and threshold but no mode, which the loader reads
        // as "none".
        if (pin.mode != NONE) {
            ordered_json pins = ordered_json::object();
            pins["compliance"] = pin.compliance;
            pins["threshold"] = pin.threshold;
            if (pin.mode == TOP_CORNERS) {
                pins["mode"] = "top_corners";
            } else if (pin.mode == BY_HEIGHT) {
                pins["mode"] = "by_height";
            }
            fabric["pins"] = std::move(pins);
        }

        fabric["translation"] = vectorMember(cloth->getTranslation());
        const Quaterniond& q = cloth->getRotation();
        // Written as x, y, z, w, the coefficient order SceneHeader records for a fabric rotation.
        fabric["rotation"] = ordered_json::array({q.x(), q.y(), q.z(), q.w()});

        fabrics.push_back(std::move(fabric));
    }
}

void SceneExporter::saveColliders(ordered_json& document,
                                  const std::vector<std::shared_ptr<Collider>>& colliders) {
    document["colliders"] = ordered_json::array();
    ordered_json& list = document["colliders"];
    for (const std::shared_ptr<Collider>& collider : colliders) {
        if (!collider) {
            throw std::invalid_argument("SceneExporter: the world holds an empty collider entry");
        }

        // Shape fields already follow the pose, so the pose is not written;
        // a mesh is written by its path and comes back in its file's pose.
        ordered_json object = ordered_json::object();
        // colliderKindOf selects the concrete type, so each static_cast below matches the object's
        // actual class.
        switch (colliderKindOf(*collider)) {
        case ColliderKind::Plane: {
            const auto& plane = static_cast<const PlaneCollider&>(*collider);
            object["type"] = "plane";
            object["origin"] = vectorMember(plane.getOrigin());
            object["normal"] = vectorMember(plane.getNormal());
            break;
        }
        case ColliderKind::Sphere: {
            const auto& sphere = static_cast<const SphereCollider&>(*collider);
            object["type"] = "sphere";
            object["center"] = vectorMember(sphere.getCenter());
            object["radius"] = sphere.getRadius();
            break;
        }
        case ColliderKind::Capsule: {
            const auto& capsule = static_cast<const CapsuleCollider&>(*collider);
            object["type"] = "capsule";
            object["start"] = vectorMember(capsule.getStart());
            object["end"] = vectorMember(capsule.getEnd());
            object["radius"] = capsule.getRadius();
            break;
        }
        case ColliderKind::Mesh:
            object["type"] = "mesh";
            object["path"] = static_cast<const MeshCollider&>(*collider).getMeshPath();
            break;
        // Such an entry still gets friction and name but no type, and the loader reads a missing
        // type as "plane".
        case ColliderKind::Other: // a kind of the caller's own has no shape the document knows
            break;
        }
        object["friction"] = collider->getFriction();
        object["name"] = collider->getName();
        list.push_back(std::move(object));
    }
}

} // namespace Velor
