/*
 * Ray-traces a fixed scene of three spheres on a ground disc, lit by one point light, and converts
 * the result into the pixel types a driver asks for. shadePixel() spreads samples over a pixel,
 * sends each through shadeSample() and intersect(), and combines them into one PixelValues;
 * writePixel() then stores one AOV of it as raw bytes. The scene and the AOV table are constant,
 * so any number of threads can shade without locking.
 */
#include "Scene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "Renderer.h"

namespace wzrender {

namespace {

// Double precision inside; the results are rounded to float once.
using Imath::V3d;

// Scaled by the reciprocal of the length: Imath's normalized() divides each
// component by the length instead, which rounds differently.
V3d normalize(const V3d& a) { return a * (1.0 / std::sqrt(a.dot(a))); }

struct Sphere {
  V3d centre;
  double radius;
  V3d albedo;
  double specular;
};

// A sphere's position in this table decides its ID, kFirstSphereId plus the index, so reordering
// changes the ID output.
const Sphere kSpheres[] = {
    {{-1.3, 0.6, 0.2}, 0.6, {0.80, 0.15, 0.10}, 0.5},
    {{0.2, 0.8, -0.9}, 0.8, {0.10, 0.60, 0.20}, 0.4},
    {{1.4, 0.4, 0.9}, 0.4, {0.15, 0.30, 0.85}, 0.7},
};
constexpr int kSphereCount = sizeof(kSpheres) / sizeof(kSpheres[0]);

constexpr double kGroundRadius = 12.0;  // a disc, so the background shows past it
constexpr double kGroundSpecular = 0.05;
const V3d kLightPosition{4.0, 6.0, 5.0};
const V3d kLightIntensity{70.0, 66.5, 63.0};
// Share of the albedo that is added to diffuse whatever the light does, so shadows are not black.
constexpr double kAmbient = 0.06;
constexpr double kShininess = 64.0;
// Shadow rays start this far off the surface along the normal; otherwise rounding could make a
// surface shadow itself.
constexpr double kShadowBias = 1e-4;

const V3d kEye{0.0, 1.6, 6.0};
const V3d kTarget{0.0, 0.6, 0.0};
const double kTanHalfFov = std::tan(0.5 * 45.0 * M_PI / 180.0);  // horizontal

struct Hit {
  double t = 0.0;
  int object = -1;  // sphere index, kSphereCount for the ground, -1 for none
};

// Nearest hit along origin + t·dir (dir unit length) with t in (minT, maxT).
Hit intersect(const V3d& origin, const V3d& dir, double minT, double maxT) {
  Hit best;
  // Starting at maxT lets one comparison enforce both the upper limit and "nearer than the best so
  // far". A miss returns object -1.
  best.t = maxT;
  for (int i = 0; i < kSphereCount; ++i) {
    const V3d oc = origin - kSpheres[i].centre;
    // With dir of unit length the quadratic is t² + 2bt + c = 0, so the roots are -b ± sqrt(b² -
    // c). A dir of another length would give wrong distances.
    const double b = oc.dot(dir);
    const double c = oc.dot(oc) - kSpheres[i].radius * kSpheres[i].radius;
    const double disc = b * b - c;
    if (disc < 0.0) {
      continue;
    }
    const double root = std::sqrt(disc);
    // Nearer root first; the farther one matters when the nearer is not beyond minT, as from
    // inside the sphere.
    for (double t : {-b - root, -b + root}) {
      if (t > minT && t < best.t) {
        best.t = t;
        best.object = i;
        break;
      }
    }
  }
  // The ground is the plane y = 0, which a level ray does not cross at a single point. From height
  // 1.6 with dir.y -0.5, t is 1.6 / 0.5 = 3.2.
  if (dir.y != 0.0) {
    const double t = -origin.y / dir.y;
    if (t > minT && t < best.t) {
      const V3d p = origin + dir * t;
      if (p.x * p.x + p.z * p.z < kGroundRadius * kGroundRadius) {
        best.t = t;
        best.object = kSphereCount;
      }
    }
  }
  return best;
}

// The defaults describe the background, so a ray that hits nothing returns an untouched Sample.
struct Sample {
  bool hit = false;
  V3d diffuse{0, 0, 0}, specular{0, 0, 0}, albedo{0, 0, 0};
  double depth = kBackgroundDepth;
  V3d n{0, 0, 0}, p{0, 0, 0};
  int32_t id = kBackgroundId;
};

// sx and sy are in pixels from the frame's top left corner, fractions included. Values outside the
// frame work too and simply widen the view, which is what a crop region beyond the frame needs.
Sample shadeSample(const ImageSettings& settings, double sx, double sy) {
  const V3d forward = normalize(kTarget - kEye);
  const V3d right = normalize(forward.cross(V3d(0.0, 1.0, 0.0)));
  const V3d up = right.cross(forward);
  // The frame is xres·pixelAspect wide for yres high.
  const double aspect = settings.xres * static_cast<double>(settings.pixelAspect) / settings.yres;
  // Maps sx 0 to -0.414 and sx = xres to +0.414, the tangent of half the 45 degree field. For v
  // the sign is turned because rows count downwards, and dividing by the aspect keeps the scene
  // undistorted: at 320 by 240 with square pixels the top edge is 0.414 / 1.333 = 0.311.
  const double u = (2.0 * sx / settings.xres - 1.0) * kTanHalfFov;
  const double v = (1.0 - 2.0 * sy / settings.yres) * kTanHalfFov / aspect;
  const V3d dir = normalize(forward + right * u + up * v);

  Sample s;
  const Hit hit = intersect(kEye, dir, 0.0, 1e30);
  if (hit.object < 0) {
    return s;
  }
  s.hit = true;
  const V3d p = kEye + dir * hit.t;
  V3d n;
  V3d albedo;
  double ks;
  if (hit.object < kSphereCount) {
    const Sphere& sphere = kSpheres[hit.object];
    n = (p - sphere.centre) * (1.0 / sphere.radius);
    albedo = sphere.albedo;
    ks = sphere.specular;
    s.id = kFirstSphereId + hit.object;
  } else {
    n = {0.0, 1.0, 0.0};
    // floor rather than a plain cast, which would round towards zero and merge the squares on both
    // sides of an axis. At x -0.5, z 0.5 the sum is -1 + 0; its remainder is -1, not 0, so the
    // square is dark.
    const bool light = (static_cast<long>(std::floor(p.x)) + static_cast<long>(std::floor(p.z))) % 2 == 0;
    albedo = light ? V3d{0.80, 0.80, 0.78} : V3d{0.30, 0.32, 0.38};
    ks = kGroundSpecular;
    s.id = kGroundId;
  }

  const V3d toLight = kLightPosition - p;
  const double distance2 = toLight.dot(toLight);
  const double distance = std::sqrt(distance2);
  const V3d l = toLight * (1.0 / distance);
  const double nDotL = n.dot(l);
  double visibility = 0.0;
  if (nDotL > 0.0) {
    // The search stops at the light's distance, so that objects behind the light cast no shadow.
    // Surfaces turned away from the light skip the ray, as they get no light anyway.
    const Hit blocker = intersect(p + n * kShadowBias, l, 0.0, distance);
    visibility = blocker.object < 0 ? 1.0 : 0.0;
  }
  // Light falls off with the square of the distance.
  const V3d radiance = kLightIntensity * (visibility / distance2);
  s.diffuse = albedo * kAmbient + albedo * radiance * std::max(0.0, nDotL);
  // The half vector between the directions to the light and to the eye (-dir); the highlight peaks
  // where the normal lines up with it.
  const V3d h = normalize(l - dir);
  s.specular = nDotL > 0.0 ? radiance * (ks * std::pow(std::max(0.0, n.dot(h)), kShininess)) : V3d{0, 0, 0};
  s.albedo = albedo;
  // Distance along the viewing axis, not along the ray, so a plane facing the camera has the same
  // depth everywhere.
  s.depth = hit.t * dir.dot(forward);
  s.n = n;
  s.p = p;
  return s;
}

Imath::Color3f toColor(const V3d& v) {
  return Imath::Color3f(static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z));
}
Imath::V3f toV3f(const V3d& v) {
  return Imath::V3f(static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z));
}

