// The wzDisplay output driver: takes the renderer's outputs bucket by bucket
// and forwards them to an image receiver of the imaging library.
//
// Everything here is private to the library except NodeLoader; the renderer
// reaches the rest through the method tables that NodeLoader hands over.

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "BucketInterleave.h"
#include "ImagingLibrary.h"
#include "Renderer.h"

namespace {

// Made once at load and never released: the renderer's interface is already
// reachable when the library loads.
const AtString g_driverTypeArnoldString = AiCreateAtStringData_private("driverType");
const AtString g_pixelAspectRatioArnoldString = AiCreateAtStringData_private("pixel_aspect_ratio");

const char* const g_nodeTypeName = "wzDisplay";
const char g_version[8] = {'6', '.', '2', '.', '0', '.', '1', '\0'};

// Members are destroyed in reverse order, so receiverParameters is released
// before receiver.
struct DriverState {
  WZCoreImage::DisplayDriverPtr receiver;
  WZCore::CompoundDataPtr receiverParameters;
  int32_t outputCount = 0;
};

DriverState& stateOf(const AtNode* node) { return *static_cast<DriverState*>(AiNodeGetLocalData(node)); }

void reportError(const char* context, const std::exception& e) {
  WZCore::msg(WZCore::MessageHandler::Error, context, e.what());
}

// Floats per pixel of an output of the given type; 0 for types we do not take.
int componentCount(int32_t pixelType) {
  switch (pixelType) {
    case AI_TYPE_FLOAT:
      return 1;
    case AI_TYPE_RGB:
    case AI_TYPE_VECTOR:
      return 3;
    case AI_TYPE_RGBA:
      return 4;
    default:
      return 0;
  }
}

// The one place an open receiver is closed. The field is emptied before the
// receiver can be destroyed, and a failed close still drops our reference.
void closeReceiver(DriverState& state) {
  if (!state.receiver) {
    return;
  }
  try {
    state.receiver->closeImage();
  } catch (const std::exception& e) {
    reportError("wzOutputDriver:driverClose", e);
  }
  WZCoreImage::DisplayDriverPtr released;
  released.swap(state.receiver);
}

// ---------------------------------------------------------------------------
// Node methods

void driverParameters(AtList* params, AtNodeEntry* entry) {
  AiNodeParamStr(params, -1, g_driverTypeArnoldString.data, "");
  AiMetaDataSetStr(entry, AiCreateAtStringData_private(nullptr),
                   AiCreateAtStringData_private("maya.attr_prefix"), AiCreateAtStringData_private(""));
  AiMetaDataSetStr(entry, AiCreateAtStringData_private(nullptr),
                   AiCreateAtStringData_private("maya.translator"), AiCreateAtStringData_private("wz"));
}

void driverInitialize(AtNode* node) {
  AiDriverInitialize(node, true);
  AiNodeSetLocalData(node, new DriverState());
}

// Changed parameters reach the receiver at the next driverOpen.
void driverUpdate(AtNode*) {}

void driverFinish(AtNode* node) {
  // Owned from here on, so the record is freed even when an exception that we
  // do not catch leaves closeImage.
  std::unique_ptr<DriverState> state(&stateOf(node));
  closeReceiver(*state);
}

// ---------------------------------------------------------------------------
// Driver methods

bool driverSupportsPixelType(const AtNode*, uint8_t pixelType) { return componentCount(pixelType) != 0; }

const char** driverExtension() { return nullptr; }

void appendChannelNames(const std::string& outputName, int32_t pixelType,
                        const WZCore::CompoundData& parameters, std::vector<std::string>& channelNames) {
  std::string prefix;
  const WZCore::StringData* layerName = parameters.member<WZCore::StringData>("layerName", false);
  if (layerName && !layerName->readable().empty()) {
    prefix = layerName->readable() + ".";
  } else if (outputName != "RGB" && outputName != "RGBA") {
    prefix = outputName + ".";
  }

  switch (pixelType) {
    case AI_TYPE_FLOAT:
      channelNames.push_back(outputName);
      break;
    case AI_TYPE_RGB:
    case AI_TYPE_VECTOR:
      for (const char* component : {"R", "G", "B"}) {
        channelNames.push_back(prefix + component);
      }
      break;
    case AI_TYPE_RGBA:
      for (const char* component : {"R", "G", "B", "A"}) {
        channelNames.push_back(prefix + component);
      }
      break;
    default:
      break;
  }
}

Imath::Box2i toBox(const AtBBox2& box) {
  return Imath::Box2i(Imath::V2i(box.minx, box.miny), Imath::V2i(box.maxx, box.maxy));
}

void driverOpen(AtNode* node, AtOutputIterator* outputs, AtBBox2 displayWindow, AtBBox2 dataWindow, int32_t) {
  DriverState& state = stateOf(node);
  state.outputCount = 0;

  WZCore::CompoundDataPtr parameters(new WZCore::CompoundData());
  WZCoreArnold::ParameterAlgo::getParameters(node, parameters->writable());

  std::vector<std::string> channelNames;
  AtString name{nullptr};
  int32_t pixelType = 0;
  while (AiOutputIteratorGetNext(outputs, &name, &pixelType, nullptr)) {
    appendChannelNames(name.data ? name.data : "", pixelType, *parameters, channelNames);
    ++state.outputCount;
  }

  const Imath::Box2i display = toBox(displayWindow);
  const Imath::Box2i data = toBox(dataWindow);

  const float pixelAspect = AiNodeGetFlt(AiUniverseGetOptions(nullptr), g_pixelAspectRatioArnoldString);
  parameters->writable()[WZCore::InternedString("pixelAspect")] = new WZCore::FloatData(pixelAspect);

  const AtString typeText = AiNodeGetStr(node, g_driverTypeArnoldString);
  const std::string type = typeText.data ? typeText.data : "";

  if (state.receiver) {
    const WZCoreImage::DisplayDriver& receiver = *state.receiver;
    if (type == receiver.typeName() && receiver.displayWindow() == display && receiver.dataWindow() == data &&
        receiver.channelNames() == channelNames && state.receiverParameters->equals(parameters.get())) {
      return;
    }
    closeReceiver(state);
  }

  try {
    state.receiver = WZCoreImage::DisplayDriver::create(type, display, data, channelNames, parameters);
    state.receiverParameters = parameters;
  } catch (const std::exception& e) {
    reportError("wzOutputDriver:driverOpen", e);
  }
}

bool driverNeedsBucket(AtNode*, int32_t, int32_t, int32_t, int32_t, uint16_t) { return true; }

void driverPrepareBucket(AtNode*, int32_t, int32_t, int32_t, int32_t, uint16_t) {}

void driverProcessBucket(AtNode*, AtOutputIterator*, AtAOVSampleIterator*, int32_t, int32_t, int32_t, int32_t,
                         uint16_t) {}

// The interleave buffer: exactly V floats, released on every way out. It
// comes from the plain allocator: glibc's aligned allocation splits a block
// at every call, which costs a small bucket more than the alignment saves
// (SeveralOutputs/16 and BucketCall in wzDisplayBench).
using DeliveryBuffer = std::unique_ptr<float[]>;

DeliveryBuffer makeDeliveryBuffer(std::size_t valueCount) {
  if (valueCount == 0) {
    return DeliveryBuffer();
  }
  return DeliveryBuffer(new float[valueCount]);
}

void refuseBucket(int32_t x, int32_t y, int32_t width, int32_t height, std::size_t channels,
                  const char* reason) {
  WZCore::msg(WZCore::MessageHandler::Error, "wzOutputDriver:driverWriteBucket",
              "Bucket at (" + std::to_string(x) + ", " + std::to_string(y) + ") of " + std::to_string(width) +
                  " x " + std::to_string(height) + " pixels with " + std::to_string(channels) +
                  " channels not delivered: " + reason + ".");
}

bool fitsInt32(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

void driverWriteBucket(AtNode* node, AtOutputIterator* outputs, AtAOVSampleIterator*, int32_t x, int32_t y,
                       int32_t width, int32_t height) {
  const DriverState& state = stateOf(node);
  if (!state.receiver) {
    return;
  }
  const std::size_t channels = state.receiver->channelNames().size();

  // A bucket whose count or corners the receiver cannot be given exactly is
  // refused rather than handed over wrapped or truncated.
  if (width < 0 || height < 0) {
    refuseBucket(x, y, width, height, channels, "its width or height is negative");
    return;
  }
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  const uint64_t int32Max = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
  if (channels > int32Max || pixels > int32Max || pixels * channels > int32Max) {
    refuseBucket(x, y, width, height, channels, "it holds more values than a signed 32-bit count");
    return;
  }
  const int64_t maxX = static_cast<int64_t>(x) + width - 1;
  const int64_t maxY = static_cast<int64_t>(y) + height - 1;
  if (!fitsInt32(maxX) || !fitsInt32(maxY)) {
    refuseBucket(x, y, width, height, channels, "its corner lies outside the signed 32-bit range");
    return;
  }
  const std::size_t valueCount = static_cast<std::size_t>(pixels) * channels;
  const Imath::Box2i region(Imath::V2i(x, y),
                            Imath::V2i(static_cast<int32_t>(maxX), static_cast<int32_t>(maxY)));

  DeliveryBuffer buffer;
  const float* data = nullptr;

  if (state.outputCount == 1) {
    int32_t pixelType = 0;
    const void* pixelData = nullptr;
    if (!AiOutputIteratorGetNext(outputs, nullptr, &pixelType, &pixelData) || !pixelData) {
      refuseBucket(x, y, width, height, channels, "the renderer supplied no pixel data for it");
      return;
    }
    const int components = componentCount(pixelType);
    if (static_cast<std::size_t>(components) == channels) {
      data = static_cast<const float*>(pixelData);
    } else {
      // The output no longer matches the channels it was opened with: copy
      // what fits rather than let the receiver read past its data.
      buffer = makeDeliveryBuffer(valueCount);
      wzDisplay::BucketInterleave interleave(buffer.get(), static_cast<std::size_t>(pixels), channels);
      interleave.add(static_cast<const float*>(pixelData), static_cast<std::size_t>(components));
      interleave.finish();
      data = buffer.get();
    }
  } else {
    buffer = makeDeliveryBuffer(valueCount);
    wzDisplay::BucketInterleave interleave(buffer.get(), static_cast<std::size_t>(pixels), channels);
    int32_t pixelType = 0;
    const void* pixelData = nullptr;
    while (AiOutputIteratorGetNext(outputs, nullptr, &pixelType, &pixelData)) {
      const int components = componentCount(pixelType);
      if (components == 0) {
        continue;  // a type we do not take has no channels
      }
      interleave.add(static_cast<const float*>(pixelData), static_cast<std::size_t>(components));
    }
    interleave.finish();
    data = buffer.get();
  }

  try {
    state.receiver->writeRegion(region, data, valueCount);
  } catch (const std::exception& e) {
    reportError("wzOutputDriver:driverWriteBucket", e);
  }
}

void driverClose(AtNode* node, AtOutputIterator*) {
  DriverState& state = stateOf(node);
  if (!state.receiver) {
    return;
  }
  if (state.receiver->acceptsRedraws()) {
    return;
  }
  closeReceiver(state);
}

const AtCommonMethods commonMethods = {
    nullptr, nullptr, driverParameters, driverInitialize, driverUpdate, driverFinish,
};

const AtDriverNodeMethods driverMethods = {
    driverSupportsPixelType, driverExtension,     driverOpen,        driverNeedsBucket,
    driverPrepareBucket,     driverProcessBucket, driverWriteBucket, driverClose,
};

const AtNodeMethods nodeMethods = {&commonMethods, &driverMethods};

}  // namespace

extern "C" __attribute__((visibility("default"))) bool NodeLoader(int32_t index, AtNodeLib* record) {
  if (index != 0) {
    return false;
  }
  record->nodeType = AI_NODE_DRIVER;
  record->outputType = AI_TYPE_NONE;
  record->name = g_nodeTypeName;
  record->methods = &nodeMethods;
  std::memcpy(record->version, g_version, sizeof(g_version));
  return true;
}
