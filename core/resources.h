// Program resources: files embedded into a program at build time (CMake
// function olvarn_embed_resources) and looked up by name and type, as the
// archives, icons and bundled libraries a program carries are.
//
// Names and types are compared without regard to ASCII letter case, the way
// resource identifiers have always been matched.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "core/exceptions.h"
#include "core/streams.h"
#include "core/types.h"

namespace olvarn {

// A resource that is not there: "Resource %s not found".
OLVARN_DECLARE_EXCEPTION(EResNotFound, Exception)

// Registers bytes that live as long as the program (the generated sources
// hand in static arrays). A later registration of the same name and type
// replaces the earlier one.
void RegisterResource(std::string_view name, std::string_view type, const void* data, size_t size);

// The bytes of the resource, or nothing when it is not registered.
std::optional<std::string_view> FindResource(std::string_view name, std::string_view type);

// A read-only stream over the resource; EResNotFound when it is missing.
std::unique_ptr<TStream> CreateResourceStream(std::string_view name, std::string_view type);

}  // namespace olvarn