// A rank-1 lattice: sample i sits in column i and in row (i·g mod n), with g
// coprime to n so that every row is used once, and g near n over the golden
// ratio so that the samples spread over the pixel's area.
int latticeGenerator(int samples) {
  // For 9 samples: 9 * 0.618 rounds to 6, which shares the factor 3 with 9, so the next try, 5, is
  // taken. The search always ends, since 1 is coprime to every count.
  const int target = std::max(1, static_cast<int>(std::lround(samples * 0.6180339887498949)));
  for (int distance = 0;; ++distance) {
    for (int g : {target - distance, target + distance}) {
      if (g >= 1 && std::gcd(g, samples) == 1) {
        return g;
      }
    }
  }
}

// The 0.5 puts samples in the middle of their column and row, so a single sample lands at the
// pixel's centre. With 9 samples and generator 5, index 1 gives (1.5 / 9, 5.5 / 9), about (0.167,
// 0.611).
Imath::V2f sampleOffset(int index, int samples, int generator) {
  const double x = (index + 0.5) / samples;
  const double y = ((static_cast<long long>(index) * generator) % samples + 0.5) / samples;
  return Imath::V2f(static_cast<float>(x), static_cast<float>(y));
}

}  // namespace

std::vector<Imath::V2f> samplePattern(int samples) {
  const int n = std::max(samples, 1);
  const int generator = latticeGenerator(n);
  std::vector<Imath::V2f> pattern;
  pattern.reserve(n);
  for (int i = 0; i < n; ++i) {
    pattern.push_back(sampleOffset(i, n, generator));
  }
  return pattern;
}

