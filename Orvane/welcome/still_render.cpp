#include "Orvane/welcome/still_render.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace orvane {
namespace {

struct Rgb {
  float r = 0, g = 0, b = 0;
  Rgb operator+(Rgb o) const { return {r + o.r, g + o.g, b + o.b}; }
  Rgb operator*(float k) const { return {r * k, g * k, b * k}; }
  Rgb operator*(Rgb o) const { return {r * o.r, g * o.g, b * o.b}; }
};

constexpr Rgb hex(uint32_t v) {
  return {float((v >> 16) & 0xFF) / 255.f, float((v >> 8) & 0xFF) / 255.f, float(v & 0xFF) / 255.f};
}

// The night palette: the canvas, the two accents and the night text colour,
// with one warm ember for the glow behind the horsehead.
constexpr Rgb kCanvas = hex(0x09080C);
constexpr Rgb kDeep = hex(0x271A76);
constexpr Rgb kBright = hex(0x8D7AFF);
constexpr Rgb kText = hex(0xEDE8F0);
constexpr Rgb kEmber = hex(0xB2477A);

Rgb mix(Rgb a, Rgb b, float t) { return a * (1 - t) + b * t; }
float clamp01(float v) { return std::clamp(v, 0.f, 1.f); }
float smoothstep(float a, float b, float x) {
  const float t = clamp01((x - a) / (b - a));
  return t * t * (3 - 2 * t);
}

uint32_t hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}
float lattice(int x, int y, uint32_t seed) {
  return float(hash(uint32_t(x) * 0x9E3779B1U ^ hash(uint32_t(y) + seed)) & 0xFFFFFF) / float(0xFFFFFF);
}

float valueNoise(float x, float y, uint32_t seed) {
  const float fx = std::floor(x), fy = std::floor(y);
  const int ix = int(fx), iy = int(fy);
  const float tx = x - fx, ty = y - fy;
  const float sx = tx * tx * (3 - 2 * tx), sy = ty * ty * (3 - 2 * ty);
  const float a = lattice(ix, iy, seed), b = lattice(ix + 1, iy, seed);
  const float c = lattice(ix, iy + 1, seed), d = lattice(ix + 1, iy + 1, seed);
  return (a + (b - a) * sx) * (1 - sy) + (c + (d - c) * sx) * sy;
}

// Fractal sum in [0, 1].
float fbm(float x, float y, uint32_t seed, int octaves = 6) {
  float sum = 0, amp = 0.5f, norm = 0;
  for (int i = 0; i < octaves; ++i) {
    sum += valueNoise(x, y, seed + uint32_t(i) * 101U) * amp;
    norm += amp;
    // Turned a little each octave, so the lattice leaves no grid.
    const float nx = 0.8f * x - 0.6f * y, ny = 0.6f * x + 0.8f * y;
    x = nx * 2.03f + 17.1f;
    y = ny * 2.03f - 9.7f;
    amp *= 0.5f;
  }
  return sum / norm;
}

// Thin bright filaments where the noise crosses its middle.
float ridged(float x, float y, uint32_t seed) {
  const float n = fbm(x, y, seed, 5);
  return std::pow(1.f - std::abs(n - 0.5f) * 2.f, 6.f);
}

float ellipse(float u, float v, float cu, float cv, float ru, float rv, float angle) {
  const float c = std::cos(angle), s = std::sin(angle);
  const float du = u - cu, dv = v - cv;
  const float x = (du * c + dv * s) / ru, y = (-du * s + dv * c) / rv;
  return std::sqrt(x * x + y * y) - 1.f;  // < 0 inside, roughly in radii
}

float smoothMin(float a, float b, float k) {
  const float h = clamp01(0.5f + 0.5f * (b - a) / k);
  return b * (1 - h) + a * h - k * h * (1 - h);
}

// What each still puts over the ground at one point: glow (light), dust
// (how much of the light and the stars behind is hidden) and a rim light.
struct Sky {
  Rgb glow;
  float dust = 0;
  Rgb rim;
  float starDensity = 1;  // how many background stars show here
};

