// Files held inside the program: the page templates and the static folder.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace netroster::web {

struct EmbeddedFile {
  std::string_view name;  // path below src/web, e.g. "static/app.js"
  const char* data;       // bytes
  std::size_t size;       // length in bytes
};

// Every held file, in a fixed order.
const std::vector<EmbeddedFile>& embeddedFiles();

// The held file called `name`, or nullptr.
const EmbeddedFile* findEmbedded(std::string_view name);

}  // namespace netroster::web
