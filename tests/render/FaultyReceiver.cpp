#include "FaultyReceiver.h"

#include <algorithm>
#include <stdexcept>

#include "WZCoreImage/DisplayDriverRegistry.h"

namespace faulty {
namespace {

constexpr const char* kType = "faulty";

std::atomic<int> g_live{0};
std::mutex g_imagesLock;
std::vector<std::shared_ptr<Image>> g_images;

enum class Kind { None, RuntimeError, LibraryError, Int, Struct };

Kind kindOf(const std::string& name) {
  if (name.empty()) return Kind::None;
  if (name == "runtimeError") return Kind::RuntimeError;
  if (name == "libraryError") return Kind::LibraryError;
  if (name == "int") return Kind::Int;
  if (name == "struct") return Kind::Struct;
  throw std::invalid_argument("faulty receiver: unknown fault kind \"" + name + "\"");
}

std::string stringParameter(const WZCore::CompoundData* p, const char* name, const std::string& otherwise) {
  const WZCore::StringData* value = p ? p->member<WZCore::StringData>(name) : nullptr;
  return value ? value->readable() : otherwise;
}

void raise(Kind kind, const std::string& text) {
  switch (kind) {
    case Kind::None:
      return;
    case Kind::RuntimeError:
      throw std::runtime_error(text);
    case Kind::LibraryError:
      throw WZCore::Exception(text);
    case Kind::Int:
      throw 42;
    case Kind::Struct:
      throw NotAStdException{7};
  }
}

class FaultyReceiver : public WZCoreImage::DisplayDriver {
 public:
  FaultyReceiver(const Imath::Box2i& displayWindow, const Imath::Box2i& dataWindow,
                 const std::vector<std::string>& channelNames, const WZCore::ConstCompoundDataPtr& parameters)
      : DisplayDriver(displayWindow, dataWindow, channelNames), m_image(std::make_shared<Image>()) {
    const WZCore::CompoundData* p = parameters.get();
    m_text = stringParameter(p, "failureText", "receiver failure");
    m_writeFault = kindOf(stringParameter(p, "writeFault", ""));
    m_closeFault = kindOf(stringParameter(p, "closeFault", ""));
    const WZCore::IntData* every = p ? p->member<WZCore::IntData>("failEvery") : nullptr;
    m_failEvery = every ? every->readable() : 1;
    const WZCore::BoolData* redraws = p ? p->member<WZCore::BoolData>("acceptsRedraws") : nullptr;
    m_acceptsRedraws = redraws && redraws->readable();
    const WZCore::BoolData* repeats = p ? p->member<WZCore::BoolData>("closeFaultRepeats") : nullptr;
    m_closeFaultRepeats = repeats && repeats->readable();

    m_image->handle = stringParameter(p, "handle", "");
    m_image->dataWindow = dataWindow;
    m_image->channelNames = channelNames;
    const std::size_t pixels = std::size_t(dataWindow.max.x - dataWindow.min.x + 1) *
                               std::size_t(dataWindow.max.y - dataWindow.min.y + 1);
    m_image->values.assign(pixels * channelNames.size(), 0.0f);
    m_image->writes.assign(pixels, 0);

    // After the image is made, so a leak of a half-built receiver would show.
    raise(kindOf(stringParameter(p, "createFault", "")), m_text + " on creation");

    std::lock_guard<std::mutex> lock(g_imagesLock);
    g_images.push_back(m_image);
    ++g_live;
  }

  ~FaultyReceiver() override {
    std::lock_guard<std::mutex> lock(m_image->lock);
    ++m_image->destroyed;
    --g_live;
  }

  std::string typeName() const override { return kType; }

  void writeRegion(const Imath::Box2i& box, const float* data, std::size_t count) override {
    const int call = ++m_writeCalls;
    if (m_writeFault != Kind::None && m_failEvery > 0 && call % m_failEvery == 0) {
      {
        std::lock_guard<std::mutex> lock(m_image->lock);
        m_image->failed.push_back(box);
      }
      raise(m_writeFault, m_text + " at " + regionText(box));
    }
    const Image& image = *m_image;
    const std::size_t channels = image.channelNames.size();
    const std::size_t width = std::size_t(box.max.x - box.min.x + 1);
    const std::size_t height = std::size_t(box.max.y - box.min.y + 1);
    if (count != width * height * channels || !image.dataWindow.intersects(box.min) ||
        !image.dataWindow.intersects(box.max)) {
      throw std::logic_error("faulty receiver: region " + regionText(box) + " with " + std::to_string(count) +
                             " values does not fit the image");
    }
    std::lock_guard<std::mutex> lock(m_image->lock);
    for (int y = box.min.y; y <= box.max.y; ++y) {
      for (int x = box.min.x; x <= box.max.x; ++x, data += channels) {
        const std::size_t pixel = m_image->pixelIndex(x, y);
        ++m_image->writes[pixel];
        std::copy(data, data + channels, m_image->values.begin() + std::ptrdiff_t(pixel * channels));
      }
    }
    m_image->stored.push_back(box);
  }

  void closeImage() override {
    int calls;
    {
      std::lock_guard<std::mutex> lock(m_image->lock);
      calls = ++m_image->closeCalls;
    }
    if (calls == 1 || m_closeFaultRepeats) {
      raise(m_closeFault, m_text + " on close");
    }
  }

  bool acceptsRedraws() const override { return m_acceptsRedraws; }

 private:
  std::shared_ptr<Image> m_image;
  std::string m_text;
  Kind m_writeFault = Kind::None;
  Kind m_closeFault = Kind::None;
  int m_failEvery = 1;
  bool m_acceptsRedraws = false;
  bool m_closeFaultRepeats = false;
  std::atomic<int> m_writeCalls{0};
};

WZCoreImage::DisplayDriverTypeDescription<FaultyReceiver> g_description(kType);

}  // namespace

std::string regionText(const Imath::Box2i& box) {
  return "[" + std::to_string(box.min.x) + " " + std::to_string(box.min.y) + " " + std::to_string(box.max.x) +
         " " + std::to_string(box.max.y) + "]";
}

std::size_t Image::pixelIndex(int x, int y) const {
  const std::size_t width = std::size_t(dataWindow.max.x - dataWindow.min.x + 1);
  return std::size_t(y - dataWindow.min.y) * width + std::size_t(x - dataWindow.min.x);
}

int liveReceivers() { return g_live.load(); }

std::vector<std::shared_ptr<const Image>> images() {
  std::lock_guard<std::mutex> lock(g_imagesLock);
  return {g_images.begin(), g_images.end()};
}

std::vector<std::shared_ptr<const Image>> images(const std::string& handle) {
  std::vector<std::shared_ptr<const Image>> found;
  for (const auto& image : images()) {
    if (image->handle == handle) {
      found.push_back(image);
    }
  }
  return found;
}

void clear() {
  std::lock_guard<std::mutex> lock(g_imagesLock);
  g_images.clear();
}

}  // namespace faulty
