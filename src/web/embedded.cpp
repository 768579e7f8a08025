// Lookup in the held files (the table itself is generated at build time).
#include "web/embedded.h"

namespace netroster::web {

const EmbeddedFile* findEmbedded(std::string_view name) {
  for (const auto& f : embeddedFiles()) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

}  // namespace netroster::web
