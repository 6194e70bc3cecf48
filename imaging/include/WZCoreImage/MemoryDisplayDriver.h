// The "memory" receiver keeps images in the process, each under the text of
// its "handle" parameter, so that an embedding program or a test can look at
// what a render produced without going through a file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ImagingLibrary.h"

namespace WZCoreImage {

// What a memory receiver has been given so far.
struct MemoryImage {
  Imath::Box2i displayWindow;
  Imath::Box2i dataWindow;
  std::vector<std::string> channelNames;
  // Over the data window, row by row, channelNames.size() floats a pixel in
  // channelNames order; zero where nothing was written.
  std::vector<float> pixels;
  // Successful writeRegion calls; a rejected call is not counted.
  std::size_t writeRegionCalls = 0;
  // closeImage calls; more than one when the receiver took redraws.
  std::size_t closeImageCalls = 0;
  bool closed() const { return closeImageCalls > 0; }

  // The value of one channel at the pixel (x, y) in image coordinates.
  // Throws std::out_of_range outside the data window or past the channels.
  float value(int x, int y, std::size_t channel) const;
};

class MemoryDisplayDriver : public DisplayDriver {
 public:
  // Parameters: "handle" (text, default ""), "acceptsRedraws" (bool, or int
  // with non-zero meaning true; default false). Replaces any image already
  // kept under the same handle.
  MemoryDisplayDriver(const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                      const std::vector<std::string>& channelNames,
                      const WZCore::ConstCompoundDataPtr& parameters);
  ~MemoryDisplayDriver() override;

  std::string typeName() const override;
  void writeRegion(const Imath::Box2i& box, const float* data, std::size_t count) override;
  void closeImage() override;
  bool acceptsRedraws() const override;

  const std::string& handle() const { return m_handle; }

  // A copy of the image kept under handle, taken at one moment (no
  // writeRegion is half in it), or null when there is none. Thread-safe.
  static std::shared_ptr<const MemoryImage> image(const std::string& handle);
  // How many memory receivers were made with this handle since the last
  // clear(). Thread-safe.
  static std::size_t receiversCreated(const std::string& handle);
  // Forgets every kept image and count. Receivers still alive go on
  // receiving, but their images are no longer reachable.
  static void clear();

  struct Store;

 private:
  std::string m_handle;
  bool m_acceptsRedraws;
  std::shared_ptr<Store> m_store;
};

}  // namespace WZCoreImage
