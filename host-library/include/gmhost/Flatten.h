// Flattening a pixel with transparency onto a background, as the host
// flattens an image: every front end that hands the module a flattened
// document uses this one rounding, so that their texts agree byte for byte.
#pragma once

#include <cstdint>

namespace gmhost {

// `v` over `background` with straight `alpha` (0 transparent to 255 opaque):
// v * a / 255 + background * (255 - a) / 255, rounded to the nearest.
inline uint8_t Over(unsigned v, unsigned background, unsigned alpha) {
  return uint8_t((v * alpha + background * (255u - alpha) + 127u) / 255u);
}

}  // namespace gmhost
