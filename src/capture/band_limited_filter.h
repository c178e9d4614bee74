#pragma once
// The filter of the streamer's rate conversion: a Kaiser-windowed sinc whose stop band begins
// at the lower of the two rates' Nyquist frequencies, so that converting to a lower rate folds
// nothing above the new Nyquist frequency back into the band (at least 100 dB down), and
// converting to a higher one leaves no image of the band above the old one.
//
// An output frame at position q of the input (in input frames) is the sum of the input frames
// n from floor(q) - halfSpan + 1 to floor(q) + halfSpan, each weighted by the kernel at q - n.
// When the step is a ratio of small integers (48000 to 16000 or 44100 Hz, every usual pair),
// the positions fall on a few fractions of a frame, and the kernel is tabulated at exactly
// those; otherwise at kFilterPhases fractions and read between them.

#include <cstdint>
#include <vector>

inline constexpr int kFilterPhases = 512;
// The most fractions a step of exact positions may have (44100 to 48000 Hz has 160).
inline constexpr int kMaxExactPhases = 1024;

struct BandLimitedFilter {
  double step = 0.0;          // input frames per output frame that it was made for
  std::int64_t halfSpan = 0;  // input frames on each side of a position
  int phases = kFilterPhases;
  bool exact = false;  // every position lies on a row's fraction
  // Row r holds the weights of the 2 * halfSpan frames for the fraction r / phases: weight k
  // belongs to frame floor(q) - halfSpan + 1 + k. phases + 1 rows.
  std::vector<float> weights;
};

// The filter for a conversion of this step (inRate / outRate). Its span grows with the step
// (a lower output rate needs a narrower transition), up to a bound that keeps its work and
// its table small; past that bound the pass band ends lower instead.
BandLimitedFilter makeBandLimitedFilter(double step);

// One output frame of channels values, one from each plane of input frames (plane c starts at
// planes + c * planeFrames, frame 0 first), at position q (every frame the sum reaches must be
// there). room: space for 2 * halfSpan floats, where the weights at q are made when they lie
// between rows.
void filterFrame(const BandLimitedFilter& filter, const float* planes, std::int64_t planeFrames, std::int64_t channels,
                 double q, float* out, float* room);
