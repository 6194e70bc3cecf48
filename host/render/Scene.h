// The procedural scene the bucket renderer draws: three shaded spheres on a
// checkered ground disc under one point light, seen by a fixed camera. Every
// value is a pure function of the pixel, the image settings and the scene, so
// tests can compute any expected pixel by calling shadePixel themselves.
#pragma once

#include <Imath/ImathColor.h>
#include <Imath/ImathVec.h>

#include <cstdint>
#include <string>
#include <vector>

namespace wzrender {

struct ImageSettings {
  int xres = 640;
  int yres = 480;
  float pixelAspect = 1.0f;  // pixel width over pixel height
  int samples = 4;           // per pixel, on the fixed pattern of samplePattern
};

// Camera depth given to pixels where nothing was hit.
constexpr float kBackgroundDepth = 1.0e9f;

// Integer ids in the "ID" AOV: 0 for the background.
enum ObjectId : int32_t { kBackgroundId = 0, kGroundId = 1, kFirstSphereId = 2 };

// Every AOV of one pixel. The colour AOVs are averaged over the samples (a
// box filter); the geometric ones (Z, N, P, ID) come from the sample nearest
// to the camera, the first such on a tie, so edges never blend two surfaces.
struct PixelValues {
  Imath::Color4f rgba{0.0f, 0.0f, 0.0f, 0.0f};
  Imath::Color3f diffuse{0.0f};
  Imath::Color3f specular{0.0f};
  Imath::Color3f albedo{0.0f};
  float z = kBackgroundDepth;
  Imath::V3f n{0.0f};
  Imath::V3f p{0.0f};
  int32_t id = kBackgroundId;
};

// The sub-pixel sample positions, each in [0,1)², for a sample count of at
// least 1: one sample in each of n columns and each of n rows (a rank-1
// lattice), the pixel centre for one sample.
std::vector<Imath::V2f> samplePattern(int samples);

// All AOVs of pixel (x, y). Any integer position is valid, also outside
// [0, xres) × [0, yres): the camera's view simply extends past the frame.
// Samples below 1 count as 1.
PixelValues shadePixel(const ImageSettings& settings, int x, int y);

// The AOVs the scene produces, by output name.
enum class Aov { RGBA, Diffuse, Specular, Albedo, Z, N, P, ID };

struct AovDescription {
  const char* name;
  Aov aov;
  uint8_t naturalType;  // the renderer's pixel type code the AOV is at home in
};

const std::vector<AovDescription>& aovs();
// Null for a name the scene does not produce.
const AovDescription* findAov(const std::string& name);
std::string knownAovNames();  // "RGBA, diffuse, ..." for messages

// Bytes per pixel of a pixel type the renderer can produce, 0 for a type it
// cannot: 1 for BYTE and BOOLEAN, 4 for INT, UINT and FLOAT, 8 for VECTOR2,
// 12 for RGB and VECTOR, 16 for RGBA.
std::size_t pixelTypeSize(uint8_t pixelType);
// Writes one pixel of aov as pixelType to destination (pixelTypeSize bytes).
// Components are taken in order, missing ones are 0, except the alpha of an
// RGBA output of a colour without one, which is the pixel's coverage. Integer
// types take the object id for "ID" and the first component, truncated,
// otherwise; BOOLEAN is whether the first component is non-zero; BYTE maps
// [0,1] to 0..255.
void writePixel(const PixelValues& values, Aov aov, uint8_t pixelType, void* destination);

}  // namespace wzrender