// Colours are averaged over all samples, with misses counting as black, so RGBA comes out already
// multiplied by its coverage: 3 hits in 9 give alpha 0.333. Depth, normal, position and ID are
// taken together from the nearest hit, because an average would mix different objects into a value
// that belongs to none.
PixelValues shadePixel(const ImageSettings& settings, int x, int y) {
  const int samples = std::max(settings.samples, 1);
  const int generator = latticeGenerator(samples);
  V3d diffuse{0, 0, 0}, specular{0, 0, 0}, albedo{0, 0, 0};
  double coverage = 0.0;
  // Starts as the background, which is what a pixel without hits reports for Z, N, P and ID.
  Sample nearest;
  for (int i = 0; i < samples; ++i) {
    const Imath::V2f offset = sampleOffset(i, samples, generator);
    const Sample s =
        shadeSample(settings, x + static_cast<double>(offset.x), y + static_cast<double>(offset.y));
    diffuse = diffuse + s.diffuse;
    specular = specular + s.specular;
    albedo = albedo + s.albedo;
    coverage += s.hit ? 1.0 : 0.0;
    if (s.hit && s.depth < nearest.depth) {
      nearest = s;
    }
  }
  const double weight = 1.0 / samples;
  PixelValues values;
  values.diffuse = toColor(diffuse * weight);
  values.specular = toColor(specular * weight);
  values.albedo = toColor(albedo * weight);
  // Added up before rounding to float, so RGBA equals diffuse plus specular up to rounding.
  const V3d beauty = (diffuse + specular) * weight;
  values.rgba = Imath::Color4f(static_cast<float>(beauty.x), static_cast<float>(beauty.y),
                               static_cast<float>(beauty.z), static_cast<float>(coverage * weight));
  values.z = static_cast<float>(nearest.depth);
  values.n = toV3f(nearest.n);
  values.p = toV3f(nearest.p);
  values.id = nearest.id;
  return values;
}

// Built once, on the first call, and never changed, so the pointers findAov() returns stay valid
// while the program renders.
const std::vector<AovDescription>& aovs() {
  static const std::vector<AovDescription> table = {
      {"RGBA", Aov::RGBA, AI_TYPE_RGBA},
      {"diffuse", Aov::Diffuse, AI_TYPE_RGB},
      {"specular", Aov::Specular, AI_TYPE_RGB},
      {"albedo", Aov::Albedo, AI_TYPE_RGB},
      {"Z", Aov::Z, AI_TYPE_FLOAT},
      {"N", Aov::N, AI_TYPE_VECTOR},
      {"P", Aov::P, AI_TYPE_VECTOR},
      {"ID", Aov::ID, AI_TYPE_INT},
  };
  return table;
}

// The match is exact, including case: "z" does not find "Z". Returns null for an unknown name.
const AovDescription* findAov(const std::string& name) {
  for (const AovDescription& d : aovs()) {
    if (name == d.name) {
      return &d;
    }
  }
  return nullptr;
}

