// The renderer functions plug-ins and the imaging library call on node types
// and nodes. Bad handles and missing or mistyped parameters give zero values:
// a C caller has no way to receive an exception.
#include <cstring>

#include "HostInternal.h"

using wzhost::detail::Param;
using wzhost::detail::Value;

namespace {

// Shared by the typed getters below. It answers the stored value only when the parameter exists
// and its type code matches exactly; a null node, a null name and a wrong type all end as null, so
// each getter needs just one test.
const Value* typedValue(const AtNode* node, AtString param, uint8_t type) {
  const Param* p = wzhost::detail::findParam(node, param);
  return p && p->value.type == type ? &p->value : nullptr;
}

}  // namespace

extern "C" {

// Runs while loadPlugin has the list open around a type's parameters hook; calls at other times do
// nothing. Problems are collected in faults because nothing can be thrown to a C caller, and
// loadPlugin refuses the plug-in with the first of them.
void AiNodeParamStr(AtList* params, int32_t /*offset*/, const char* name, const char* defaultValue) {
  if (!params || !params->open || !params->entry) return;
  if (!name || !*name) {
    params->faults.push_back("a string parameter without a name");
    return;
  }
  // Compares text, not addresses, because the name comes straight from the plug-in and is not
  // interned yet.
  for (const auto& decl : params->entry->params) {
    if (std::strcmp(decl.name, name) == 0) {
      params->faults.push_back("parameter '" + std::string(name) + "' is declared twice");
      return;
    }
  }
  Value value = wzhost::detail::zeroValue(AI_TYPE_STRING);
  // A null default leaves the empty text that zeroValue put there, so s is never null.
  if (defaultValue) value.s = wzhost::detail::intern(defaultValue);
  params->entry->params.push_back(wzhost::detail::ParamDecl{wzhost::detail::intern(name), value});
}

// Sets or overwrites one entry, identified by parameter and key together. A null param becomes an
// empty optional, which equals only another empty optional, so such entries never mix with those
// of a named parameter.
void AiMetaDataSetStr(AtNodeEntry* entry, AtString param, AtString key, AtString value) {
  if (!entry || !key.data) return;
  std::optional<std::string> paramName;
  if (param.data) paramName = param.data;
  const std::string text = value.data ? value.data : "";
  for (auto& m : entry->metadata) {
    if (m.param == paramName && m.key == key.data) {
      m.value = text;
      return;
    }
  }
  entry->metadata.push_back(wzhost::detail::Metadata{paramName, key.data, text});
}

void AiDriverInitialize(AtNode* node, bool supportsMultipleOutputs) {
  if (!node) return;
  node->driverInitializeCalled = true;
  node->driverInitializeFlag = supportsMultipleOutputs;
}

void AiNodeSetLocalData(AtNode* node, void* data) {
  // The release store pairs with the acquire loads, so a worker that sees the pointer also sees
  // what was written behind it beforehand.
  if (node) node->localData.store(data, std::memory_order_release);
}

void* AiNodeGetLocalData(const AtNode* node) {
  return node ? node->localData.load(std::memory_order_acquire) : nullptr;
}

AtNode* AiUniverseGetOptions(const AtUniverse* /*universe*/) { return wzhost::options(); }

int32_t AiNodeParamCount(const AtNode* node) { return node ? static_cast<int32_t>(node->params.size()) : 0; }

bool AiNodeParamAt(const AtNode* node, int32_t index, AtParamInfo* info) {
  // The sign is tested before the cast, since a negative index would turn into a huge unsigned
  // one. With three parameters, 0 to 2 succeed, while 3 answers false and leaves info untouched.
  if (!node || !info || index < 0 || static_cast<std::size_t>(index) >= node->params.size()) return false;
  const Param& p = node->params[static_cast<std::size_t>(index)];
  info->name = p.name;
  info->type = p.value.type;
  info->isUserParameter = p.user;
  return true;
}

AtString AiNodeGetStr(const AtNode* node, AtString param) {
  const Value* v = typedValue(node, param, AI_TYPE_STRING);
  return AtString{v ? v->s : wzhost::detail::emptyText()};
}

// There is no conversion between types: the options' "xres", an INT of 320, reads as 0.0 here.
float AiNodeGetFlt(const AtNode* node, AtString param) {
  const Value* v = typedValue(node, param, AI_TYPE_FLOAT);
  return v ? v->f[0] : 0.0f;
}

int32_t AiNodeGetInt(const AtNode* node, AtString param) {
  const Value* v = typedValue(node, param, AI_TYPE_INT);
  return v ? v->i : 0;
}

uint32_t AiNodeGetUInt(const AtNode* node, AtString param) {
  const Value* v = typedValue(node, param, AI_TYPE_UINT);
  return v ? v->u : 0u;
}

bool AiNodeGetBool(const AtNode* node, AtString param) {
  const Value* v = typedValue(node, param, AI_TYPE_BOOLEAN);
  return v ? v->b : false;
}

// RGB and VECTOR values both sit in f, but the type codes still have to match, so a vector read as
// a colour gives black.
AtRGB AiNodeGetRGB(const AtNode* node, AtString param) {
  const Value* v = typedValue(node, param, AI_TYPE_RGB);
  return v ? AtRGB{v->f[0], v->f[1], v->f[2]} : AtRGB{0.0f, 0.0f, 0.0f};
}

AtRGBA AiNodeGetRGBA(const AtNode* node, AtString param) {
  const Value* v = typedValue(node, param, AI_TYPE_RGBA);
  return v ? AtRGBA{v->f[0], v->f[1], v->f[2], v->f[3]} : AtRGBA{0.0f, 0.0f, 0.0f, 0.0f};
}

AtVector AiNodeGetVec(const AtNode* node, AtString param) {
  const Value* v = typedValue(node, param, AI_TYPE_VECTOR);
  return v ? AtVector{v->f[0], v->f[1], v->f[2]} : AtVector{0.0f, 0.0f, 0.0f};
}

AtVector2 AiNodeGetVec2(const AtNode* node, AtString param) {
  const Value* v = typedValue(node, param, AI_TYPE_VECTOR2);
  return v ? AtVector2{v->f[0], v->f[1]} : AtVector2{0.0f, 0.0f};
}

}  // extern "C"
