// Frequency and level of one channel of interleaved stereo float samples.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace zelnor::platform::audio::testing {

inline std::vector<float> Channel(const std::vector<float>& interleaved, int channel) {
  std::vector<float> out;
  out.reserve(interleaved.size() / 2);
  for (size_t i = static_cast<size_t>(channel); i < interleaved.size(); i += 2)
    out.push_back(interleaved[i]);
  return out;
}

// Power of one frequency (Goertzel).
inline double Power(const std::vector<float>& x, double freq, int rate) {
  const double w = 2.0 * M_PI * freq / rate;
  const double c = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// The strongest frequency between lo and hi Hz: a 10 Hz scan, then 1 Hz steps around its peak.
inline double DominantFrequency(const std::vector<float>& x, int rate, double lo = 50,
                                double hi = 5000) {
  double best = lo, bestPower = -1;
  for (double f = lo; f <= hi; f += 10) {
    const double p = Power(x, f, rate);
    if (p > bestPower) bestPower = p, best = f;
  }
  const double coarse = best;
  for (double f = coarse - 10; f <= coarse + 10; f += 1) {
    const double p = Power(x, f, rate);
    if (p > bestPower) bestPower = p, best = f;
  }
  return best;
}

inline double Rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(sum / x.size());
}

inline bool AllZero(const std::vector<float>& x) {
  for (float v : x)
    if (v != 0.0f) return false;
  return true;
}

}  // namespace zelnor::platform::audio::testing
