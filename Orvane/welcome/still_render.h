#pragma once
// The three night stills, rendered rather than photographed: a dark ground,
// a star field and nebulous structure in the accent colours. The build runs
// the renderer once (still_render_tool) and ships its images in "Stills";
// a packager may put photographs with their own credits in their place.
//  - Deterministic: our own hash and noise, no std distributions and no
//    clock, so two runs give the same pixels (and the same file bytes for
//    the same Qt).
//  - Drawn at 2 px per logical pixel; 1440 x 1440 covers both the welcome
//    window (640 x 620) and the inbox (620 x 680) when cropped to fill.
#include <QImage>
#include <QString>

#include "Orvane/welcome/still.h"

namespace orvane {

inline constexpr int kStillPixels = 1440;

QImage renderStill(Still still, int size = kStillPixels);

}  // namespace orvane
