// Vehicles on a large flat floor: a chassis box with a qs::Vehicle and wheel children placed in
// its own frame, plus helpers that read the world's driving records back.
#pragma once

#include <string>
#include <vector>

#include "physics/VehicleRecords.h"
#include "physics_fixture.h"

namespace qs::test {

struct VehicleLevel : PhysicsLevel {
  // A static floor 600 m across whose top is at y = 0.
  Entity AddWideFloor() {
    return Add("Floor", glm::vec3(0.0f), BodyKind::Static, ColliderShape::Mesh,
               BoxGeometry(glm::vec3(-300.0f, -1.0f, -300.0f), glm::vec3(300.0f, 0.0f, 300.0f)));
  }
  // A dynamic chassis box with the vehicle component; wheels are added with AddWheel.
  Entity AddChassis(const std::string& name, glm::vec3 position, const Vehicle& vehicle,
                    glm::vec3 half = glm::vec3(0.9f, 0.3f, 2.0f), float mass = 1200.0f) {
    const Entity e = AddBox(name, position, half, BodyKind::Dynamic, glm::quat(1.0f, 0.0f, 0.0f, 0.0f), mass);
    scene.registry.Emplace<Vehicle>(e, vehicle);
    return e;
  }
  Entity AddWheel(Entity vehicle, const std::string& name, glm::vec3 local) {
    Transform t;
    t.position = local;
    const Entity w = scene.CreateEntity(name, t);
    scene.registry.Emplace<Wheel>(w);
    scene.registry.Emplace<Parent>(w, Parent{vehicle});
    return w;
  }
  // Four wheels at z = -1.2 (front) and 1.3 (rear), x = +-0.8, 0.4 m under the chassis centre.
  std::vector<Entity> AddFourWheels(Entity vehicle) {
    return {AddWheel(vehicle, "RL", {-0.8f, -0.4f, 1.3f}), AddWheel(vehicle, "FR", {0.8f, -0.4f, -1.2f}),
            AddWheel(vehicle, "RR", {0.8f, -0.4f, 1.3f}), AddWheel(vehicle, "FL", {-0.8f, -0.4f, -1.2f})};
  }
  Entity AddCar(const std::string& name, glm::vec3 position, Vehicle vehicle = Vehicle{}) {
    const Entity car = AddChassis(name, position, vehicle);
    AddFourWheels(car);
    return car;
  }

  PhysicsWorld::VehicleRecord* Record(Entity e) {
    for (auto& r : world.Internals().vehicles) {
      if (r->entity == e) return r.get();
    }
    return nullptr;
  }
  PhysicsWorld::HorseRecord* Horse(Entity e) {
    for (auto& r : world.Internals().horses) {
      if (r->entity == e) return r.get();
    }
    return nullptr;
  }
  PhysicsWorld::FlyerRecord* Flyer(Entity e) {
    for (auto& r : world.Internals().flyers) {
      if (r->entity == e) return r.get();
    }
    return nullptr;
  }
  Vehicle& Controls(Entity e) { return scene.registry.Get<Vehicle>(e); }
  float Kmh(Entity e) { return world.GetVehicleInfo(e).speed * 3.6f; }
};

}  // namespace qs::test
