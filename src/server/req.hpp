// The packet of the collaboration protocol, in both directions.
#pragma once
#include <cstddef>
#include <optional>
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
// The packet when it has the usual shape (a flat object of strings, booleans and null under
// keys written exactly once, exactly as named), read in one pass; nullopt for anything else,
// which decodeReq leaves to the general JSON decoder. Where it answers, the answer is that of
// the general decoder.
std::optional<Req> decodeSimpleReq(std::string_view text);
// The general JSON decoder alone, for any text.
Result<Req> decodeGeneralReq(std::string_view text);
// All six keys, in this order: "domain", "lh", "pageId", "actionType", "data", "relay".
std::string encodeReq(const Req& req);
// encodeReq(req).size(), without writing it.
size_t encodedReqLength(const Req& req);
// The same with "lh" empty, as every packet the server sends carries it, after `room` zero
// bytes (where a frame header can go).
std::string encodeReqWithoutLh(const Req& req, size_t room = 0);

// A packet that the server makes itself ("users", "join", "leave"): the website, the action type
// and the data, every other field empty.
Req serverPacket(const std::string& domain, std::string_view actionType, std::string data);

// What a packet keeps in memory, near enough: the bytes of its texts.
size_t reqBytes(const Req& req);

}  // namespace tandem