Sky horsehead(float u, float v) {
  Sky sky;
  // A wall of glowing gas across the upper half, faintly combed into
  // vertical striations, brightest just above the horizon of dark dust.
  const float band = std::exp(-std::pow((v - 0.40f + 0.08f * (u - 0.5f)) / 0.26f, 2.f));
  const float comb = 0.78f + 0.22f * fbm(u * 22.f, v * 2.5f, 11);
  const float cloud = fbm(u * 3.f + 0.6f * fbm(u * 2.f, v * 2.f, 3), v * 3.f, 7);
  const float glow = band * comb * (0.2f + 1.1f * cloud * cloud);
  const Rgb tint = mix(kDeep, mix(kEmber, kBright, smoothstep(0.35f, 0.85f, cloud)), clamp01(glow * 1.5f));
  sky.glow = tint * (glow * 1.1f) + kBright * (0.18f * ridged(u * 3.f, v * 3.f, 19) * band);

  // The horse's head: neck, skull, muzzle and an ear, rising from a shelf
  // of dust along the bottom; the edge is frayed by noise.
  float d = ellipse(u, v, 0.665f, 0.455f, 0.095f, 0.10f, 0.3f);
  d = smoothMin(d, ellipse(u, v, 0.585f, 0.525f, 0.085f, 0.042f, -0.6f), 0.25f);
  d = smoothMin(d, ellipse(u, v, 0.70f, 0.355f, 0.018f, 0.045f, 0.35f), 0.25f);
  d = smoothMin(d, ellipse(u, v, 0.715f, 0.72f, 0.12f, 0.24f, 0.1f), 0.35f);
  const float shelf = (0.86f - 0.05f * std::sin(u * 5.f) - v) / 0.06f;
  d = smoothMin(d, shelf, 0.4f);
  const float fray = (fbm(u * 26.f, v * 26.f, 29, 5) - 0.5f) * 0.7f + (fbm(u * 6.f, v * 6.f, 31, 3) - 0.5f) * 0.4f;
  const float inside = -(d + fray);
  sky.dust = smoothstep(-0.12f, 0.3f, inside);
  const float rimNoise = 0.5f + 0.5f * fbm(u * 12.f, v * 12.f, 37, 3);
  sky.rim = mix(kEmber, kBright, 0.6f) * (std::exp(-std::pow(inside / 0.12f, 2.f)) * band * 0.5f * rimNoise);
  sky.starDensity = 0.8f;
  return sky;
}

Sky field(float u, float v) {
  Sky sky;
  // A wide band of faint light crossing the frame on a diagonal, knotted
  // with brighter clouds and split by a ragged lane of dust: the texture of
  // a rich star field.
  const float along = (u - 0.5f) * 0.55f + (v - 0.5f) * 0.84f;
  const float across = (u - 0.5f) * 0.84f - (v - 0.5f) * 0.55f;
  const float wobble = 0.12f * (fbm(along * 3.f, 1.3f, 41) - 0.5f);
  const float band = std::exp(-std::pow((across + wobble) / 0.24f, 2.f));
  const float cloud = fbm(u * 5.f + 0.8f * fbm(u * 3.f, v * 3.f, 44), v * 5.f, 43);
  const float knots = std::pow(cloud, 3.f);
  sky.glow = mix(kDeep, kBright, clamp01(knots * 2.f)) * (band * (0.12f + 1.3f * knots) * 0.6f) +
             mix(kBright, kEmber, 0.3f) * (0.1f * ridged(u * 5.f, v * 5.f, 47) * band);
  const float laneWidth = 0.025f + 0.03f * fbm(along * 6.f, 3.f, 49, 3);
  const float laneFray = 0.03f * (fbm(u * 20.f, v * 20.f, 51, 4) - 0.5f);
  const float lane = std::exp(-std::pow((across + wobble * 1.3f - 0.02f + laneFray) / laneWidth, 2.f));
  sky.dust = clamp01(lane * (0.5f + 0.5f * fbm(u * 14.f, v * 14.f, 53, 4)));
  sky.starDensity = 0.45f + 2.6f * band;
  return sky;
}

// The signed distance (in widths of the frame) to a column of dust rising
// from the bottom to a rounded tip at `top`, centred on `centre`.
float column(float u, float v, float centre, float top, float width) {
  const float rise = clamp01((v - top) / (1.f - top));
  return std::max(std::abs(u - centre) - width * std::sqrt(rise), top - v);
}

Sky spire(float u, float v) {
  Sky sky;
  // A tall column of dust rising from the bottom right towards the top,
  // narrowing and leaning, with a smaller finger beside it, lit from behind
  // by violet gas.
  const float lean = 0.64f - 0.09f * (1.f - v) + 0.015f * std::sin(v * 9.f);
  float d = column(u, v, lean, 0.14f, 0.15f);
  d = std::min(d, column(u, v, 0.45f + 0.05f * v, 0.5f, 0.07f));
  d = std::min(d, (0.93f - v) * 0.4f + 0.01f * std::sin(u * 11.f));  // the dust the columns stand in
  const float fray = (fbm(u * 26.f, v * 16.f, 61, 5) - 0.5f) * 4.f + (fbm(u * 6.f, v * 6.f, 63, 3) - 0.5f) * 3.f;
  const float inside = -(d / 0.014f + fray);
  sky.dust = smoothstep(-0.15f, 0.6f, inside) * (0.85f + 0.15f * fbm(u * 20.f, v * 20.f, 67, 3));

  const float cloud = fbm(u * 3.f + 0.5f * fbm(u * 3.f, v * 3.f, 71), v * 3.f, 73);
  const float glowField = std::exp(-std::pow((u - 0.6f) / 0.45f, 2.f)) * (0.35f + 0.65f * (1.f - v * 0.5f));
  const float glow = glowField * (0.15f + 1.0f * cloud * cloud);
  sky.glow = mix(kDeep, kBright, smoothstep(0.35f, 0.85f, cloud)) * (glow * 0.85f) +
             kEmber * (0.12f * ridged(u * 4.f, v * 4.f, 79) * glowField);
  const float rimNoise = fbm(u * 14.f, v * 9.f, 83, 3);
  sky.rim = mix(kBright, kText, 0.25f) *
            (std::exp(-std::pow(inside / 0.3f, 2.f)) * smoothstep(0.3f, 0.8f, rimNoise) * 0.35f * (1.2f - v * 0.6f));
  sky.starDensity = 0.8f;
  return sky;
}

