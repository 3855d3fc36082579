// Fuzzes the configuration decoder and the case-insensitive record reader.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "server/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tandem;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Config config;
  (void)decodeConfig(text, config);

  // One field of each kind the reader offers.
  std::string name;
  bool flag = false;
  uint64_t count = 0;
  int64_t offset = 0;
  double ratio = 0;
  std::optional<Json> any;
  std::optional<Json> object;
  (void)readJsonRecord(text, "Record",
                       {jsonField("Name", name), jsonField("Flag", flag), jsonField("Count", count),
                        jsonField("Offset", offset), jsonField("Ratio", ratio),
                        jsonField("Any", any), jsonObjectField("Object", object)});
  return 0;
}
