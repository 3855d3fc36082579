// Standard padded base64 (RFC 4648, section 4) for media files: the encoder of media.get and the
// decoder of media.put's "fileContent", which skips line breaks.
#pragma once
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace tandem {

std::string mcpMediaBase64Encode(std::string_view bytes);
// Decodes padded base64, skipping "\r" and "\n"; fails "illegal base64 data at input byte <i>"
// with the offset of the first character that does not decode (the length when the text stops
// inside a group of four).
Result<std::string> mcpMediaBase64Decode(std::string_view text);

}  // namespace tandem
