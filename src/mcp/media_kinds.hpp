// Media kinds and their extensions, the MIME type of each extension and the extension a served
// Content-Type is stored under; tables fixed at initialisation and read without a lock.
#pragma once
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace tandem {

// The lower-case extension of a name without its dot: the text after the last dot of the part
// after the last "/", lower-cased code point by code point; "" when that part has no dot or ends
// in one. "Photo.JPG" gives "jpg", "archive.tar.gz" gives "gz", ".env" gives "env".
std::string mcpMediaExtension(std::string_view name);

// One media kind and its lower-case extensions, in order.
struct McpMediaKind {
  std::string_view name;
  std::span<const std::string_view> extensions;
};

namespace mediakinds {
inline constexpr std::string_view image[] = {"jpg", "jpeg", "gif", "png", "svg", "webp", "jxl", "ico"};
inline constexpr std::string_view video[] = {"ogg", "mp4", "mpeg", "avi", "flv", "mkv", "mov", "webm", "m4v"};
inline constexpr std::string_view audio[] = {"mp3", "aac", "wav", "ra", "midi", "ram", "wma", "ogg", "ape", "m4a"};
inline constexpr std::string_view font[] = {"woff2", "woff", "otf", "ttf", "eot"};
inline constexpr std::string_view document[] = {
    "psd", "swf", "pdf", "doc", "docx", "xls", "xlsx", "rtf", "ppt", "pptx", "odt", "txt", "csv", "xml", "js",
    "css", "yml", "rar", "zip", "tar", "gz",   "eps", "cdr", "vcf", "ics", "json", "webpg", "dwg", "apk"};
}  // namespace mediakinds

// The five kinds in their order; the kind of an extension is the first row that holds it (so
// "ogg" is a video).
inline constexpr std::array<McpMediaKind, 5> mcpMediaKinds = {{
    {"image", mediakinds::image},
    {"video", mediakinds::video},
    {"audio", mediakinds::audio},
    {"font", mediakinds::font},
    {"document", mediakinds::document},
}};

// The kind of a lower-case extension, "" when no kind holds it.
std::string_view mcpMediaKindOf(std::string_view extension);
// The kind names joined with "', '" (image', 'video', ... 'document), for messages that quote
// the list.
const std::string& mcpMediaKindNames();

struct McpMediaMimeType {
  std::string_view extension;
  std::string_view mimeType;
};

// Every extension of the media kinds once ("ogg" as a video). Fixed at compile time, read without
// a lock.
inline constexpr std::array<McpMediaMimeType, 60> mcpMediaMimeTypes = {{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"jxl", "image/jxl"},
    {"ico", "image/vnd.microsoft.icon"},
    {"ogg", "video/ogg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"avi", "video/x-msvideo"},
    {"flv", "video/x-flv"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"webm", "video/webm"},
    {"m4v", "video/x-m4v"},
    {"mp3", "audio/mpeg"},
    {"aac", "audio/aac"},
    {"wav", "audio/wav"},
    {"ra", "audio/x-pn-realaudio"},
    {"midi", "audio/midi"},
    {"ram", "audio/x-pn-realaudio-plugin"},
    {"wma", "audio/x-ms-wma"},
    {"ape", "audio/x-ape"},
    {"m4a", "audio/mp4"},
    {"woff2", "font/woff2"},
    {"woff", "font/woff"},
    {"otf", "font/otf"},
    {"ttf", "font/ttf"},
    {"eot", "application/vnd.ms-fontobject"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"swf", "application/x-shockwave-flash"},
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"rtf", "application/rtf"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"xml", "text/xml"},
    {"js", "text/javascript"},
    {"css", "text/css"},
    {"yml", "text/yaml"},
    {"rar", "application/vnd.rar"},
    {"zip", "application/zip"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
    {"eps", "application/postscript"},
    {"cdr", "application/vnd.corel-draw"},
    {"vcf", "text/vcard"},
    {"ics", "text/calendar"},
    {"json", "application/json"},
    {"webpg", "application/octet-stream"},
    {"dwg", "image/vnd.dwg"},
    {"apk", "application/vnd.android.package-archive"},
}};

inline constexpr std::string_view mcpMediaDefaultMimeType = "application/octet-stream";

// The MIME type of a lower-case extension in mcpMediaMimeTypes, or none.
std::optional<std::string_view> mcpMediaMimeTypeOf(std::string_view extension);
// The same, "application/octet-stream" when the table lacks it.
std::string_view mcpMediaMimeTypeOrDefault(std::string_view extension);

// Media type of a served Content-Type to the extension a download of that type is stored under:
// five fixed rows, then each kind's extensions in order under their MIME type, the first writer
// winning and "application/octet-stream" left out (63 rows). Built once, read without a lock.
const std::vector<std::pair<std::string, std::string>>& mcpMediaServedExtensions();
// The stored extension of a served media type (lower-case, without parameters), or none.
std::optional<std::string_view> mcpMediaServedExtensionOf(std::string_view mediaType);

// The extensions of the named kinds, kind after kind in the order given; a name no kind bears
// fails "unknown 'mediaType' value '<name>', valid values are '<kinds>'". Names compare exactly.
Result<std::vector<std::string>> mcpMediaExtensionsOf(const std::vector<std::string>& kinds);

}  // namespace tandem
