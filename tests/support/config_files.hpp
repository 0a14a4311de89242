#pragma once

#include <string>

#include "config/app_config.hpp"

namespace vakri::test {

// A file of the repository's config/ folder, as shipped.
std::string read_config(const char* name);

// The configuration built from the shipped files, with the production update endpoint.
AppConfig shipped_config();

} // namespace vakri::test
