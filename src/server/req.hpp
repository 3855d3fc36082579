// The packet of the collaboration protocol, in both directions.
#pragma once
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tandem {

inline constexpr size_t maxMessageBytes = 786456;

struct Req {
  std::string domain;
  std::string lh;
  std::string pageId;
  std::string actionType;
  std::string data;  // JSON text carried as a string
  bool relay = false;
};

// Keys matched without regard to case; missing keys stay empty; a wrong JSON type is an error.
Result<Req> decodeReq(std::string_view text);
// All six keys, in this order: "domain", "lh", "pageId", "actionType", "data", "relay".
std::string encodeReq(const Req& req);

}  // namespace tandem