Sky skyAt(Still still, float u, float v) {
  switch (still) {
    case Still::horsehead: return horsehead(u, v);
    case Still::field: return field(u, v);
    case Still::spire: return spire(u, v);
  }
  return {};
}

struct Star {
  float x, y, brightness, radius;
  Rgb colour;
};

// A splitmix stream: the same seed gives the same stars everywhere.
struct Random {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  float unit() { return float(next() >> 40) / float(1ULL << 24); }
};

std::vector<Star> stars(Still still, int size) {
  Random random{0x5EED0000ULL + uint64_t(still)};
  const int count = still == Still::field ? 16000 : 4000;
  std::vector<Star> out;
  out.reserve(size_t(count));
  for (int i = 0; i < count; ++i) {
    const float u = random.unit(), v = random.unit();
    const Sky sky = skyAt(still, u, v);
    // Keep a star with a chance that follows the still's density there.
    if (random.unit() * 3.2f > sky.starDensity) continue;
    const float m = random.unit();
    const float brightness = 0.04f + 0.9f * std::pow(m, 9.f);  // most are faint
    const float temperature = random.unit();
    const Rgb colour = temperature < 0.15f ? mix(kText, kEmber, 0.35f)
                       : temperature < 0.6f ? kText
                                            : mix(kText, kBright, 0.45f);
    const float scale = float(size) / float(kStillPixels);
    out.push_back({u * float(size), v * float(size), brightness * (1.f - 0.85f * sky.dust),
                   (0.55f + 1.6f * std::pow(m, 6.f)) * scale, colour});
  }
  return out;
}

uint8_t toByte(float v, float dither) {
  // Gamma for display, then a little dither so the dark gradients do not band.
  const float g = std::pow(clamp01(v), 1.f / 1.15f) * 255.f + dither;
  return uint8_t(std::clamp(int(std::lround(g)), 0, 255));
}

}  // namespace

QImage renderStill(Still still, int size) {
  std::vector<Rgb> light(size_t(size) * size_t(size));
  const float inv = 1.f / float(size);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const float u = (float(x) + 0.5f) * inv, v = (float(y) + 0.5f) * inv;
      const Sky sky = skyAt(still, u, v);
      // The ground darkens a little towards the corners.
      const float vignette = 1.f - 0.35f * ((u - 0.5f) * (u - 0.5f) + (v - 0.5f) * (v - 0.5f));
      const Rgb behind = kCanvas * vignette + sky.glow * 0.85f;
      light[size_t(y) * size_t(size) + size_t(x)] = behind * (1.f - 0.92f * sky.dust) + sky.rim;
    }
  }
  for (const Star& star : stars(still, size)) {
    const int reach = int(std::ceil(star.radius * 3.f)) + 1;
    const int cx = int(star.x), cy = int(star.y);
    for (int y = std::max(cy - reach, 0); y <= std::min(cy + reach, size - 1); ++y) {
      for (int x = std::max(cx - reach, 0); x <= std::min(cx + reach, size - 1); ++x) {
        const float dx = float(x) + 0.5f - star.x, dy = float(y) + 0.5f - star.y;
        const float r2 = (dx * dx + dy * dy) / (star.radius * star.radius);
        float k = std::exp(-r2) * star.brightness;
        // A soft halo around the brightest.
        if (star.brightness > 0.45f) k += 0.06f * star.brightness * std::exp(-r2 / 16.f);
        Rgb& p = light[size_t(y) * size_t(size) + size_t(x)];
        p = p + star.colour * k;
      }
    }
  }

  QImage image(size, size, QImage::Format_RGB32);
  for (int y = 0; y < size; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < size; ++x) {
      const Rgb& p = light[size_t(y) * size_t(size) + size_t(x)];
      const float dither = float(hash(uint32_t(y * size + x)) & 0xFF) / 255.f - 0.5f;
      line[x] = qRgb(toByte(p.r, dither), toByte(p.g, dither), toByte(p.b, dither));
    }
  }
  image.setDevicePixelRatio(2.0);
  return image;
}

}  // namespace orvane
