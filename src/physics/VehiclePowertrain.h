// The engine, gearbox and differentials that turn a driver's throttle into wheel torque. Plain
// records with small updates, so the wheeled and tracked controllers share them and tests can
// drive them without a world. Defaults are the usual road-car figures.
#pragma once

#include <cstdint>
#include <vector>

namespace qs {

// A piecewise-linear curve over sorted x; flat beyond its ends, 0 when empty.
struct LinearCurve {
  struct Point {
    float x;
    float y;
  };
  std::vector<Point> points;
  float Value(float x) const;
};

struct VehicleEngine {
  float maxTorque = 500.0f;  // N m
  float minRPM = 1000.0f;
  float maxRPM = 6000.0f;
  LinearCurve normalizedTorque{{{0.0f, 0.8f}, {0.66f, 1.0f}, {1.0f, 0.8f}}};  // over rpm / maxRPM
  float inertia = 0.5f;         // kg m^2
  float angularDamping = 0.2f;  // per second
  float rpm = 1000.0f;

  // Torque at the present rpm for a throttle of 0..1; none at the rev limit.
  float Torque(float throttle) const;
  // Spins the unloaded engine by a torque over dt, with its own damping, held to its rpm range.
  void FreeRev(float torque, float dt);
  void ClampRPM();
};

enum class TransmissionMode : uint8_t { Auto, Manual };

struct VehicleTransmission {
  TransmissionMode mode = TransmissionMode::Auto;
  std::vector<float> gearRatios{2.66f, 1.78f, 1.3f, 1.0f, 0.74f};
  std::vector<float> reverseGearRatios{-2.90f};
  float switchTime = 0.5f;         // s with the clutch open while the gear changes
  float clutchReleaseTime = 0.3f;  // s to close the clutch after that
  float switchLatency = 0.5f;      // s after a change before the next
  float shiftUpRPM = 4000.0f;
  float shiftDownRPM = 2000.0f;
  float clutchStrength = 10.0f;  // how hard a closed clutch ties engine and wheels

  int32_t currentGear = 0;  // 0 neutral, below 0 reverse
  float clutchFriction = 1.0f;
  float switchTimeLeft = 0.0f;
  float releaseTimeLeft = 0.0f;
  float latencyTimeLeft = 0.0f;

  // Automatic mode: picks the gear from the rpm and the driver's forward input and opens and
  // closes the clutch around a change. Manual mode: nothing (Set decides).
  void Update(float dt, float rpm, float forwardInput, bool canShiftUp);
  // Manual control: the gear and the clutch as given.
  void Set(int32_t gear, float clutch);
  // The ratio of the present gear; 0 in neutral.
  float CurrentRatio() const;
};

// Splits the torque of one axle between its two wheels (-1 for a missing one).
struct VehicleDifferential {
  int32_t leftWheel = -1;
  int32_t rightWheel = -1;
  float differentialRatio = 3.42f;
  float leftRightSplit = 0.5f;     // share of the left wheel
  float limitedSlipRatio = 1.4f;   // faster / slower wheel speed beyond which torque moves across
  float engineTorqueRatio = 1.0f;  // this differential's share of the engine

  // The left and right shares of this differential's torque for the wheels' angular speeds.
  void Split(float leftSpeed, float rightSpeed, float& left, float& right) const;
};

}  // namespace qs
