// What a hair simulation is made from: the strands as given (drawn as they are), the share of them
// that is simulated (the rest follow their nearest simulated strand), the material that says how
// the simulated strands move, and the stepping rates. Shared by the CPU solver and the compute
// back ends; plain data apart from the initialisation that picks the simulated strands.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qs {

struct HairSettings {
  struct SVertex {
    glm::vec3 mPosition{0.0f};
    float mInvMass = 1.0f;  // 0: fixed to the root's frame
  };
  struct SStrand {
    uint32_t mStartVtx = 0;
    uint32_t mEndVtx = 0;  // exclusive
    uint32_t mMaterialIndex = 0;
  };
  // A value that goes from mMin at strand fraction mMinFraction to mMax at mMaxFraction,
  // constant outside.
  struct Gradient {
    float mMin = 0.0f, mMax = 0.0f, mMinFraction = 0.0f, mMaxFraction = 1.0f;
    float At(float fraction) const;
  };
  struct Material {
    bool mEnableCollision = true;
    bool mEnableLRA = true;
    float mLinearDamping = 2.0f;
    float mAngularDamping = 2.0f;
    float mMaxLinearVelocity = 10.0f;
    float mMaxAngularVelocity = 50.0f;
    Gradient mGravityFactor{1.0f, 1.0f, 0.0f, 1.0f};
    float mFriction = 0.2f;
    float mBendCompliance = 1e-6f;
    glm::vec4 mBendComplianceMultiplier{1.0f, 1.0f, 1.0f, 1.0f};  // at fractions 0, 1/3, 2/3, 1
    float mStretchCompliance = 1e-8f;
    float mInertiaMultiplier = 10.0f;
    Gradient mHairRadius{0.001f, 0.001f, 0.0f, 1.0f};
    Gradient mWorldTransformInfluence{0.0f, 1.0f, 0.0f, 1.0f};
    Gradient mGridVelocityFactor{0.05f, 0.01f, 0.0f, 1.0f};
    float mGridDensityForceFactor = 0.0f;
    Gradient mGlobalPose{0.01f, 0.0f, 0.0f, 0.3f};
    Gradient mSkinGlobalPose{1.0f, 0.0f, 0.0f, 0.1f};
    float mSimulationStrandsFraction = 0.1f;
    float mGravityPreloadFactor = 0.0f;

    // The bend compliance multiplier at a strand fraction (piecewise linear over its four points).
    float BendMultiplierAt(float fraction) const;
  };

  uint32_t mNumIterationsPerSecond = 360;
  float mMaxDeltaTime = 1.0f / 30.0f;
  glm::uvec3 mGridSize{32, 32, 32};
  glm::vec3 mSimulationBoundsPadding{0.1f};
  glm::vec3 mInitialGravity{0.0f, -9.81f, 0.0f};
  std::vector<Material> mMaterials;

  // Filled by InitRenderAndSimulationStrands, in the hair's space.
  std::vector<SVertex> mRenderVertices;  // every strand's points as given
  std::vector<SStrand> mRenderStrands;
  std::vector<SVertex> mSimVertices;  // the simulated strands' points
  std::vector<SStrand> mSimStrands;
  std::vector<uint32_t> mSimStrandOf;  // per render strand: the simulated strand it is or follows
  std::vector<uint32_t> mSimulatedRender;  // per simulated strand: its render strand

  // Render strands are the given strands; max(1, round(fraction x strands)) of them are simulated,
  // spread evenly; every other strand follows the simulated strand whose root is nearest to its own.
  // Strands must have two or more vertices; the material comes from mMaterials (the first when out of
  // range).
  void InitRenderAndSimulationStrands(const std::vector<SVertex>& vertices, const std::vector<SStrand>& strands);

  const Material& MaterialOf(const SStrand& strand) const;
};

}  // namespace qs
