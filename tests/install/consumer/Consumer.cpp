// Uses an installed wzDisplay as a program of someone else's would: writes an
// EXR file through the receiver factory, then renders a small image through
// the host API into the installed plug-in, which hands it to a "memory"
// receiver, and checks every value that arrived and the node's parameters as
// the imaging library reads them.
// Usage: consumer EXR_FILE. Exits 0 when all is as written, 1 otherwise.
#include <WZCoreImage/DisplayDriverRegistry.h>
#include <WZCoreImage/MemoryDisplayDriver.h>
#include <wzhost/Host.h>
// Not used here: every installed header compiles from the prefix alone.
#include <WZCore/ZeroedBuffer.h>
#include <WZCoreImage/DisplayLinkDriver.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An EXR of 8x4 pixels, RGBA, each pixel's red its column and green its row.
void writeExr(const std::string& path) {
  const Imath::Box2i window(Imath::V2i(0, 0), Imath::V2i(7, 3));
  WZCore::CompoundDataPtr parameters(new WZCore::CompoundData);
  parameters->writable()["fileName"] = new WZCore::StringData(path);
  WZCoreImage::DisplayDriverPtr receiver =
      WZCoreImage::DisplayDriver::create("exr", window, window, {"R", "G", "B", "A"}, parameters);
  std::vector<float> pixels;
  for (int y = 0; y <= 3; ++y) {
    for (int x = 0; x <= 7; ++x) {
      pixels.insert(pixels.end(), {float(x), float(y), 0.5f, 1.0f});
    }
  }
  receiver->writeRegion(window, pixels.data(), pixels.size());
  receiver->closeImage();
}

// What the renderer gives a bucket's pixel, distinct for every output,
// pixel and component, and exact in single precision.
float shade(int output, int x, int y, int component) {
  return float(1000 * output + 100 * component + 10 * y + x);
}

// A 4x2 image in two 2x2 buckets with outputs "RGBA RGBA" and "Z FLOAT",
// driven the way the renderer drives a driver node; returns the number of
// values that did not arrive as written.
int render(const std::string& plugin) {
  const std::vector<std::string> types = wzhost::loadPlugin(plugin);
  if (!contains(types, "wzDisplay")) {
    std::fprintf(stderr, "consumer: %s registers no wzDisplay node type\n", plugin.c_str());
    return 1;
  }
  wzhost::setInt(wzhost::options(), "xres", 4);
  wzhost::setInt(wzhost::options(), "yres", 2);
  AtNode* node = wzhost::createNode("wzDisplay", "consumerDisplay");
  wzhost::setStr(node, "driverType", "memory");
  wzhost::setStr(node, "handle", "consumer");
  wzhost::updateNode(node);

  WZCore::CompoundDataPtr parameters(new WZCore::CompoundData);
  WZCoreArnold::ParameterAlgo::getParameters(node, parameters->writable());
  const WZCore::StringData* handle = parameters->member<WZCore::StringData>("handle");
  if (!handle || handle->readable() != "consumer") {
    std::fprintf(stderr, "consumer: the node's parameters hold no handle \"consumer\"\n");
    return 1;
  }
  const AtDriverNodeMethods* driver = wzhost::entryDriverMethods(wzhost::nodeEntry(node));

  const AtBBox2 window{0, 0, 3, 1};
  wzhost::OutputIterator outputs({{"RGBA", AI_TYPE_RGBA, nullptr}, {"Z", AI_TYPE_FLOAT, nullptr}});
  driver->open(node, outputs.get(), window, window, 2);
  for (int bucketX : {0, 2}) {
    std::vector<float> rgba;
    std::vector<float> z;
    for (int y = 0; y < 2; ++y) {
      for (int x = bucketX; x < bucketX + 2; ++x) {
        for (int c = 0; c < 4; ++c) {
          rgba.push_back(shade(0, x, y, c));
        }
        z.push_back(shade(1, x, y, 0));
      }
    }
    outputs.setData(0, rgba.data());
    outputs.setData(1, z.data());
    outputs.reset();
    driver->writeBucket(node, outputs.get(), nullptr, bucketX, 0, 2, 2);
  }
  outputs.reset();
  driver->close(node, outputs.get());
  wzhost::destroyNode(node);

  const auto image = WZCoreImage::MemoryDisplayDriver::image("consumer");
  const std::vector<std::string> channels{"R", "G", "B", "A", "Z"};
  if (!image || !image->closed() || image->channelNames != channels) {
    std::fprintf(stderr, "consumer: the memory receiver holds no closed R, G, B, A, Z image\n");
    return 1;
  }
  int wrong = 0;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      for (std::size_t c = 0; c < channels.size(); ++c) {
        const float expected = c < 4 ? shade(0, x, y, int(c)) : shade(1, x, y, 0);
        const float got = image->value(x, y, c);
        if (got != expected) {
          std::fprintf(stderr, "consumer: %s at (%d, %d) is %g, written %g\n", channels[c].c_str(), x, y,
                       double(got), double(expected));
          ++wrong;
        }
      }
    }
  }
  return wrong;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: consumer EXR_FILE\n");
    return 1;
  }
  try {
    const std::vector<std::string> receivers = WZCoreImage::registeredDisplayDriverTypes();
    if (!contains(receivers, "exr") || !contains(receivers, "memory")) {
      std::fprintf(stderr, "consumer: the receivers exr and memory are not registered\n");
      return 1;
    }
    writeExr(argv[1]);
    const int wrong = render(CONSUMER_PLUGIN);
    if (wrong != 0) {
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "consumer: %s\n", e.what());
    return 1;
  }
  std::printf("consumer: wrote %s and rendered 4x2 through %s\n", argv[1], CONSUMER_PLUGIN);
  return 0;
}
