// Output lines of the options and the output iterator handed to drivers.
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>

#include "HostInternal.h"

namespace wzhost {
namespace {

struct PixelTypeName {
  const char* name;
  int32_t type;
};

// Names are in upper case because parseOutput raises the given word to upper case before
// comparing. The order here is also the order in its error message.
constexpr PixelTypeName kPixelTypes[] = {
    {"BYTE", AI_TYPE_BYTE},    {"INT", AI_TYPE_INT},       {"UINT", AI_TYPE_UINT},
    {"BOOL", AI_TYPE_BOOLEAN}, {"FLOAT", AI_TYPE_FLOAT},   {"RGB", AI_TYPE_RGB},
    {"RGBA", AI_TYPE_RGBA},    {"VECTOR", AI_TYPE_VECTOR}, {"VECTOR2", AI_TYPE_VECTOR2},
};

}  // namespace

// Splits a line into two to four words. "beauty rgba box file" gives name "beauty", pixel type
// AI_TYPE_RGBA, filter "box" and driver "file"; a line of one word or five throws.
OutputSpec parseOutput(const std::string& line) {
  // Without trimming, a leading or trailing space would add an empty word and upset the count.
  std::string trimmed = boost::algorithm::trim_copy(line);
  std::vector<std::string> words;
  if (!trimmed.empty()) {
    boost::algorithm::split(words, trimmed, boost::algorithm::is_space(),
                            boost::algorithm::token_compress_on);
  }
  if (words.size() < 2 || words.size() > 4) {
    throw HostError("malformed output \"" + line + "\": expected \"NAME TYPE [FILTER [DRIVER]]\"");
  }
  OutputSpec spec;
  spec.name = words[0];
  const std::string type = boost::algorithm::to_upper_copy(words[1]);
  bool known = false;
  std::string names;
  // Does not stop at a match, because the same pass gathers the known names for the error text.
  for (const PixelTypeName& p : kPixelTypes) {
    if (type == p.name) {
      spec.pixelType = p.type;
      known = true;
    }
    names += names.empty() ? "" : " ";
    names += p.name;
  }
  if (!known) {
    throw HostError("output \"" + line + "\": unknown type '" + words[1] + "' (known: " + names + ")");
  }
  if (words.size() > 2) spec.filter = words[2];
  if (words.size() > 3) spec.driver = words[3];
  return spec;
}

void setOutputs(const std::vector<std::string>& lines) {
  // Parses each line only to let a malformed one throw before anything is stored, so a failed call
  // leaves the earlier outputs as they were. The lines themselves are kept, not the parsed
  // results.
  for (const std::string& line : lines) parseOutput(line);
  auto& reg = detail::registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  reg.outputs = lines;
}

std::vector<std::string> outputs() {
  auto& reg = detail::registry();
  std::lock_guard<std::mutex> lock(reg.mutex);
  return reg.outputs;
}

OutputIterator::OutputIterator() : impl_(std::make_unique<AtOutputIterator>()) {}

// Delegates to the default constructor first, because add needs impl_ to exist.
OutputIterator::OutputIterator(const std::vector<Entry>& entries) : OutputIterator() {
  for (const Entry& e : entries) add(e.name, e.pixelType, e.data);
}

// Defaulted here, where AtOutputIterator is a complete type, as unique_ptr needs to delete it.
OutputIterator::~OutputIterator() = default;
// A moved-from iterator holds a null impl_; give it a new value before calling its other methods.
OutputIterator::OutputIterator(OutputIterator&&) noexcept = default;
OutputIterator& OutputIterator::operator=(OutputIterator&&) noexcept = default;

// Stores the data pointer without copying what it points to, so the buffer must stay alive while a
// driver may read it.
void OutputIterator::add(const std::string& name, int32_t pixelType, const void* data) {
  impl_->entries.push_back(AtOutputIterator::Entry{makeString(name), name, pixelType, data});
}

// Changes one entry's buffer and leaves the position alone, so call reset to walk the entries
// again.
void OutputIterator::setData(std::size_t index, const void* data) {
  if (index >= impl_->entries.size()) {
    throw HostError("OutputIterator::setData: entry " + std::to_string(index) + " of " +
                    std::to_string(impl_->entries.size()));
  }
  impl_->entries[index].data = data;
}

std::size_t OutputIterator::size() const { return impl_->entries.size(); }

OutputIterator::Entry OutputIterator::entry(std::size_t index) const {
  if (index >= impl_->entries.size()) {
    throw HostError("OutputIterator::entry: entry " + std::to_string(index) + " of " +
                    std::to_string(impl_->entries.size()));
  }
  const auto& e = impl_->entries[index];
  return Entry{e.text, e.pixelType, e.data};
}

AtOutputIterator* OutputIterator::get() { return impl_.get(); }

void OutputIterator::reset() {
  impl_->position = 0;
  impl_->calls = 0;
}

std::size_t OutputIterator::getNextCalls() const { return impl_->calls; }

}  // namespace wzhost

extern "C" bool AiOutputIteratorGetNext(AtOutputIterator* iterator, AtString* name, int32_t* pixelType,
                                        const void** bucketData) {
  if (!iterator) return false;
  // Counted before the end test, so the closing false is included: a driver that walks two entries
  // to the end makes three calls.
  ++iterator->calls;
  if (iterator->position >= iterator->entries.size()) return false;
  const auto& e = iterator->entries[iterator->position++];
  // Each out pointer may be null when the caller does not want that field.
  if (name) *name = e.name;
  if (pixelType) *pixelType = e.pixelType;
  if (bucketData) *bucketData = e.data;
  return true;
}