std::string knownAovNames() {
  std::string names;
  for (const AovDescription& d : aovs()) {
    names += names.empty() ? "" : ", ";
    names += d.name;
  }
  return names;
}

// Must agree with the number of bytes writePixel() stores for each type, since render() spaces
// pixels by it. Zero marks a type that cannot be produced, which planRender() refuses.
std::size_t pixelTypeSize(uint8_t pixelType) {
  switch (pixelType) {
    case AI_TYPE_BYTE:
    case AI_TYPE_BOOLEAN:
      return 1;
    case AI_TYPE_INT:
    case AI_TYPE_UINT:
    case AI_TYPE_FLOAT:
      return 4;
    case AI_TYPE_VECTOR2:
      return 8;
    case AI_TYPE_RGB:
    case AI_TYPE_VECTOR:
      return 12;
    case AI_TYPE_RGBA:
      return 16;
    default:
      return 0;
  }
}

namespace {

// The first three values of an AOV's pixel; one-value AOVs fill the first.
Imath::V3f firstThree(const PixelValues& values, Aov aov) {
  switch (aov) {
    case Aov::RGBA:
      return {values.rgba.r, values.rgba.g, values.rgba.b};
    case Aov::Diffuse:
      return values.diffuse;
    case Aov::Specular:
      return values.specular;
    case Aov::Albedo:
      return values.albedo;
    case Aov::Z:
      return {values.z, 0.0f, 0.0f};
    case Aov::N:
      return values.n;
    case Aov::P:
      return values.p;
    case Aov::ID:
      return {static_cast<float>(values.id), 0.0f, 0.0f};
  }
  return {0.0f, 0.0f, 0.0f};
}

}  // namespace

// destination needs room for pixelTypeSize(pixelType) bytes. Values are copied with memcpy, so it
// need not be aligned for the type.
void writePixel(const PixelValues& values, Aov aov, uint8_t pixelType, void* destination) {
  const Imath::V3f three = firstThree(values, aov);
  // Any AOV can be asked for as any supported type: narrower types take the leading values and
  // wider ones are padded, so Z as RGBA gives z, 0, 0, 0.
  float c[4] = {three.x, three.y, three.z, values.rgba.a};
  // Only RGBA itself and the three-component colours keep the coverage alpha.
  if (aov == Aov::Z || aov == Aov::ID || aov == Aov::N || aov == Aov::P) {
    c[3] = 0.0f;
  }
  switch (pixelType) {
    case AI_TYPE_FLOAT:
      std::memcpy(destination, c, sizeof(float));
      break;
    case AI_TYPE_VECTOR2:
      std::memcpy(destination, c, 2 * sizeof(float));
      break;
    case AI_TYPE_RGB:
    case AI_TYPE_VECTOR:
      std::memcpy(destination, c, 3 * sizeof(float));
      break;
    case AI_TYPE_RGBA:
      std::memcpy(destination, c, 4 * sizeof(float));
      break;
    case AI_TYPE_INT: {
      // An ID is taken from the integer itself, as a float holds whole numbers exactly only up to
      // 2^24. Other values are clamped first, because converting a float outside the integer's
      // range is undefined.
      const int32_t v = aov == Aov::ID ? values.id : static_cast<int32_t>(std::clamp(c[0], -2.0e9f, 2.0e9f));
      std::memcpy(destination, &v, sizeof v);
      break;
    }
    case AI_TYPE_UINT: {
      // Negative values other than IDs become 0.
      const uint32_t v = aov == Aov::ID ? static_cast<uint32_t>(values.id)
                                        : static_cast<uint32_t>(std::clamp(c[0], 0.0f, 4.0e9f));
      std::memcpy(destination, &v, sizeof v);
      break;
    }
    case AI_TYPE_BOOLEAN: {
      const uint8_t v = c[0] != 0.0f ? 1 : 0;
      std::memcpy(destination, &v, 1);
      break;
    }
    case AI_TYPE_BYTE: {
      // Maps 0..1 to 0..255 with rounding: 0.5 gives 127.5, stored as 128, and anything above 1
      // gives 255.
      const uint8_t v = static_cast<uint8_t>(std::lround(std::clamp(c[0], 0.0f, 1.0f) * 255.0f));
      std::memcpy(destination, &v, 1);
      break;
    }
    default:
      break;
  }
}

}  // namespace wzrender
