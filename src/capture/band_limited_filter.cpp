#include "capture/band_limited_filter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Stop-band attenuation the window is designed for, dB, and what follows from it (Kaiser's
// formulas): the window's shape and the span a transition band of a given width needs.
constexpr double kAttenuationDb = 100.0;
const double kBeta = 0.1102 * (kAttenuationDb - 8.7);
// The transition band is this share of the lower Nyquist frequency, below it.
constexpr double kTransitionShare = 0.1;
constexpr std::int64_t kMaxHalfSpan = 512;

double sinc(double x) { return x == 0.0 ? 1.0 : std::sin(std::numbers::pi * x) / (std::numbers::pi * x); }

// The modified Bessel function I0 by its power series, which for the window's arguments (up
// to kBeta) meets double precision in a few dozen terms, far sooner than the library's general
// one: the table is made on the audio thread when a rate first needs it.
double besselI0(double z) {
  const double quarter = z * z / 4.0;
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 64 && term > sum * 1e-17; ++k) {
    term *= quarter / (double(k) * double(k));
    sum += term;
  }
  return sum;
}

// The weighted sum of span contiguous samples. Sixteen running sums, each its own lane of
// the machine's vector registers, so that the loop vectorises and no sum waits for another;
// every channel is one such sum, so a channel comes out the same whatever its neighbours.
float weightedSum(const float* weights, const float* samples, std::int64_t span) {
  constexpr int kLanes = 16;
  float lanes[kLanes] = {};
  std::int64_t k = 0;
  for (; k + kLanes <= span; k += kLanes)
    for (int j = 0; j < kLanes; ++j) lanes[j] += weights[k + j] * samples[k + j];
  for (int j = 0; k < span; ++k, ++j) lanes[j] += weights[k] * samples[k];
  for (int width = kLanes / 2; width > 0; width /= 2)
    for (int j = 0; j < width; ++j) lanes[j] += lanes[j + width];
  return lanes[0];
}

// The denominator of the step as a ratio of integers, when it has one of at most
// kMaxExactPhases; 0 when not. Steps are ratios of whole rates, so a multiple that lands
// within rounding of an integer is one.
int exactPhases(double step) {
  for (int phases = 1; phases <= kMaxExactPhases; ++phases) {
    const double multiple = step * phases;
    if (std::abs(multiple - std::round(multiple)) < 1e-9 * multiple) return phases;
  }
  return 0;
}

}  // namespace

BandLimitedFilter makeBandLimitedFilter(double step) {
  BandLimitedFilter filter;
  filter.step = step;
  if (const int phases = exactPhases(step); phases > 0) {
    filter.phases = phases;
    filter.exact = true;
  }
  // Frequencies in cycles per input frame: the lower Nyquist frequency, where the stop band
  // begins.
  const double stopEdge = 0.5 * std::min(1.0, 1.0 / step);
  double transition = kTransitionShare * stopEdge;
  const double taps = (kAttenuationDb - 7.95) / (14.36 * transition);
  // Bounded before it becomes a count: a nonsense step (a huge one) asks for endless taps.
  filter.halfSpan = std::int64_t(std::clamp(std::ceil(taps / 2.0), 2.0, double(kMaxHalfSpan)));
  transition = (kAttenuationDb - 7.95) / (14.36 * 2.0 * double(filter.halfSpan));
  const double cutoff = std::max(stopEdge - transition / 2.0, stopEdge / 4.0);  // the kernel's -6 dB point
  const std::int64_t span = 2 * filter.halfSpan;
  filter.weights.assign(std::size_t(filter.phases + 1) * std::size_t(span), 0.0f);
  const double windowNorm = besselI0(kBeta);
  for (int row = 0; row <= filter.phases; ++row) {
    const double fraction = double(row) / filter.phases;
    for (std::int64_t k = 0; k < span; ++k) {
      // Frame floor(q) - halfSpan + 1 + k lies t frames before q.
      const double t = fraction + double(filter.halfSpan - 1 - k);
      const double x = t / double(filter.halfSpan);
      const double window = std::abs(x) >= 1.0 ? 0.0 : besselI0(kBeta * std::sqrt(1.0 - x * x)) / windowNorm;
      filter.weights[std::size_t(row) * std::size_t(span) + std::size_t(k)] =
          float(2.0 * cutoff * sinc(2.0 * cutoff * t) * window);
    }
  }
  return filter;
}

void filterFrame(const BandLimitedFilter& filter, const float* planes, std::int64_t planeFrames, std::int64_t channels,
                 double q, float* out, float* room) {
  const float* weights = nullptr;
  const std::int64_t base = std::int64_t(q);  // q is never negative: truncation is the floor
  const double place = (q - double(base)) * filter.phases;
  const std::int64_t span = 2 * filter.halfSpan;
  if (filter.exact) {
    // The nearest row is the position's own (its sum has gathered rounding of the step); the
    // last row is the next frame's first, read from this frame.
    weights = filter.weights.data() + std::min<std::int64_t>(std::llround(place), filter.phases) * span;
  } else {
    const auto row = std::min<std::int64_t>(std::int64_t(place), filter.phases - 1);
    const auto between = float(place - double(row));
    const float* lower = filter.weights.data() + row * span;
    const float* upper = lower + span;
    for (std::int64_t k = 0; k < span; ++k) room[k] = lower[k] + (upper[k] - lower[k]) * between;
    weights = room;
  }
  const std::int64_t first = base - filter.halfSpan + 1;
  for (std::int64_t c = 0; c < channels; ++c) out[c] = weightedSum(weights, planes + c * planeFrames + first, span);
}
