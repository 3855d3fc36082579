// Media file names: the extension of a name and the MIME type of each media library extension.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tandem {

// The lower-case extension of a name without its dot: the text after the last dot of the part
// after the last "/", lower-cased code point by code point; "" when that part has no dot or ends
// in one. "Photo.JPG" gives "jpg", "archive.tar.gz" gives "gz", ".env" gives "env".
std::string mcpMediaExtension(std::string_view name);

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

// The MIME type of a lower-case extension in mcpMediaMimeTypes, or none.
std::optional<std::string_view> mcpMediaMimeTypeOf(std::string_view extension);

}  // namespace tandem
