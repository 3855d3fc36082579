// Where a website's files live: its sharded data folder under one of the data roots.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "server/state.hpp"

namespace tandem {

// The full path of `rel` inside the data folder of `domain`: the first root's plain form, then
// the coded form in every root in turn, the first that exists (or that the file system cannot
// tell about) winning; otherwise the first root's coded path. Never fails: a domain that cannot
// name a folder, or an empty list of roots, gives "/bad-data-path/<last element of rel>".
std::string getShardPath(std::string_view domain, const std::vector<std::string>& roots,
                         std::string_view rel);
std::string getShardPath(const Website& website, const std::vector<std::string>& roots,
                         std::string_view rel);

// Whether `path` lies under the fallback above. Such a path is no website's folder: every website
// that cannot be placed gets the same one, so nothing there is opened, listed or created.
bool isFallbackDataPath(std::string_view path);

// The project database: "dat/project.db" inside the website folder.
std::string getDBPath(std::string_view domain, const std::vector<std::string>& roots);
std::string getDBPath(const Website& website, const std::vector<std::string>& roots);

// The media folder: "gallery" inside the website folder.
std::string getMediaPath(std::string_view domain, const std::vector<std::string>& roots);
std::string getMediaPath(const Website& website, const std::vector<std::string>& roots);

}  // namespace tandem
