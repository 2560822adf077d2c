// Choosing the simulated strands of a groom and the material's curves along a strand.
#include "physics/HairSettings.h"

#include <algorithm>
#include <cmath>

#include <glm/glm.hpp>

namespace qs {

// Evaluates the material's curves along a strand and splits a groom into simulated strands and
// followers. InitRenderAndSimulationStrands copies the input, picks evenly spaced strands, packs
// their vertices anew and maps each given strand to a simulated one. MaterialOf serves strands of
// both lists, as the simulated copies keep their material index.
float HairSettings::Gradient::At(float fraction) const {
  // An empty range makes a step: mMin below mMinFraction, mMax from there on, with no division by
  // zero.
  if (!(mMaxFraction > mMinFraction)) return fraction < mMinFraction ? mMin : mMax;
  const float t = std::clamp((fraction - mMinFraction) / (mMaxFraction - mMinFraction), 0.0f, 1.0f);
  return mMin + (mMax - mMin) * t;
}

float HairSettings::Material::BendMultiplierAt(float fraction) const {
  const float x = std::clamp(fraction, 0.0f, 1.0f) * 3.0f;
  // Fraction 0.5 gives x = 1.5, halfway between points 1 and 2; fraction 1 gives x = 3, and the
  // cap keeps k + 1 at 3.
  const int k = std::min(2, static_cast<int>(x));
  return mBendComplianceMultiplier[k] + (mBendComplianceMultiplier[k + 1] - mBendComplianceMultiplier[k]) * (x - float(k));
}

const HairSettings::Material& HairSettings::MaterialOf(const SStrand& strand) const {
  static const Material kDefault;
  if (mMaterials.empty()) return kDefault;
  return mMaterials[strand.mMaterialIndex < mMaterials.size() ? strand.mMaterialIndex : 0];
}

void HairSettings::InitRenderAndSimulationStrands(const std::vector<SVertex>& vertices,
                                                  const std::vector<SStrand>& strands) {
  mRenderVertices = vertices;
  mRenderStrands = strands;
  mSimVertices.clear();
  mSimStrands.clear();
  mSimStrandOf.assign(strands.size(), 0);
  mSimulatedRender.clear();
  const size_t n = strands.size();
  if (n == 0) return;

  const float fraction = mMaterials.empty() ? 0.1f : mMaterials.front().mSimulationStrandsFraction;
  // At 0.1, 24 strands give 2, and 4 strands give 1 because the clamp lifts the rounded 0.
  const size_t m = std::clamp<size_t>(static_cast<size_t>(std::lround(double(fraction) * double(n))), 1, n);
  // With n = 10 and m = 3 this picks 0, 3 and 6; m <= n keeps the picks distinct.
  for (size_t k = 0; k < m; ++k) mSimulatedRender.push_back(static_cast<uint32_t>(k * n / m));

  for (uint32_t render : mSimulatedRender) {
    const SStrand& s = strands[render];
    SStrand sim = s;
    sim.mStartVtx = static_cast<uint32_t>(mSimVertices.size());
    mSimVertices.insert(mSimVertices.end(), vertices.begin() + s.mStartVtx, vertices.begin() + s.mEndVtx);
    sim.mEndVtx = static_cast<uint32_t>(mSimVertices.size());
    mSimStrands.push_back(sim);
  }
  for (size_t r = 0; r < n; ++r) {
    const auto own = std::find(mSimulatedRender.begin(), mSimulatedRender.end(), static_cast<uint32_t>(r));
    if (own != mSimulatedRender.end()) {
      mSimStrandOf[r] = static_cast<uint32_t>(own - mSimulatedRender.begin());
      continue;
    }
    const glm::vec3 root = vertices[strands[r].mStartVtx].mPosition;
    float best = INFINITY;
    for (uint32_t k = 0; k < mSimulatedRender.size(); ++k) {
      const float d = glm::distance(root, vertices[strands[mSimulatedRender[k]].mStartVtx].mPosition);
      // Strict comparison: of equally near roots the lowest index wins.
      if (d < best) {
        best = d;
        mSimStrandOf[r] = k;
      }
    }
  }
}

}  // namespace qs
