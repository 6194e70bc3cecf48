// Whether a JSON message is as viewer-protocol.json describes it, for the tests that hold
// the encoders to the description and for whatever reads a message it did not write.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "ViewerProtocolDescription.h"

namespace wzdisplay::protocol {

// The description of a WebSocket message's "type" (toPage, toServer) or of an HTTP
// document by name (http), or null when there is none.
const MessageRule* findMessageRule(Direction direction, std::string_view kind);

// Empty when the message is as described, else its first fault ("state: \"now\" must be
// an integer"): an object, of a "type" the description names (for WebSocket messages;
// `kind` names an HTTP document), with every field it requires, none it does not name,
// and each of a type it allows.
std::string messageFault(Direction direction, const nlohmann::json& message, std::string_view kind = {});

}  // namespace wzdisplay::protocol
