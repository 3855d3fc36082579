#include "server/req.hpp"

#include "base/json.hpp"

namespace tandem {

Result<Req> decodeReq(std::string_view text) {
  Req req;
  auto r = readJsonRecord(text, "Req",
                          {jsonField("domain", req.domain), jsonField("lh", req.lh),
                           jsonField("pageId", req.pageId), jsonField("actionType", req.actionType),
                           jsonField("data", req.data), jsonField("relay", req.relay)});
  if (!r) return fail(r.error());
  return req;
}

std::string encodeReq(const Req& req) {
  std::string out = "{\"domain\":";
  out += writeJsonString(req.domain);
  out += ",\"lh\":";
  out += writeJsonString(req.lh);
  out += ",\"pageId\":";
  out += writeJsonString(req.pageId);
  out += ",\"actionType\":";
  out += writeJsonString(req.actionType);
  out += ",\"data\":";
  out += writeJsonString(req.data);
  out += req.relay ? ",\"relay\":true}" : ",\"relay\":false}";
  return out;
}

}  // namespace tandem
